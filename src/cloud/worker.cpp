/*
 * Runs a tick of claimed fetch tasks, one after another. Each task passes the platform's cool-down
 * check, the account lookup, the login gate and the pacing wait before the local fetch, and then
 * goes back to the cloud through complete or, during a cool-down, through release. Failure
 * streaks, cool-down ends and last fetch times are kept per platform in the worker part of the
 * current link state. Its mutex guards them and is let go before a sleep, a cloud call or a fetch.
 * Settings are read from the environment at the first use and kept in the same place.
 */
#include "cloud/worker.h"

#include <cmath>
#include <mutex>
#include <set>

#include "cloud/client.h"
#include "cloud/clock.h"
#include "cloud/health.h"
#include "cloud/hooks.h"
#include "cloud/link_state.h"
#include "cloud/mirror.h"
#include "cloud/push.h"
#include "shell/config.h"
#include "shell/logging.h"
#include "store/subscriptions.h"
#include "util/ignored.h"
#include "util/text.h"

namespace tarnwicket::cloud {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

shell::Logger log() {
    static auto l = shell::get_logger("app.cloud_worker");
    return l;
}

constexpr auto CLAIM_TIMEOUT = std::chrono::seconds(15);
constexpr auto RELEASE_TIMEOUT = std::chrono::seconds(15);
constexpr auto COMPLETE_TIMEOUT = std::chrono::seconds(60);
constexpr size_t ERROR_TEXT_MAX = 500;

LinkState::Worker& state() { return current_link_state().worker; }

// Filled on the first call and then reused, so a later change of the environment is not seen while
// the kept settings remain. The caller gets a copy and can use it for a whole tick without holding
// the lock.
WorkerSettings settings() {
    std::lock_guard lk(state().mu);
    if (!state().settings) state().settings = WorkerSettings::from_environment();
    return *state().settings;
}

// The whole text must be one finite number. "8.5" is taken, while "8s" stops after one of its two
// characters and gives the default, as do "inf", an empty value and text that makes stod throw.
// Negative numbers pass, so users of the value must clamp it themselves.
double env_decimal(const char* name, double def) {
    std::string v = shell::env_or(name, "");
    if (v.empty()) return def;
    try {
        size_t used = 0;
        double d = std::stod(v, &used);
        return used == v.size() && std::isfinite(d) ? d : def;
    } catch (...) {
        return def;
    }
}

struct Task {
    std::string task_id;  // as text, for paths and log lines
    std::string platform;
    std::string account_id;
    // Kept as raw JSON so that a number goes back as a number and a string as a string. A task
    // without a token sends null.
    json fencing_token;
};

// Lets ids arrive as strings or numbers: "42" and 42 both become 42 without quotes. A missing key
// and a null both give an empty string.
std::string text_of(const json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return "";
    if (it->is_string()) return it->get<std::string>();
    return it->dump();
}

CloudCall task_call(const std::string& path, std::chrono::milliseconds timeout) {
    CloudCall c;
    c.method = "POST";
    c.path = path;
    c.version_header = true;
    c.timeout = timeout;
    return c;
}

// Returns the answer's JSON object, or nothing when the call failed, was refused or had an
// unusable body. run_tick takes nothing as the end of the tick, so a failing cloud is not asked
// again in the same tick.
std::optional<json> claim() {
    CloudCall c = task_call("/api/client/fetch-tasks/claim", CLAIM_TIMEOUT);
    // Asking for one task at a time means that no second task sits claimed while the first one
    // waits for its pacing gap or its fetch.
    c.json = ordered_json{{"max_tasks", 1}};
    CloudAnswer a = call(c);
    if (!a.answered()) {
        log()->debug("claim failed: {}", a.error);
        return std::nullopt;
    }
    if (a.status == 200) {
        auto j = a.json_object();
        if (!j) log()->warn("claim 200 but body not JSON: {}", a.body_head(200));
        return j;
    }
    if (a.auth_refused()) {
        log()->warn("claim {} — cloud_token 无效/过期，请重新绑定客户端", a.status);
        // Claim is the one task call that also passes a refused token to record_fail; complete and
        // release just log their HTTP status.
        record_fail("claim HTTP " + std::to_string(a.status), true);
        return std::nullopt;
    }
    log()->warn("claim HTTP {}: {}", a.status, a.body_head(200));
    return std::nullopt;
}

// Reports a result under the task's fencing token. Nothing is returned unless the cloud answered
// 200, and process_task then counts even a fetch that worked as failed. There is no retry here.
std::optional<json> complete(const Task& t, bool ok, const std::vector<ordered_json>& items, const std::string& error) {
    CloudCall c = task_call("/api/client/fetch-tasks/" + url_encode(t.task_id) + "/complete", COMPLETE_TIMEOUT);
    ordered_json body;
    body["fencing_token"] = t.fencing_token;
    body["ok"] = ok;
    body["items"] = items;
    body["error"] = error;
    c.json = std::move(body);
    CloudAnswer a = call(c);
    if (!a.answered()) {
        log()->warn("complete task={} failed: {}", t.task_id, a.error);
        return std::nullopt;
    }
    if (a.status == 200) {
        auto j = a.json_object();
        // A 200 settles the task even when its body is not a JSON object, so a minimal object is
        // returned to keep the caller from reading it as a failure.
        return j ? *j : json{{"status", "done"}};
    }
    if (a.status == 409) {
        log()->warn("complete 409 lease lost task={}（已被回收/接管，丢弃本次结果）", t.task_id);
        return std::nullopt;
    }
    log()->warn("complete task={} HTTP {}: {}", t.task_id, a.status, a.body_head(200));
    return std::nullopt;
}

// Hands a task back without a result. A failure is just logged at debug level, and the caller
// counts the task as skipped either way.
void release(const Task& t) {
    CloudCall c = task_call("/api/client/fetch-tasks/" + url_encode(t.task_id) + "/release", RELEASE_TIMEOUT);
    c.json = ordered_json{{"fencing_token", t.fencing_token}};
    CloudAnswer a = call(c);
    if (!a.answered()) log()->debug("release task={} failed: {}", t.task_id, a.error);
    else if (a.status != 200) log()->debug("release task={} HTTP {}", t.task_id, a.status);
}

// Waits until a random gap has passed since the platform's last fetch ended. With limits of 8 and
// 18 s, a drawn gap of 12 s and a last fetch 5 s ago, it sleeps 7 s. A platform not fetched yet
// does not wait.
void pace_platform(const std::string& platform, const WorkerSettings& ws) {
    double wait = 0;
    {
        std::lock_guard lk(state().mu);
        auto it = state().platforms.find(platform);
        if (it == state().platforms.end() || !it->second.fetched) return;
        // The distribution needs lo <= hi and neither may be negative. A minimum of 20 with a
        // maximum of 18 gives 18 for both, and a negative maximum gives 0 for both.
        double lo = std::max(0.0, std::min(ws.min_gap_sec, ws.max_gap_sec));
        double hi = std::max(lo, ws.max_gap_sec);
        double gap = std::uniform_real_distribution<double>(lo, hi)(state().rng);
        double since = now_seconds() - it->second.last_fetch;
        // If the clock was set back since the last fetch, the elapsed time is negative and the
        // difference can grow far beyond the gap; the cap at hi bounds the sleep.
        if (since < gap) wait = std::min(gap - since, hi);
    }
    // Sleeps after the lock is released, so that readers of the cool-down and the failure count
    // are not held up.
    if (wait > 0) sleep_seconds(wait);
}

// Records the end of a fetch, good or bad, and so starts the next pacing gap. One success clears
// the streak and any cool-down. Tasks that stop before the fetch, for a missing account or login,
// do not reach this and leave the streak as it is.
void note_platform_result(const std::string& platform, bool ok, const WorkerSettings& ws) {
    std::lock_guard lk(state().mu);
    LinkState::Worker::Platform& p = state().platforms[platform];
    double now = now_seconds();
    p.last_fetch = now;
    p.fetched = true;
    if (ok) {
        if (p.fails > 0) p.cooldown_until = 0;
        p.fails = 0;
        return;
    }
    p.fails += 1;
    if (p.fails >= ws.circuit_fails) {
        // With the defaults 3, 600 and 7200, the third failure in a row cools down for 600 s, the
        // fourth for 1200, the fifth for 2400, the sixth for 4800 and the seventh for 7200 instead
        // of 9600. The streak survives the end of a cool-down, so the next failure gets the longer
        // time at once.
        double cool = std::min(ws.circuit_base_sec * std::pow(2.0, static_cast<double>(p.fails - ws.circuit_fails)),
                               ws.circuit_max_sec);
        p.cooldown_until = now + cool;
        log()->warn("平台 {} 连续失败 {} 次 → 退避冷却 {:.0f}s（风控加固 circuit-breaker）", platform, p.fails, cool);
    }
}

enum class Outcome { done, fail, skip };

// Takes one task to its outcome. skip means that it was released without a report; fail means that
// an error was reported or that the final report was not accepted.
Outcome process_task(const Task& t, const WorkerSettings& ws) {
    // A platform without a cool-down has an end time of 0, which makes the remainder far below
    // zero and lets the task through.
    double remaining = platform_cooldown_until(t.platform) - now_seconds();
    if (remaining > 0) {
        log()->info("task {}: 平台 {} 退避冷却中(剩 {:.0f}s)，释放任务", t.task_id, t.platform, remaining);
        release(t);
        return Outcome::skip;
    }

    auto account = find_account(t.platform, t.account_id);
    if (!account) {
        // An account unknown here gets one reconcile and a second lookup before the task is
        // failed. If the reconcile throws, the second lookup still runs.
        try {
            reconcile_from_saas();
        } catch (const std::exception& e) {
            log()->debug("task {}: reconcile failed: {}", t.task_id, e.what());
        }
        account = find_account(t.platform, t.account_id);
    }
    if (!account) {
        log()->warn("task {}: 本地无 account {}/{}，标失败退避", t.task_id, t.platform, t.account_id);
        complete(t, false, {}, "local account not found for " + t.platform + "/" + t.account_id);
        return Outcome::fail;
    }
    if (!account->enabled) {
        try {
            store::enable_account(account->id);
        } catch (...) {
            util::note_ignored_error("cloud/worker: enabling the task's account");
        }
    }

    auto hooks = cloud_hooks();
    // Without a gate hook the platform counts as logged in. A gate that throws a standard
    // exception counts as not logged in, with the exception's text as the reason.
    std::pair<bool, std::string> gate{true, ""};
    if (hooks.login_gate) {
        try {
            gate = hooks.login_gate(t.platform);
        } catch (const std::exception& e) {
            gate = {false, e.what()};
        }
    }
    if (!gate.first) {
        std::string reason = gate.second.empty() ? "需扫码登录" : gate.second;
        if (hooks.mark_login_expired) {
            try {
                hooks.mark_login_expired(t.platform, reason);
            } catch (...) {
                util::note_ignored_error("cloud/worker: marking the login expired");
            }
        }
        log()->warn("task {}: {} 未登录，跳过抓取（{}）", t.task_id, t.platform, reason);
        complete(t, false, {}, "NEED_LOGIN: " + t.platform + " " + reason);
        return Outcome::fail;
    }

    // Placed after the checks, so that a task which cannot be fetched costs no waiting time.
    pace_platform(t.platform, ws);
    int64_t fresh = 0;
    try {
        // Thrown inside the try so that a missing hook takes the same path as a failed fetch: it
        // is reported to the cloud and counts towards the cool-down.
        if (!hooks.fetch_account) throw std::runtime_error("fetching is not available");
        fresh = hooks.fetch_account(account->id, static_cast<int>(ws.fetch_page_size));
    } catch (const std::exception& e) {
        log()->warn("task {}: fetch_account 失败: {}", t.task_id, e.what());
        note_platform_result(t.platform, false, ws);
        complete(t, false, {}, util::utf8_prefix(e.what(), ERROR_TEXT_MAX));
        return Outcome::fail;
    }
    // Noted before the report, so a cloud error in complete does not count against the platform.
    note_platform_result(t.platform, true, ws);

    // The report asks for up to report_window recent items however many were new; the fresh count
    // is just logged.
    auto items = recent_items_for_account_push(account->id, static_cast<int>(ws.report_window));
    auto answer = complete(t, true, items, "");
    if (!answer) return Outcome::fail;
    log()->info("task {} done: {}/{} new={} reported={} (server created={} updated={})", t.task_id, t.platform,
                t.account_id, fresh, items.size(), text_of(*answer, "created"), text_of(*answer, "updated"));
    return Outcome::done;
}

}  // namespace

WorkerSettings WorkerSettings::from_environment() {
    WorkerSettings s;
    s.tick_budget = shell::env_int("WORKER_TICK_BUDGET", 20);
    s.report_window = shell::env_int("WORKER_REPORT_WINDOW", 30);
    s.min_gap_sec = env_decimal("WORKER_PLATFORM_MIN_GAP_SEC", 8);
    s.max_gap_sec = env_decimal("WORKER_PLATFORM_MAX_GAP_SEC", 18);
    // At least 1, so that the exponent in note_platform_result starts at 0. With 0 allowed, the
    // very first failure would already cool down for twice the base time.
    s.circuit_fails = std::max(1LL, shell::env_int("WORKER_CIRCUIT_FAILS", 3));
    s.circuit_base_sec = env_decimal("WORKER_CIRCUIT_BASE_SEC", 600);
    s.circuit_max_sec = env_decimal("WORKER_CIRCUIT_MAX_SEC", 7200);
    s.fetch_page_size = shell::config().FETCH_PAGE_SIZE;
    return s;
}

// Claims and processes until the budget is used up, a claim gives no task, or a released task
// comes back. Done, failed and skipped tasks all use the budget. An exception ends the tick with
// zeros in all three counts.
ordered_json run_tick(long long budget) {
    try {
        if (!is_configured()) return ordered_json{{"skipped", "not_configured"}};
        WorkerSettings ws = settings();
        if (budget <= 0) budget = ws.tick_budget;
        long long done = 0, failed = 0, skipped = 0;
        std::set<std::string> skipped_ids;
        bool stop = false;
        while (!stop && done + failed + skipped < budget) {
            auto answer = claim();
            if (!answer) break;
            auto tasks = answer->find("tasks");
            if (tasks == answer->end() || !tasks->is_array() || tasks->empty()) {
                // An empty claim is normal and ends the tick; any reason other than no_due_tasks
                // is logged for diagnosis.
                std::string reason = text_of(*answer, "reason");
                if (!reason.empty() && reason != "no_due_tasks")
                    log()->debug("claim: no task ({}), retry_after={}", reason, text_of(*answer, "retry_after"));
                break;
            }
            for (const auto& raw : *tasks) {
                if (!raw.is_object()) continue;
                Task t{text_of(raw, "task_id"), text_of(raw, "platform"), text_of(raw, "account_id"),
                       raw.contains("fencing_token") ? raw["fencing_token"] : json()};
                // A task skipped already in this tick came straight back: its platform is cooling down,
                // and claiming on would only spin.
                if (skipped_ids.count(t.task_id)) {
                    stop = true;
                    break;
                }
                switch (process_task(t, ws)) {
                    case Outcome::done: ++done; break;
                    case Outcome::fail: ++failed; break;
                    case Outcome::skip:
                        ++skipped;
                        skipped_ids.insert(t.task_id);
                        break;
                }
            }
        }
        if (done + failed + skipped > 0)
            log()->info("worker tick done: processed={} failed={} skipped={}", done, failed, skipped);
        ordered_json j;
        j["processed"] = done;
        j["failed"] = failed;
        j["skipped"] = skipped;
        return j;
    } catch (const std::exception& e) {
        log()->error("worker tick error: {}", mask_secrets(e.what()));
        return ordered_json{{"processed", 0}, {"failed", 0}, {"skipped", 0}};
    }
}

// The stored end may already lie in the past, since it is cleared by a success and not by time;
// compare it with the current time.
double platform_cooldown_until(const std::string& platform) {
    std::lock_guard lk(state().mu);
    auto it = state().platforms.find(platform);
    return it == state().platforms.end() ? 0 : it->second.cooldown_until;
}

// Looks up with find, so that asking about an unknown platform answers 0 without creating an entry
// for it.
long long platform_fail_count(const std::string& platform) {
    std::lock_guard lk(state().mu);
    auto it = state().platforms.find(platform);
    return it == state().platforms.end() ? 0 : it->second.fails;
}

}  // namespace tarnwicket::cloud
