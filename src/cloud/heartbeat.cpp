/*
 * Builds the heartbeat from machine facts and from the login states and fetch logs the hooks
 * supply, posts it, and passes the result to the health and update records. send_heartbeat()
 * leaves both records alone when endpoint or token is empty, and only a 200 answer reaches the
 * update status. get_dynamic_fetch_interval() is a separate probe: it writes to neither record and
 * answers with the configured interval whenever the cloud gives no usable number.
 */
#include "cloud/heartbeat.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <sys/utsname.h>

#include "browser/fetch_slots.h"
#include "browser/process_inspector.h"
#include "cloud/client.h"
#include "cloud/clock.h"
#include "cloud/health.h"
#include "cloud/hooks.h"
#include "shell/config.h"
#include "shell/logging.h"
#include "util/text.h"

namespace tarnwicket::cloud {

using nlohmann::ordered_json;

namespace {

shell::Logger log() {
    static auto l = shell::get_logger("app.cloud");
    return l;
}

constexpr auto HEARTBEAT_TIMEOUT = std::chrono::seconds(8);
constexpr auto PLAN_PROBE_TIMEOUT = std::chrono::seconds(8);
constexpr long long DAY_SECONDS = 86400;
// The number of records asked of the fetch_logs hook; the 24-hour counts cover no more than what
// it returns.
constexpr size_t HEARTBEAT_LOG_RECORDS = 200;

std::string os_name() {
    utsname u{};
    if (uname(&u) != 0) return "";
    return util::to_lower(u.sysname);
}

// "YYYY-MM-DDTHH:MM:SS" (UTC) at the start of `ts`; nothing when it is not that.
std::optional<long long> parse_log_ts(const std::string& ts) {
    // The length check must come first: it makes ts[10] and the 19-character head valid.
    if (ts.size() < 19 || ts[10] != 'T') return std::nullopt;
    std::tm tm{};
    int y, mo, d, h, mi, s;
    char tail;
    std::string head = ts.substr(0, 19);
    // Exactly six conversions must succeed. A seventh means characters were left over: in
    // "2024-01-02T03:04:5x" the seconds read as 5 and the "x" fills tail, so the text is refused.
    if (std::sscanf(head.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c", &y, &mo, &d, &h, &mi, &s, &tail) != 6) return std::nullopt;
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return std::nullopt;
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    // timegm reads the fields as UTC; mktime would shift them by the machine's time zone.
    return static_cast<long long>(timegm(&tm));
}

// A missing key or a value that is not a string gives "", which update_from_heartbeat() takes as
// "no change".
std::string text_of(const nlohmann::json& obj, const char* key) {
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Accepts the number as an integer, a float (1800.9 gives 1800) or a string; anything else gives
// 0, which the caller treats as no value.
long long whole_number(const nlohmann::json& v) {
    if (v.is_number_integer()) return v.get<long long>();
    if (v.is_number_float()) return static_cast<long long>(v.get<double>());
    if (v.is_string()) return util::parse_int(v.get<std::string>()).value_or(0);
    return 0;
}

}  // namespace

ordered_json system_info() {
    ordered_json j;
    j["cpu_cores"] = std::max(1u, browser::machine_logical_cpus());
    double gb = 0.0;
    // Rounded to one decimal: 16500000000 bytes are 15.37 GiB and give 15.4. It stays 0.0 when the
    // memory size is not known.
    if (auto mem = browser::machine_total_memory())
        gb = std::round(static_cast<double>(*mem) / (1024.0 * 1024.0 * 1024.0) * 10.0) / 10.0;
    j["memory_gb"] = gb;
    j["os"] = os_name();
    long long max_concurrent = 0;
    try {
        max_concurrent = shell::env_int("WORKER_MAX_CONCURRENT", 0);
    } catch (...) {
        max_concurrent = 0;
    }
    // An unset, unreadable or non-positive variable leaves the choice to the fetch gate's slot
    // count.
    if (max_concurrent <= 0) max_concurrent = browser::current_fetch_gate().slots();
    j["max_concurrent"] = std::max(1LL, max_concurrent);
    j["power_mode"] = "";
    return j;
}

ordered_json fetch_logs_summary(const ordered_json& records, long long now) {
    ordered_json last = nullptr;
    long long ok = 0, failed = 0;
    if (records.is_array()) {
        // Relies on the newest record being first. It is taken whatever its age or outcome, so it
        // can be set while both counts are 0.
        if (!records.empty() && records[0].is_object() && records[0].contains("ts")) last = records[0]["ts"];
        for (const auto& r : records) {
            if (!r.is_object()) continue;
            auto ts = r.contains("ts") && r["ts"].is_string() ? parse_log_ts(r["ts"].get<std::string>()) : std::nullopt;
            // The edge itself is out: at now = 100000 a record of 13600 is skipped and one of
            // 13601 counts.
            if (!ts || *ts <= now - DAY_SECONDS) continue;
            // A recent record whose "ok" is missing or not a boolean counts as failed.
            bool good = r.contains("ok") && r["ok"].is_boolean() && r["ok"].get<bool>();
            (good ? ok : failed)++;
        }
    }
    ordered_json j;
    j["last_fetch_at"] = last;
    j["success_24h"] = ok;
    j["failure_24h"] = failed;
    return j;
}

ordered_json heartbeat_body() {
    auto hooks = cloud_hooks();
    // A hook that is not set gives an empty array, so the heartbeat still goes out with zero
    // counts.
    ordered_json platforms = hooks.login_statuses ? hooks.login_statuses() : ordered_json::array();
    ordered_json records = hooks.fetch_logs ? hooks.fetch_logs(HEARTBEAT_LOG_RECORDS) : ordered_json::array();
    ordered_json body;
    body["platforms"] = platforms;
    body["client_version"] = shell::VERSION;
    body["system"] = system_info();
    body["fetch_logs_summary"] = fetch_logs_summary(records, now_unix());
    return body;
}

void send_heartbeat() {
    try {
        std::string endpoint = effective_endpoint();
        std::string token = stored_token();
        if (endpoint.empty() || token.empty()) return;

        CloudCall c;
        c.method = "POST";
        c.path = "/api/client/heartbeat";
        c.json = heartbeat_body();
        // Passing the token along makes the call use the one checked above, even if the stored
        // token changes meanwhile.
        c.token = token;
        c.timeout = HEARTBEAT_TIMEOUT;
        CloudAnswer a = call(c);
        if (!a.answered()) {
            log()->debug("heartbeat failed: {}", a.error);
            record_fail(a.error);
            return;
        }
        if (a.status != 200) {
            log()->warn("heartbeat HTTP {}: {}", a.status, a.body_head(120));
            // For a 401 or 403 auth_refused() is true, which also raises auth_failed in the health
            // record.
            record_fail("心跳 HTTP " + std::to_string(a.status), a.auth_refused());
            return;
        }
        // Recorded before the body is looked at: a 200 whose body is not a JSON object still
        // counts as contact.
        record_ok();
        if (auto j = a.json_object())
            update_from_heartbeat(text_of(*j, "latest_client_version"), text_of(*j, "min_client_version"),
                                  text_of(*j, "download_url"));
    } catch (const std::exception& e) {
        log()->debug("heartbeat failed: {}", mask_secrets(e.what()));
        // Passed unmasked because record_fail() masks the text itself.
        record_fail(e.what());
    }
}

long long get_dynamic_fetch_interval() {
    // Declared outside the try so the handler can return it; 1800 is used only when reading the
    // configuration throws.
    long long fallback = 1800;
    try {
        fallback = shell::config().FETCH_INTERVAL_SECONDS;
        if (stored_token().empty()) return fallback;
        CloudAnswer a = get("/api/client/me", PLAN_PROBE_TIMEOUT);
        if (!a.answered()) {
            log()->debug("dynamic fetch interval probe failed: {}", a.error);
            return fallback;
        }
        if (a.status != 200) return fallback;
        auto j = a.json_object();
        if (!j) {
            log()->debug("dynamic fetch interval probe failed: {}", "answer is not a JSON object");
            return fallback;
        }
        long long n = j->contains("refresh_interval") ? whole_number((*j)["refresh_interval"]) : 0;
        // Zero and negative values mean no plan interval and must not reach the clamp, which would
        // turn them into 600. Positive ones are clamped: 300 gives 600, 100000 gives 86400.
        if (n <= 0) return fallback;
        return std::clamp(n, PLAN_INTERVAL_MIN, PLAN_INTERVAL_MAX);
    } catch (const std::exception& e) {
        log()->debug("dynamic fetch interval probe failed: {}", mask_secrets(e.what()));
        return fallback;
    }
}

}  // namespace tarnwicket::cloud
