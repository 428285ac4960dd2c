#pragma once
// The interface between the fetch orchestration and the platform sources.
#include <string>
#include <vector>

#include "fetchers/fetched_item.h"

namespace tarnwicket::fetchers {

class Fetcher {
public:
    explicit Fetcher(std::string platform) : platform_(std::move(platform)) {}
    virtual ~Fetcher() = default;
    Fetcher(const Fetcher&) = delete;
    Fetcher& operator=(const Fetcher&) = delete;

    // The platform id this fetcher serves.
    const std::string& platform() const { return platform_; }

    // At most `limit` of the account's most recent items, most recent first as the source gives them
    // (a limit of 0 or less gives none). A failure is raised with a message that says what went wrong;
    // messages about login walls carry words such as "login", "captcha" or "登录", since the
    // orchestration recognises expired logins by them.
    std::vector<FetchedItem> fetch_recent(const std::string& account_id, int limit = 10) {
        if (limit <= 0) return {};
        auto items = fetch_items(account_id, limit);
        if (items.size() > static_cast<size_t>(limit)) items.resize(static_cast<size_t>(limit));
        return items;
    }

protected:
    // Called with limit >= 1.
    virtual std::vector<FetchedItem> fetch_items(const std::string& account_id, int limit) = 0;

private:
    std::string platform_;
};

}  // namespace tarnwicket::fetchers
