#pragma once
// The one record every platform source's results are normalised into.
#include <optional>
#include <string>

namespace tarnwicket::fetchers {

struct FetchedItem {
    std::string platform_item_id;  // the platform's own id; unique within the account
    std::string title;
    std::string url;
    std::string cover_url;                  // empty when none
    std::optional<long long> duration_sec;  // nothing when the source gives none; 1 = video of unknown length
    std::string published_at;               // ISO 8601, compared as text; empty when the source gives none
    std::string summary;                    // the source's short plain text, kept for search; empty when none

    bool operator==(const FetchedItem&) const = default;
};

}  // namespace tarnwicket::fetchers
