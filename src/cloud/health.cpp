/*
 * Keeps two records in the current link state, each behind its own mutex: the link's health and
 * the client's update status. record_ok() and record_fail() write the first, and snapshot() copies
 * it and works out the values that depend on the present time. update_from_heartbeat() writes the
 * second and compares versions through version_less(). The to_json() overloads work on copies and
 * need no lock.
 */
#include "cloud/health.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "cloud/client.h"
#include "cloud/clock.h"
#include "cloud/link_state.h"
#include "shell/config.h"
#include "util/text.h"

namespace tarnwicket::cloud {

namespace {

std::vector<long long> version_numbers(const std::string& v) {
    std::vector<long long> out;
    for (const auto& seg : util::split(v, '.')) {
        long long n = 0;
        // A run of digits too long for a number stays at the largest one instead of wrapping.
        constexpr long long CAP = 1'000'000'000'000'000LL;
        // Other characters are skipped and do not end the number, so "1b2" reads as 12. The cap
        // leaves room for the next step: ten times CAP plus 9 still fits a long long.
        for (char c : seg)
            if (c >= '0' && c <= '9') n = std::min(CAP, n * 10 + (c - '0'));
        out.push_back(n);
    }
    return out;
}

bool contains_any(const std::string& s, std::initializer_list<const char*> words) {
    for (const char* w : words)
        if (s.find(w) != std::string::npos) return true;
    return false;
}

}  // namespace

void record_ok() {
    long long now = now_unix();
    auto& h = current_link_state().health;
    std::lock_guard lk(h.mu);
    h.link.last_ok_at = now;
    h.link.last_attempt_at = now;
    h.link.last_error.clear();
    h.link.fail_streak = 0;
    h.link.auth_failed = false;
}

void record_fail(const std::string& error, bool auth) {
    long long now = now_unix();
    // Masking comes before cutting, since a token cut in half would no longer match. Both happen
    // before the lock is taken, so the settings are not read while it is held.
    std::string text = util::utf8_prefix(mask_secrets(error), LAST_ERROR_MAX_CHARS);
    auto& h = current_link_state().health;
    std::lock_guard lk(h.mu);
    h.link.last_attempt_at = now;
    h.link.last_error = text;
    h.link.fail_streak += 1;
    // Only ever set here: a later network failure leaves the flag standing until record_ok()
    // clears it.
    if (auth) h.link.auth_failed = true;
}

HealthSnapshot snapshot() {
    long long now = now_unix();
    HealthSnapshot s;
    {
        auto& h = current_link_state().health;
        std::lock_guard lk(h.mu);
        s = h.link;
    }
    // Worked out at reading time, because a link goes stale without anyone recording it. With the
    // last success at 1000, the link is connected at 1179 and no longer at 1180.
    s.connected = s.last_ok_at > 0 && now - s.last_ok_at < CONNECT_STALE_SEC;
    if (s.last_ok_at > 0) s.stale_sec = now - s.last_ok_at;
    else s.stale_sec.reset();
    return s;
}

nlohmann::ordered_json to_json(const HealthSnapshot& s) {
    nlohmann::ordered_json j;
    j["last_ok_at"] = s.last_ok_at;
    j["last_attempt_at"] = s.last_attempt_at;
    j["last_error"] = s.last_error;
    j["fail_streak"] = s.fail_streak;
    j["auth_failed"] = s.auth_failed;
    j["connected"] = s.connected;
    j["stale_sec"] = s.stale_sec ? nlohmann::ordered_json(*s.stale_sec) : nlohmann::ordered_json();
    return j;
}

void update_from_heartbeat(const std::string& latest, const std::string& min_supported, const std::string& download_url) {
    auto& h = current_link_state().health;
    std::lock_guard lk(h.update_mu);
    UpdateStatus& u = h.update;
    if (!latest.empty()) {
        u.latest = latest;
        // Computed afresh for each reported version, so the flag also falls back to false once the
        // current version is no longer older.
        u.update_available = version_less(u.current, latest);
    }
    if (!min_supported.empty()) {
        u.min_supported = min_supported;
        u.below_min = version_less(u.current, min_supported);
    }
    if (!download_url.empty()) u.download_url = download_url;
}

UpdateStatus get_status() {
    auto& h = current_link_state().health;
    std::lock_guard lk(h.update_mu);
    return h.update;
}

nlohmann::ordered_json to_json(const UpdateStatus& s) {
    nlohmann::ordered_json j;
    j["current"] = s.current;
    j["latest"] = s.latest;
    j["min_supported"] = s.min_supported;
    j["download_url"] = s.download_url;
    j["update_available"] = s.update_available;
    j["below_min"] = s.below_min;
    return j;
}

bool version_less(const std::string& a, const std::string& b) {
    auto x = version_numbers(a), y = version_numbers(b);
    size_t n = std::max(x.size(), y.size());
    // Without the padding, vector comparison would rank 1.2 below 1.2.0, as a shorter list that is
    // a prefix counts as less.
    x.resize(n, 0);
    y.resize(n, 0);
    return x < y;
}

std::string friendly_cloud_error(const std::string& last_error) {
    if (last_error.empty()) return "";
    std::string s = util::to_lower(last_error);
    // Tested first because time-out texts often name the connection too: "Connection timed out"
    // would otherwise be reported as no connection.
    if (s.find("tim") != std::string::npos && contains_any(s, {"out", "timed"})) return "网络较慢或不稳定，稍后会自动重试";
    if (contains_any(s, {"connection", "connect", "max retries", "resolve", "getaddrinfo", "network"}))
        return "网络连接不通，请检查网络后重试";
    // The heartbeat's own "HTTP 503" text lands here, while its "HTTP 401" matches nothing and
    // gets the general sentence below.
    if (contains_any(s, {"500", "502", "503", "504", "bad gateway", "unavailable"})) return "云端服务暂时不可用，稍后会自动重试";
    return "暂时无法连接云端，稍后会自动重试";
}

}  // namespace tarnwicket::cloud
