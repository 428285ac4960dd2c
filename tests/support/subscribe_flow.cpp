/*
 * Drives a running server through its HTTP API in the order a user would: paste_address() yields
 * the fetch path, timed_fetch() posts to it, and the last two functions read the results. Nothing
 * is kept between calls; the caller passes the port and path along.
 */
#include "support/subscribe_flow.h"

#include <chrono>
#include <stdexcept>

#include <gtest/gtest.h>

namespace tarnwicket::testing {

PastedAccount paste_address(int port, const std::string& address) {
    auto added = http_send(port, "POST", "/api/accounts/add_by_url", nlohmann::json{{"url", address}}.dump());
    if (added.status != 200)
        throw std::runtime_error("add_by_url answered " + std::to_string(added.status) + ": " + added.body);
    PastedAccount out;
    out.account = nlohmann::json::parse(added.body);
    // A local id of 7 gives /api/accounts/7/fetch.
    out.fetch_path = "/api/accounts/" + std::to_string(out.account["account_local_id"].get<long long>()) + "/fetch";
    return out;
}

TimedFetch timed_fetch(int port, const std::string& fetch_path) {
    const auto started = std::chrono::steady_clock::now();
    TimedFetch out;
    // The status is not checked here, so a test can examine a failed fetch itself.
    out.answer = http_send(port, "POST", fetch_path, "{}");
    out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ::testing::Test::RecordProperty("fetch_seconds", std::to_string(out.seconds));
    return out;
}

std::map<std::string, nlohmann::json> timeline_by_url(int port) {
    auto timeline = http_get(port, "/api/timeline?limit=50");
    if (timeline.status != 200)
        throw std::runtime_error("the timeline answered " + std::to_string(timeline.status) + ": " + timeline.body);
    std::map<std::string, nlohmann::json> by_url;
    // If two items share a url, the later one in the answer stays.
    for (const auto& item : nlohmann::json::parse(timeline.body)) by_url[item["url"].get<std::string>()] = item;
    return by_url;
}

nlohmann::json newest_fetch_log(int port) {
    auto logs = nlohmann::json::parse(http_get(port, "/api/fetch/logs").body);
    if (!logs.is_array() || logs.empty()) throw std::runtime_error("the fetch log is empty");
    // Relies on the server listing the newest record first.
    return logs[0];
}

}  // namespace tarnwicket::testing
