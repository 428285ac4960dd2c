#pragma once
// What the cloud link calls in the floors above it (login states and the login gate, the fetch orchestration) and in the
// desktop around it (opening an address in the user's browser). The assembly fills them at start-up; tests
// fill them with their own. An empty member is a call that finds nothing.
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace tarnwicket::cloud {

struct CloudHooks {
    // The login-status records of all platforms, in the platform enumeration's order.
    std::function<nlohmann::ordered_json()> login_statuses;
    // The newest `limit` fetch-log records, newest first, each with at least `ts` and `ok`.
    std::function<nlohmann::ordered_json(size_t limit)> fetch_logs;
    // Fetches one account; new-row count. Throws what the fetch throws.
    std::function<int64_t(int64_t account_id, int limit)> fetch_account;
    // Whether the platform may be fetched now, and why not (Chinese text for the user; may be empty).
    std::function<std::pair<bool, std::string>(const std::string& platform)> login_gate;
    // Records that the platform's login has expired, with the reason.
    std::function<void(const std::string& platform, const std::string& reason)> mark_login_expired;
    // Opens an address in the user's default web browser; throws when it cannot.
    std::function<void(const std::string& url)> open_url;
};

void set_cloud_hooks(CloudHooks hooks);
CloudHooks cloud_hooks();

}  // namespace tarnwicket::cloud
