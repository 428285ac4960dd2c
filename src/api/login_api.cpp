/*
 * Reports on platform logins, repairs them and gives access to the browser pool. To log in again,
 * start_login enters an Attempt in the registry, hands it to a detached thread and waits briefly
 * for that thread to settle it. The thread closes the pooled browsers, waits for the login and, on
 * success, fetches all accounts before removing its entry. The registry's one mutex guards both
 * the map and the fields of each attempt.
 */
#include "api/login_api.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <thread>

#include "api/fetch_api.h"
#include "browser/pool.h"
#include "shell/config.h"
#include "shell/logging.h"
#include "fetching/fetch_service.h"
#include "util/context.h"
#include "util/errors.h"
#include "util/pause.h"
#include "util/ignored.h"

namespace tarnwicket::api {

namespace {

shell::Logger log() {
    static auto l = shell::get_logger("app.login_api");
    return l;
}

constexpr int RELOGIN_TIMEOUT_SECONDS = 600;
// How long the start request waits to learn whether the login browser came up. A browser that cannot
// start is said so in the answer; one slower than this is answered as started and judged in the log.
constexpr auto LAUNCH_ANSWER_WAIT = std::chrono::seconds(10);

// How far one attempt has come, as the start request sees it.
struct Attempt {
    // Goes from false to true once and never back; both fields are read and written under the
    // registry's mutex.
    bool settled = false;       // the browser is up, or the attempt is over
    std::string launch_failure; // set when no login browser could be started
};

// The login-attempt registry. Never destroyed: attempt threads are detached and may end during exit.
struct Registry {
    std::mutex mu;
    std::condition_variable changed;
    // An entry means that a login for that platform is under way. Ownership is shared because the
    // thread may erase the entry while the start request still reads the attempt, and the request
    // may also leave first.
    std::map<std::string, std::shared_ptr<Attempt>> running;
};
Registry& registry() {
    static Registry* r = new Registry;
    return *r;
}

// The first call wins: once the browser has been reported up, a later failure no longer changes
// the attempt. It takes the registry's mutex itself, so the caller must not hold it.
void settle(Attempt& attempt, const std::string& launch_failure = "") {
    std::lock_guard lk(registry().mu);
    if (attempt.settled) return;
    attempt.settled = true;
    attempt.launch_failure = launch_failure;
    registry().changed.notify_all();
}

bool run_login(const std::string& platform, Attempt& attempt) {
    // The callback releases the waiting start request when the browser is up, while this call goes
    // on waiting for the login for up to 600 seconds.
    return login::login_and_wait(platform, false, RELOGIN_TIMEOUT_SECONDS, 5, nullptr, [&] { settle(attempt); });
}

void relogin_attempt(const std::string& platform, std::shared_ptr<Attempt> attempt) {
    // The prefix takes 8 of the 15 characters and leaves 7 for the platform: weibo fits whole, a
    // ten-letter name loses its last three. The registry keeps the full name.
    const std::string name = ("relogin-" + platform).substr(0, 15);  // the system's limit for thread names
    pthread_setname_np(pthread_self(), name.c_str());
    try {
        int closed = 0;
        try {
            // No running browser may hold the profile the login is about to open.
            closed = browser::quit_all_pooled();
        } catch (...) {
            // A failure to close the pool does not stop the login; closed stays 0 and the pause
            // below is skipped.
            util::note_ignored_error("api/login_api: closed = browser::quit_all_pooled()");
        }
        // Browsers just closed get a moment before the profile is opened again; when none were
        // closed there is nothing to wait for.
        if (closed > 0) util::pause_for(1.5);
        if (run_login(platform, *attempt)) {
            // The good state is recorded before the fetch, so the login counts as successful even
            // if the fetch then fails.
            login::clear_failure_flag(platform);
            login::set_deep_result(platform, "ok", "扫码登录成功");
            log()->info("re-login success: {}", platform);
            util::pause_for(2.5);
            try {
                // Covers all accounts, not just those of this platform. The inner try keeps a
                // fetch error from being logged as a failed login.
                auto results = fetching::fetch_all_accounts(static_cast<int>(shell::config().FETCH_PAGE_SIZE));
                post_fetch_metadata_push();
                nlohmann::json summary = nlohmann::json::object();
                for (const auto& [id, n] : results) summary[std::to_string(id)] = n;
                log()->info("post-login immediate fetch done: {}", summary.dump());
            } catch (const std::exception& e) {
                log()->warn("post-login immediate fetch failed: {}", e.what());
            }
        } else {
            log()->warn("re-login timed out: {}", platform);
        }
    } catch (const login::LoginBrowserUnavailable& e) {
        // Nothing was shown to scan: a failure of the browser, not a user who did not scan in time.
        log()->error("re-login {} failed: {}", platform, e.what());
        // Has to come before the general settle below, since only the first call can store the
        // reason.
        settle(*attempt, e.what());
    } catch (const std::exception& e) {
        log()->error("re-login {} failed: {}", platform, e.what());
    } catch (...) {
        log()->error("re-login {} failed: {}", platform, "unknown error");
    }
    // Covers the ways out on which the browser was never reported up; without it the start request
    // would sit out its full wait. After an earlier settle it does nothing.
    settle(*attempt);
    // Locked only after settle has released the same mutex. As the entry goes last, a second start
    // during the fetch after login is still told that one is running.
    std::lock_guard lk(registry().mu);
    registry().running.erase(platform);
}

Response login_status(Request&) {
    auto rows = login::check_all();
    ojson platforms = ojson::array();
    for (const auto& r : rows) platforms.push_back(login::to_json(r));
    ojson body;
    body["platforms"] = platforms;
    body["summary"] = login_summary(rows, login::needs_login_platforms());
    return ok(body);
}

Response clear_failure(Request& req) {
    const std::string platform = req.path_str("platform");
    login::clear_failure_flag(platform);
    return ok(ojson{{"ok", true}, {"platform", platform}});
}

Response start_login(Request& req) {
    const std::string platform = req.path_str("platform");
    if (!login::is_login_platform(platform)) throw InvalidValue("unsupported platform: " + platform);
    auto& reg = registry();
    // Held from the lookup through the insertion, so two simultaneous requests cannot both start a
    // login for one platform.
    std::unique_lock lk(reg.mu);
    // Answers at once, without waiting for the outcome of the attempt already running.
    if (reg.running.count(platform)) return ok(ojson{{"ok", true}, {"already_running", true}, {"platform", platform}});
    auto attempt = std::make_shared<Attempt>();
    reg.running[platform] = attempt;
    try {
        std::thread(util::carry_context(relogin_attempt), platform, attempt).detach();
    } catch (...) {
        // A thread that never started cannot erase its entry, and a leftover one would block
        // further logins for this platform.
        reg.running.erase(platform);
        throw;
    }
    // The wait gives up the mutex, which the thread needs in order to settle, and holds it again
    // on return. Running out of time is not an error, so the result is ignored.
    reg.changed.wait_for(lk, LAUNCH_ANSWER_WAIT, [&] { return attempt->settled; });
    if (!attempt->launch_failure.empty()) throw HttpError(500, attempt->launch_failure);
    return ok(ojson{{"ok", true}, {"started", true}, {"platform", platform}});
}

Response deep_check(Request& req) {
    const std::string platform = req.path_str("platform");
    if (!login::is_login_platform(platform))
        return ok(ojson{{"platform", platform}, {"status", "no_login_needed"}, {"detail", "公开内容无需登录"}});
    auto [status, detail] = login::deep_verify_login(platform);
    // Only a definite verdict is stored; with another status the earlier result and the failure
    // flag stay as they were.
    if (status == "ok" || status == "expired") login::set_deep_result(platform, status, detail);
    if (status == "expired") login::mark_login_expired(platform, "深度检测: " + detail);
    if (status == "ok") login::clear_failure_flag(platform);
    return ok(ojson{{"platform", platform}, {"status", status}, {"detail", detail}});
}

Response diagnose(Request&) {
    std::vector<login::DiagnosisRecord> records;
    ojson raw = ojson::array();
    for (const auto& p : login::login_platforms()) {
        // Platforms are examined one after another, and each record feeds both the readable report
        // and the raw list.
        records.push_back(login::diagnose_login(p));
        raw.push_back(login::to_json(records.back()));
    }
    return ok(ojson{{"text", diagnosis_report(records)}, {"raw", raw}});
}

Response pool_stats(Request&) { return ok(browser::get_pool_stats()); }

Response pool_quit_all(Request&) {
    int closed = browser::quit_all_pooled();
    return ok(ojson{{"ok", true}, {"closed", closed}});
}

}  // namespace

// Counts rows by status, and separately the platforms where the user has to act. If three
// platforms that need a login have the statuses "ok", "expired" and empty, then ok, expired and
// no_profile are 1 each and needs_login_count is 2.
ojson login_summary(const std::vector<login::LoginStatusRecord>& rows, const std::set<std::string>& needs_login) {
    ojson s;
    // Starting each at zero keeps the keys present when no row has that status. It also fixes
    // which statuses are counted, as others are passed over below.
    for (const char* k : {"ok", "expired", "unknown", "no_profile", "no_login_needed", "suspect"}) s[k] = 0;
    long long needs = 0;
    for (const auto& r : rows) {
        const std::string status = r.status.empty() ? "no_profile" : r.status;
        if (s.contains(status)) s[status] = s[status].get<long long>() + 1;
        if (needs_login.count(r.platform) && (status == "expired" || status == "no_profile")) ++needs;
    }
    s["needs_login_count"] = needs;
    return s;
}

std::string diagnosis_report(const std::vector<login::DiagnosisRecord>& records) {
    std::vector<std::string> lines;
    for (const auto& r : records) {
        lines.push_back("===== " + r.platform + " (via=" + r.via.value_or("-") + ") =====");
        // A failed diagnosis shows only its heading and the error, leaving out the page details.
        if (!r.error.empty()) {
            lines.push_back("  ERROR: " + r.error);
            continue;
        }
        lines.push_back("  final_url: " + r.final_url);
        lines.push_back("  title: " + r.title);
        std::string elems;
        for (size_t i = 0; i < r.selectors.size(); ++i) {
            if (i) elems += " | ";
            // Gives a line such as "a=Y | b=n", where Y means the second value of the pair is
            // true.
            elems += r.selectors[i].first + "=" + (r.selectors[i].second ? "Y" : "n");
        }
        lines.push_back("  元素: " + elems);
        if (!r.html_snippet.empty()) lines.push_back("  片段: ..." + r.html_snippet + "...");
    }
    std::string text;
    // The break goes before each line but the first, so the text has no trailing newline.
    for (size_t i = 0; i < lines.size(); ++i) text += (i ? "\n" : "") + lines[i];
    return text;
}

// The name in braces must match the one the handlers pass to path_str.
void register_login_routes(Router& r) {
    r.get("/api/login/status", login_status);
    r.post("/api/login/clear-failure/{platform}", clear_failure);
    r.post("/api/login/start/{platform}", start_login);
    r.post("/api/login/deep-check/{platform}", deep_check);
    r.post("/api/login/diagnose", diagnose);
    r.get("/api/browser/pool/stats", pool_stats);
    r.post("/api/browser/pool/quit-all", pool_quit_all);
}

}  // namespace tarnwicket::api
