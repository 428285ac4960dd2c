#include "cloud/health.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "cloud/client.h"
#include "cloud/clock.h"
#include "shell/config.h"
#include "util/text.h"

namespace tarnwicket::cloud {

namespace {

std::mutex g_health_mu;
HealthSnapshot g_health;

std::mutex g_update_mu;
UpdateStatus fresh_update_status() {
    UpdateStatus s;
    s.current = shell::VERSION;
    s.latest = shell::VERSION;
    return s;
}
UpdateStatus g_update = fresh_update_status();

std::vector<long long> version_numbers(const std::string& v) {
    std::vector<long long> out;
    for (const auto& seg : util::split(v, '.')) {
        long long n = 0;
        // A run of digits too long for a number stays at the largest one instead of wrapping.
        constexpr long long CAP = 1'000'000'000'000'000LL;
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
    std::lock_guard lk(g_health_mu);
    g_health.last_ok_at = now;
    g_health.last_attempt_at = now;
    g_health.last_error.clear();
    g_health.fail_streak = 0;
    g_health.auth_failed = false;
}

void record_fail(const std::string& error, bool auth) {
    long long now = now_unix();
    std::string text = util::utf8_prefix(mask_secrets(error), LAST_ERROR_MAX_CHARS);
    std::lock_guard lk(g_health_mu);
    g_health.last_attempt_at = now;
    g_health.last_error = text;
    g_health.fail_streak += 1;
    if (auth) g_health.auth_failed = true;
}

HealthSnapshot snapshot() {
    long long now = now_unix();
    HealthSnapshot s;
    {
        std::lock_guard lk(g_health_mu);
        s = g_health;
    }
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
    std::lock_guard lk(g_update_mu);
    if (!latest.empty()) {
        g_update.latest = latest;
        g_update.update_available = version_less(g_update.current, latest);
    }
    if (!min_supported.empty()) {
        g_update.min_supported = min_supported;
        g_update.below_min = version_less(g_update.current, min_supported);
    }
    if (!download_url.empty()) g_update.download_url = download_url;
}

UpdateStatus get_status() {
    std::lock_guard lk(g_update_mu);
    return g_update;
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
    x.resize(n, 0);
    y.resize(n, 0);
    return x < y;
}

std::string friendly_cloud_error(const std::string& last_error) {
    if (last_error.empty()) return "";
    std::string s = util::to_lower(last_error);
    if (s.find("tim") != std::string::npos && contains_any(s, {"out", "timed"})) return "网络较慢或不稳定，稍后会自动重试";
    if (contains_any(s, {"connection", "connect", "max retries", "resolve", "getaddrinfo", "network"}))
        return "网络连接不通，请检查网络后重试";
    if (contains_any(s, {"500", "502", "503", "504", "bad gateway", "unavailable"})) return "云端服务暂时不可用，稍后会自动重试";
    return "暂时无法连接云端，稍后会自动重试";
}

void reset_health_for_tests() {
    {
        std::lock_guard lk(g_health_mu);
        g_health = HealthSnapshot{};
    }
    std::lock_guard lk(g_update_mu);
    g_update = fresh_update_status();
}

}  // namespace tarnwicket::cloud
