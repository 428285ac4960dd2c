/*
 * Runs one device pairing at a time as a small state machine, kept in the current link state under
 * its mutex. start_pair asks the cloud for a code, marks the flow active, opens the browser and
 * starts a thread in poll_loop, which asks for the outcome until an answer, a cancel or the
 * deadline ends the flow. The code is the flow's identity: a thread left over from an older flow
 * finds another code, or no active flow, and changes nothing. The mutex covers only reads and
 * writes of the state and is released during network calls and sleeps, so the state must be
 * checked again after each of them.
 */
#include "cloud/pairing.h"

#include <memory>
#include <mutex>

#include "cloud/client.h"
#include "cloud/clock.h"
#include "cloud/hooks.h"
#include "cloud/link_state.h"
#include "cloud/mirror.h"
#include "cloud/push.h"
#include "shell/config.h"
#include "shell/logging.h"
#include "shell/settings.h"
#include "util/text.h"

namespace tarnwicket::cloud {

using nlohmann::ordered_json;

namespace {

shell::Logger log() {
    static auto l = shell::get_logger("app.cloud_pair");
    return l;
}

constexpr auto PAIR_CALL_TIMEOUT = std::chrono::seconds(10);
constexpr int POST_PAIR_PUSH_BATCH = 50;

LinkState::Pairing& pairing() { return current_link_state().pairing; }

PairState copy() {
    std::lock_guard lk(pairing().mu);
    return pairing().state;
}

std::string without_trailing_slash(std::string s) {
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

// Ends the flow of `code` with a final state, unless a newer flow or a cancel came first.
bool finish(const std::string& code, const std::string& status, const std::string& message) {
    // The check and the write share one lock, so a cancel cannot slip in between. False tells the
    // caller that the flow is no longer its own.
    std::lock_guard lk(pairing().mu);
    PairState& s = pairing().state;
    if (!s.active || s.code != code) return false;
    s.active = false;
    s.status = status;
    s.message = message;
    return true;
}

bool still_current(const std::string& code) {
    std::lock_guard lk(pairing().mu);
    return pairing().state.active && pairing().state.code == code;
}

// Subscriptions are reconciled first because the push leaves items queued when the cloud reports
// their source as unsubscribed. If the sync throws, the push is skipped too, but the pairing stays
// confirmed.
void after_pairing() {
    try {
        ordered_json r = reconcile_from_saas();
        log()->info("post-pair subscription sync: {}", r.value("message", r.dump()));
        ordered_json p = push_pending_to_cloud(POST_PAIR_PUSH_BATCH);
        log()->info("post-pair cloud push: {}", p.dump());
    } catch (const std::exception& e) {
        log()->warn("post-pair sync/push failed (non-fatal): {}", e.what());
    }
}

void poll_loop(const std::string& base, const std::string& code, double deadline) {
    // The deadline is tested only between polls, so a call begun just before it may still run for
    // its 10 s timeout and be honoured. With the default 600 s and a 3 s gap there are at most
    // about 200 polls.
    while (now_seconds() < deadline && still_current(code)) {
        CloudCall c;
        c.path = "/api/auth/device-link/poll";
        c.base = Base::given;
        c.base_url = base;
        c.auth = false;
        c.query = {{"code", code}};
        c.timeout = PAIR_CALL_TIMEOUT;
        CloudAnswer a = call(c);
        // A network failure, another HTTP status or a body that is no JSON object gives an empty
        // status, which matches no branch below; the loop then just polls again after the gap.
        auto body = a.is(200) ? a.json_object() : std::nullopt;
        std::string status = body ? body->value("status", "") : "";
        if (!still_current(code)) return;  // cancelled while the call was out
        if (status == "confirmed") {
            std::string token = body->contains("token") && (*body)["token"].is_string() ? (*body)["token"].get<std::string>() : "";
            if (token.empty()) {
                finish(code, "error", "服务端未返回 token");
                return;
            }
            try {
                // Endpoint and token are saved in one update, and before finish, so that
                // "confirmed" is not shown while the token is still unsaved.
                shell::settings::update_partial(ordered_json{{"cloud_endpoint", base}, {"cloud_token", token}});
            } catch (const std::exception& e) {
                // The error text may quote the values being written, so the token is masked before
                // the text reaches the log and the visible message.
                std::string why = mask_secrets(e.what(), token);
                log()->warn("save token failed: {}", why);
                finish(code, "error", "写入配置失败：" + why);
                return;
            }
            if (!finish(code, "confirmed", "绑定成功，已写入本地配置")) return;
            log()->info("device-link confirmed and saved (code={})", code);
            after_pairing();
            return;
        }
        if (status == "expired") {
            finish(code, "expired", "设备码已过期或被使用，请重新发起");
            return;
        }
        sleep_seconds(PAIR_POLL_GAP_SEC);
    }
    // Also reached after a cancel; finish then finds the flow inactive and leaves the state alone.
    finish(code, "expired", "等待超时，请重新发起绑定");
}

}  // namespace

ordered_json to_json(const PairState& s) {
    ordered_json j;
    j["active"] = s.active;
    j["code"] = s.code;
    j["pair_url"] = s.pair_url;
    j["status"] = s.status;
    j["message"] = s.message;
    j["started_at"] = s.started_at;
    return j;
}

std::string normalize_pair_endpoint(const std::string& text) {
    std::string s = without_trailing_slash(util::trim(text));
    if (s.empty()) return s;
    if (s.rfind("http://", 0) != 0 && s.rfind("https://", 0) != 0) s = "https://" + s;
    return s;
}

PairState start_pair(const std::string& endpoint, long long timeout_sec) {
    {
        // This check only spares a needless request. Two starts can both pass it while the lock is
        // free; the second check, after the init call, lets one of them in and gives the other the
        // winner's state.
        std::lock_guard lk(pairing().mu);
        if (pairing().state.active) return pairing().state;
    }
    std::string override_endpoint = shell::env_or("TARNWICKET_CLOUD_ENDPOINT", "");
    std::string base = without_trailing_slash(util::trim(override_endpoint.empty() ? endpoint : override_endpoint));

    CloudCall c;
    c.method = "POST";
    c.path = "/api/auth/device-link/init";
    c.base = Base::given;
    c.base_url = base;
    c.auth = false;
    c.timeout = PAIR_CALL_TIMEOUT;
    CloudAnswer a = call(c);
    auto fail = [](const std::string& message) {
        std::lock_guard lk(pairing().mu);
        PairState& s = pairing().state;
        s.active = false;
        s.status = "error";
        s.message = message;
        return s;
    };
    if (!a.answered()) return fail("连接 SaaS 失败：" + a.error);
    if (a.status != 200) return fail("SaaS 返回 HTTP " + std::to_string(a.status));
    auto body = a.json_object();
    // An init answer that is not JSON gives no code to poll for.
    if (!body) return fail("连接 SaaS 失败：init answer is not JSON");
    auto text = [&](const char* key) {
        auto it = body->find(key);
        return it != body->end() && it->is_string() ? it->get<std::string>() : std::string();
    };

    PairState started;
    {
        std::lock_guard lk(pairing().mu);
        PairState& s = pairing().state;
        if (s.active) return s;  // another start won the race
        s.active = true;
        s.code = text("code");
        s.pair_url = text("pair_url");
        s.status = "waiting";
        s.message = "等待你在浏览器里确认 — 设备码 " + s.code;
        s.started_at = now_unix();
        started = s;
    }
    try {
        auto hooks = cloud_hooks();
        if (!hooks.open_url) throw std::runtime_error("no way to open a browser here");
        hooks.open_url(started.pair_url);
    } catch (const std::exception& e) {
        // The flow goes on without a browser: pair_url is part of the returned state, so the page
        // can still be opened by hand.
        log()->warn("webbrowser.open failed: {}", e.what());
    }
    double deadline = now_seconds() + static_cast<double>(timeout_sec);
    try {
        current_link_state().start_thread("pair-poll", [base, code = started.code, deadline] {
            poll_loop(base, code, deadline);
        });
    } catch (const std::exception& e) {
        log()->warn("pairing poll thread failed to start: {}", e.what());
        // Without a thread nothing would end the flow, and an active state would block later
        // starts.
        finish(started.code, "error", "连接 SaaS 失败：" + std::string(e.what()));
    }
    return copy();
}

PairState get_state() { return copy(); }

PairState cancel_pair() {
    std::lock_guard lk(pairing().mu);
    PairState& s = pairing().state;
    // A flow that has already ended keeps its status. The polling thread is not waited for; it
    // stops by itself after its current call or sleep.
    if (s.active) {
        s.active = false;
        s.status = "idle";
        s.message = "已取消";
    }
    return s;
}

}  // namespace tarnwicket::cloud
