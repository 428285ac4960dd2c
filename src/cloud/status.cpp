/*
 * Reports on the cloud link as JSON objects, working with the stored endpoint and token.
 * cloud_status combines settings, recorded health, push counts from the database and the plan;
 * cloud_test checks endpoint and token by live calls; cloud_credits fetches the balance. Failed
 * cloud requests become fields or default values in the result. client_me_cached spares
 * cloud_status a request each time and also saves a token the cloud has rotated, while cloud_test
 * goes past that cache to get a fresh verdict.
 */
#include "cloud/status.h"

#include <mutex>

#include "cloud/client.h"
#include "cloud/clock.h"
#include "cloud/health.h"
#include "cloud/link_state.h"
#include "shell/logging.h"
#include "shell/settings.h"
#include "store/db.h"
#include "util/ignored.h"

namespace tarnwicket::cloud {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

shell::Logger log() {
    static auto l = shell::get_logger("app.cloud");
    return l;
}

constexpr auto STATUS_ME_TIMEOUT = std::chrono::seconds(5);
constexpr auto TEST_TIMEOUT = std::chrono::seconds(10);
constexpr auto CREDITS_TIMEOUT = std::chrono::seconds(5);
constexpr double DEFAULT_RATE_PER_MIN = 0.045;

bool is_local_endpoint(const std::string& endpoint) {
    for (const char* m : {"127.0.0.1", "localhost", "0.0.0.0", "192.168.", "10.0."})
        if (endpoint.find(m) != std::string::npos) return true;
    return false;
}

// A value as it reads inside a message: texts as they are, anything else in its JSON form.
std::string shown(const json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return "";
    if (it->is_string()) return it->get<std::string>();
    return it->dump();
}

// Missing, null and "" count as absent, so an empty effective_plan falls back to plan. Other
// values, even 0 or false, count as present.
bool present(const json& obj, const char* key) {
    auto it = obj.find(key);
    return it != obj.end() && !it->is_null() && !(it->is_string() && it->get<std::string>().empty());
}

// Gives the same keys whether the link is not set up or the request failed; configured tells the
// two apart.
ordered_json zero_credits(bool configured) {
    ordered_json j;
    j["configured"] = configured;
    j["balance_cny"] = 0.0;
    j["total_contributed_cny"] = 0.0;
    j["total_redeemed_cny"] = 0.0;
    j["rate_per_min"] = DEFAULT_RATE_PER_MIN;
    return j;
}

ordered_json test_answer(bool endpoint_ok, bool token_ok, const std::string& message) {
    ordered_json j;
    j["endpoint_ok"] = endpoint_ok;
    j["token_ok"] = token_ok;
    // Messages are masked here, in one place, because some of them carry error text from the
    // failed call.
    j["message"] = mask_secrets(message);
    return j;
}

}  // namespace

std::optional<json> client_me_cached() {
    // Taken before the request, so the lifetime counts from the asking. The mutex is free during
    // the call, which can last 5 s, so other readers of the cache need not wait. Failures are not
    // cached: an expired answer is not reused, and the next caller asks again.
    double now = now_seconds();
    auto& cache = current_link_state().client_me;
    {
        std::lock_guard lk(cache.mu);
        if (cache.answer && now - cache.at < CLIENT_ME_TTL_SEC) return cache.answer;
    }
    CloudAnswer a = get("/api/client/me", STATUS_ME_TIMEOUT, false, Base::stored);
    if (!a.is(200)) return std::nullopt;
    auto me = a.json_object();
    if (!me) return std::nullopt;
    if (me->contains("new_token")) {
        const json& nt = (*me)["new_token"];
        // The comparison with the stored token avoids rewriting the settings when the cloud
        // repeats the current one.
        if (nt.is_string() && !nt.get<std::string>().empty() && nt.get<std::string>() != stored_token()) {
            try {
                shell::settings::update_partial(ordered_json{{"cloud_token", nt.get<std::string>()}});
                log()->info("cloud_token rotated by server");
            } catch (...) {
                // Tried again on the next uncached status request.
                util::note_ignored_error("cloud/status: storing the rotated token");
            }
        }
        // Keeps the credential out of the cache and away from callers. It must follow the block
        // above, since nt refers into this object.
        me->erase("new_token");
    }
    std::lock_guard lk(cache.mu);
    cache.answer = me;
    cache.at = now;
    return me;
}

ordered_json cloud_status() {
    std::string endpoint = stored_endpoint();
    std::string token = stored_token();
    bool configured = !endpoint.empty() && !token.empty();
    // Taken before client_me_cached runs, so the health fields describe the link as it was before
    // that request.
    HealthSnapshot h = snapshot();

    ordered_json last_pushed = nullptr;
    long long pushed = 0, pending = 0;
    try {
        store::read([&](store::Connection& c) {
            // COUNT of a column skips nulls: five items of which three were pushed give 3 and 2.
            // SUM over an empty table is null, which COALESCE turns into 0.
            auto s = c.prepare(
                "SELECT MAX(cloud_pushed_at), COUNT(cloud_pushed_at), "
                "COALESCE(SUM(CASE WHEN cloud_pushed_at IS NULL THEN 1 ELSE 0 END), 0) FROM items");
            if (s.step()) {
                std::string m = s.text_at(0);
                if (!m.empty()) last_pushed = m;
                pushed = s.int_at(1);
                pending = s.int_at(2);
            }
        });
    } catch (const std::exception& e) {
        log()->debug("cloud status: push counts unavailable: {}", e.what());
        // The values are reset together, so a failure partway through the read cannot leave a mix
        // of real and default counts.
        last_pushed = nullptr;
        pushed = pending = 0;
    }

    ordered_json warnings = ordered_json::array();
    ordered_json plan = nullptr;
    if (configured) {
        if (auto me = client_me_cached()) {
            if (me->contains("warnings") && (*me)["warnings"].is_array()) warnings = (*me)["warnings"];
            if (present(*me, "effective_plan")) plan = (*me)["effective_plan"];
            else if (present(*me, "plan")) plan = (*me)["plan"];
        }
    }

    ordered_json j;
    j["configured"] = configured;
    j["connected"] = h.connected;
    j["endpoint"] = endpoint;
    j["is_local_endpoint"] = is_local_endpoint(endpoint);
    j["has_token"] = !token.empty();
    j["last_pushed_at"] = last_pushed;
    // A default-built ordered_json is null, so "no success so far" reads as null and not as the
    // time 0.
    j["last_cloud_ok_at"] = h.last_ok_at > 0 ? ordered_json(h.last_ok_at) : ordered_json();
    j["cloud_stale_sec"] = h.stale_sec ? ordered_json(*h.stale_sec) : ordered_json();
    j["cloud_last_error"] = friendly_cloud_error(h.last_error);
    j["auth_failed"] = h.auth_failed;
    j["pushed_count"] = pushed;
    j["pending_count"] = pending;
    j["warnings"] = warnings;
    j["plan"] = plan;
    return j;
}

ordered_json cloud_test() {
    if (stored_endpoint().empty()) return test_answer(false, false, "未配置 cloud_endpoint");
    // The health call needs no token, so it tests the endpoint alone. Later failures can then
    // report endpoint_ok true with token_ok false, which shows where the fault lies.
    CloudCall health;
    health.path = "/api/health";
    health.base = Base::stored;
    health.auth = false;
    health.timeout = TEST_TIMEOUT;
    CloudAnswer h = call(health);
    if (!h.answered()) return test_answer(false, false, "连接 SaaS 失败: " + h.error);
    if (h.status != 200) return test_answer(false, false, "SaaS 返回 HTTP " + std::to_string(h.status));
    if (stored_token().empty()) return test_answer(true, false, "endpoint 通，但未配置 token");

    CloudAnswer me = get("/api/client/me", TEST_TIMEOUT, false, Base::stored);
    if (!me.answered()) return test_answer(true, false, "token 验证失败: " + me.error);
    if (me.status == 200) {
        auto user = me.json_object();
        if (!user) return test_answer(true, false, "token 验证失败: answer is not a JSON object");
        // The user object is handed out in the answer, so a token in it has to go first.
        user->erase("new_token");
        ordered_json out = test_answer(true, true,
                                       "已连接 — 用户 " + shown(*user, "email") + " · 套餐 " + shown(*user, "plan") +
                                           " · 订阅上限 " + shown(*user, "max_sources"));
        out["user"] = *user;
        return out;
    }
    if (me.status == 401) return test_answer(true, false, "token 已失效或被禁用（401）");
    return test_answer(true, false, "token 验证返回 HTTP " + std::to_string(me.status));
}

ordered_json cloud_credits() {
    if (stored_endpoint().empty() || stored_token().empty()) return zero_credits(false);
    CloudAnswer a = get("/api/client/credits", CREDITS_TIMEOUT, false, Base::stored);
    if (a.is(200)) {
        if (auto j = a.json_object()) {
            ordered_json out = ordered_json::parse(j->dump());
            out["configured"] = true;
            return out;
        }
    }
    // Reached when the request fails or its body is no JSON object; the zero balance then means
    // "not known", with configured still true.
    return zero_credits(true);
}

}  // namespace tarnwicket::cloud
