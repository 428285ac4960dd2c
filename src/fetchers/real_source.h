#pragma once
// A platform's real source, as its fetcher reaches it in real mode. Each platform's source class
// (browser page reading, web API, media extractor) implements Source; the platform's descriptor in
// platforms/<id>/ names its factory. A platform without one fails its fetches in real mode and is
// served by the mock only in mock mode.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fetchers/fetched_item.h"

namespace tarnwicket::fetchers {

class Source {
public:
    virtual ~Source() = default;
    // The account's most recent items, at most `limit` (>= 1); raises on failure (see Fetcher).
    virtual std::vector<FetchedItem> fetch_recent(const std::string& account_id, int limit) = 0;
};

using SourceFactory = std::function<std::unique_ptr<Source>()>;

// The platform's real source: a replacement set below wins over the platform's own factory; null
// when neither gives one (the real-mode fetch then fails). A replacement may itself return null.
std::unique_ptr<Source> make_real_source(const std::string& platform, const SourceFactory& own);

// Replaces (or, with an empty factory, clears the replacement of) a platform's real source: for
// tests that stand a source of their own in for the platform's.
void set_real_source(const std::string& platform, SourceFactory factory);

}  // namespace tarnwicket::fetchers
