/*
 * Sets up the periodic jobs on one scheduler and holds that scheduler with its context in a
 * per-state record behind a mutex. Starting builds a context of settings, replaceable calls and a
 * clock, registers each job body with it, and stores both once the scheduler runs. The bodies
 * reach other modules through the context's calls, and some first test the active hours or the
 * cloud link. The interval of the local fetch follows the plan: it is set at start and compared
 * again after each subscription sync or on request.
 */
#include "scheduling/jobs.h"

#include <cstdlib>
#include <mutex>

#include "browser/pool.h"
#include "browser/profiles.h"
#include "cloud/heartbeat.h"
#include "cloud/mirror.h"
#include "cloud/push.h"
#include "cloud/worker.h"
#include "login/interactive_login.h"
#include "login/login_status.h"
#include "media/pipeline.h"
#include "shell/config.h"
#include "shell/logging.h"
#include "shell/settings.h"
#include "fetching/fetch_service.h"
#include "util/context.h"
#include "util/errors.h"
#include "util/text.h"

namespace tarnwicket::scheduling {

using nlohmann::json;

namespace {

shell::Logger log() {
    static auto l = shell::get_logger("app.scheduler");
    return l;
}

// Calls into modules that are not part of the client yet. Each is the one place its module will be
// called from; until then it finds nothing to do.
json call_process_pending(int batch) { return media::process_pending(batch); }
json call_drain_queued_asr(int limit) { return media::drain_queued_asr(limit); }
json call_push_pending_to_cloud(int batch) { return cloud::push_pending_to_cloud(batch); }
json call_reconcile_from_saas() { return cloud::reconcile_from_saas(); }
json call_pull_read_status(long long since) { return cloud::pull_read_status(since); }
void call_heartbeat() { cloud::send_heartbeat(); }
json call_run_tick() { return cloud::run_tick(); }
long long call_plan_fetch_interval() { return cloud::get_dynamic_fetch_interval(); }
std::vector<std::string> call_needs_login_platforms() {
    auto set = login::needs_login_platforms();
    return {set.begin(), set.end()};
}
std::pair<std::string, std::string> call_deep_verify_login(const std::string& platform) {
    return login::deep_verify_login(platform);
}
void call_set_deep_result(const std::string& platform, const std::string& status) {
    login::set_deep_result(platform, status);
}
void call_mark_login_expired(const std::string& platform, const std::string& reason) {
    login::mark_login_expired(platform, reason);
}
void call_clear_failure_flag(const std::string& platform) { login::clear_failure_flag(platform); }

// Gives 0 when the "sync" section is missing or no object, or when the value is absent or no
// number. A fractional value loses its fraction: 1700.9 becomes 1700.
long long stored_last_read_pull_at() {
    auto doc = shell::settings::load();
    if (!doc.contains("sync") || !doc["sync"].is_object()) return 0;
    const auto& v = doc["sync"].value("last_read_pull_at", nlohmann::ordered_json());
    if (v.is_number_integer()) return v.get<long long>();
    if (v.is_number()) return static_cast<long long>(v.get<double>());
    return 0;
}

// What a job body gets to work with. The scheduler is held weakly because its jobs hold this
// context; a strong pointer here would form a cycle that keeps both alive for good.
struct Context {
    JobSettings settings;
    JobCalls calls;
    std::shared_ptr<Clock> clock;
    std::weak_ptr<Scheduler> scheduler;
};
using ContextPtr = std::shared_ptr<Context>;

}  // namespace

// start, shutdown and the lookups take mu before they touch the two pointers. Both are set
// together after a successful start and dropped together by shutdown().
struct JobsState::Data {
    std::mutex mu;
    std::shared_ptr<Scheduler> scheduler;
    ContextPtr context;
};

JobsState::JobsState() : data_(std::make_unique<Data>()) {}
// Stops a scheduler that is still stored; after shutdown() the pointer is empty and nothing is
// left to do here.
JobsState::~JobsState() {
    if (data_->scheduler) data_->scheduler->shutdown();
}

// A state bound to the calling thread wins over the process-wide one, so code on such a thread
// sees its own scheduler and never the shared one.
JobsState& current_jobs_state() {
    if (JobsState* bound = util::bound_to_thread<JobsState>()) return *bound;
    static JobsState* process_state = new JobsState;  // never destroyed: jobs may still run at exit
    return *process_state;
}

namespace {

JobsState::Data& jobs() { return current_jobs_state().data(); }

// Outside the working hours the marked jobs do nothing; a failing test counts as inside.
bool within_hours(const Context& ctx) {
    try {
        return ctx.calls.within_active_hours(ctx.clock->now());
    } catch (const std::exception& e) {
        log()->debug("active hours check failed, running anyway: {}", e.what());
        return true;
    }
}

// A failing check counts as no cloud link. The local fetch then goes ahead, while the subscription
// sync and the worker tick do nothing.
bool configured(const Context& ctx) {
    try {
        return ctx.calls.cloud_configured();
    } catch (const std::exception& e) {
        log()->debug("cloud link check failed: {}", e.what());
        return false;
    }
}

// Only a positive answer from the plan is used. Zero, a negative number or an exception leads to
// the configured fallback, so a failed probe never stops the caller.
long long plan_interval(const Context& ctx) {
    try {
        long long n = ctx.calls.plan_fetch_interval();
        if (n > 0) return n;
    } catch (const std::exception& e) {
        log()->debug("dynamic fetch interval probe failed: {}", e.what());
    }
    return ctx.settings.fetch_interval_fallback;
}

// A JSON string is taken as it is, since dump() would put quotes and escapes around it in the log.
std::string result_text(const json& r) {
    if (r.is_string()) return r.get<std::string>();
    return r.dump();
}

// Fetches here only while no cloud link is configured; with a link the job stays registered but
// returns early. That keeps it available when the link goes away, as the check is made anew on
// each run.
void job_fetch_all(const Context& ctx) {
    if (!within_hours(ctx)) {
        log()->debug("scheduled fetch skipped (outside active hours)");
        return;
    }
    if (configured(ctx)) {
        log()->debug("scheduled fetch skipped (pull mode active)");
        return;
    }
    log()->info("scheduled fetch start (local-only mode)");
    auto results = ctx.calls.fetch_all_accounts(static_cast<int>(ctx.settings.fetch_page_size));
    long long total = 0;
    // Counts of zero or below add nothing to the total, so 3, -1 and 4 give 7; the account with -1
    // is still among the accounts logged.
    for (const auto& [id, n] : results)
        if (n > 0) total += n;
    log()->info("scheduled fetch done: {} accounts, {} new items", results.size(), total);
}

void job_transcript_drain(const Context& ctx) {
    if (!within_hours(ctx)) {
        log()->debug("scheduled transcript skipped (outside active hours)");
        return;
    }
    log()->info("scheduled transcript drain start");
    int batch = static_cast<int>(ctx.settings.transcript_batch);
    json processed = ctx.calls.process_pending(batch);
    // The queue gets four times the batch: a batch of 5 allows 20 here. It is drained after the
    // pending items, and not at all if processing those throws.
    json queued = ctx.calls.drain_queued_asr(batch * 4);
    log()->info("scheduled transcript drain done: process={} asr_queued={}", result_text(processed),
                result_text(queued));
}

void job_cloud_push(const Context& ctx) {
    log()->info("scheduled cloud push start");
    json r = ctx.calls.push_pending_to_cloud(static_cast<int>(ctx.settings.cloud_push_batch));
    log()->info("scheduled cloud push done: {}", result_text(r));
}

// Moves the fetch job to the plan's interval if the two differ enough. Does nothing when the
// scheduler is gone or no longer knows the job, which can happen when a run outlives a shutdown.
void plan_check(const Context& ctx) {
    auto sched = ctx.scheduler.lock();
    if (!sched) return;
    auto current = sched->job_interval(JOB_FETCH_ALL);
    if (!current) return;
    long long n = plan_interval(ctx);
    long long m = current->count();
    // Differences of up to 30 seconds are left alone, so small changes do not keep rescheduling
    // the job. With 300 seconds set, a plan value of 330 changes nothing and 331 reschedules.
    if (std::llabs(m - n) > 30) {
        sched->reschedule(JOB_FETCH_ALL, std::chrono::seconds(n));
        log()->info("fetch_all rescheduled {}s → {}s (plan changed)", m, n);
    }
}

// The steps run in a fixed order: subscriptions, then the plan interval, then the read status. An
// exception from the first call leaves the job and skips the other two until the next run. The
// stored pull time is read just before it is used, so a value saved earlier in this run would be
// seen.
void job_subscription_sync(const Context& ctx) {
    if (!configured(ctx)) return;
    log()->info("scheduled subscription sync start");
    json r = ctx.calls.reconcile_from_saas();
    std::string msg = (r.is_object() && r.contains("message")) ? result_text(r["message"]) : result_text(r);
    log()->info("scheduled subscription sync done: {}", msg);
    plan_check(ctx);
    long long since = ctx.calls.last_read_pull_at();
    json pulled = ctx.calls.pull_read_status(since);
    log()->info("scheduled read pull: {}", result_text(pulled));
}

// Failures are logged at debug level and end here; a run that closes nothing leaves no line in the
// log.
void job_browser_pool_idle_quit(const Context& ctx) {
    try {
        int n = ctx.calls.quit_idle_browsers();
        if (n > 0) log()->info("idle browser quit: closed {} pooled chromes", n);
    } catch (const std::exception& e) {
        log()->debug("idle browser quit error: {}", e.what());
    }
}

void job_cloud_heartbeat(const Context& ctx) { ctx.calls.heartbeat(); }

// The hours are tested first, so outside them the cloud link is not even looked up. An exception
// from the tick is logged as an error and does not leave the job.
void job_worker_tick(const Context& ctx) {
    if (!within_hours(ctx) || !configured(ctx)) return;
    try {
        ctx.calls.run_worker_tick();
    } catch (const std::exception& e) {
        log()->error("worker tick error: {}", e.what());
    }
}

// Three of the calls are required, and without any one of them the job only warns. The calls that
// store a result may be empty, and each is tested before use.
void job_deep_verify(const Context& ctx) {
    const auto& c = ctx.calls;
    if (!c.needs_login_platforms || !c.deep_verify_login || !c.has_profile) {
        log()->warn("deep verify import failed: {}", "login verification is not available");
        return;
    }
    std::vector<std::string> targets;
    for (const auto& p : c.needs_login_platforms()) {
        // A platform never logged in on this machine has no profile: no browser is started for it.
        if (c.has_profile(p)) targets.push_back(p);
    }
    log()->info("scheduled deep verify start ({} platforms with profile)", targets.size());
    for (const auto& p : targets) {
        // The try block sits inside the loop so that a platform that throws is logged and the
        // remaining ones are still verified.
        try {
            auto [status, detail] = c.deep_verify_login(p);
            // Only a clear answer changes stored state: "ok" stores the result and clears the
            // failure flag, "expired" stores it and marks the login with the detail. Any other
            // status is just logged, so an inconclusive check leaves the earlier state as it was.
            if (status == "ok" || status == "expired") {
                if (c.set_deep_result) c.set_deep_result(p, status);
                if (status == "expired" && c.mark_login_expired) c.mark_login_expired(p, "深度检测: " + detail);
                if (status == "ok" && c.clear_failure_flag) c.clear_failure_flag(p);
            }
            log()->info("deep verify {} → {} ({})", p, status, util::utf8_prefix(detail, 60));
        } catch (const std::exception& e) {
            log()->warn("deep verify {} failed: {}", p, e.what());
        }
    }
    log()->info("scheduled deep verify done");
}

}  // namespace

// Reads the job settings, with the given defaults for unset variables; the fallback fetch interval
// and the page size come from the shared configuration. For example, TRANSCRIPT_INTERVAL_SECONDS
// set to 0 throws ConfigError, and no settings are returned.
JobSettings JobSettings::from_environment() {
    JobSettings s;
    // An interval of 0 or less would make a job run without pause: refused like a malformed number.
    auto interval = [](const char* name, long long def) {
        long long v = shell::env_int(name, def);
        if (v <= 0)
            throw ConfigError(std::string("invalid value for ") + name + ": " + std::to_string(v) +
                              " is not a positive number of seconds");
        return v;
    };
    s.worker_tick_interval = interval("WORKER_TICK_INTERVAL_SECONDS", 30);
    s.transcript_interval = interval("TRANSCRIPT_INTERVAL_SECONDS", 300);
    s.transcript_batch = shell::env_int("TRANSCRIPT_BATCH_SIZE", 5);
    s.cloud_push_interval = interval("CLOUD_PUSH_INTERVAL_SECONDS", 120);
    s.cloud_push_batch = shell::env_int("CLOUD_PUSH_BATCH_SIZE", 50);
    s.sub_sync_interval = interval("SUB_SYNC_INTERVAL_SECONDS", 900);
    s.deep_verify_interval = interval("DEEP_VERIFY_INTERVAL_SECONDS", 7200);
    s.fetch_interval_fallback = shell::config().FETCH_INTERVAL_SECONDS;
    s.fetch_page_size = shell::config().FETCH_PAGE_SIZE;
    return s;
}

// Binds each call to its real module. The job bodies use only these members, so a caller of the
// longer start() can put its own functions in their place.
JobCalls JobCalls::defaults() {
    JobCalls c;
    c.within_active_hours = [](Clock::time_point t) { return shell::settings::is_within_active_hours(t); };
    c.cloud_configured = [] { return shell::settings::cloud_configured(); };
    c.plan_fetch_interval = call_plan_fetch_interval;
    c.fetch_all_accounts = [](int limit) { return fetching::fetch_all_accounts(limit); };
    c.process_pending = call_process_pending;
    c.drain_queued_asr = call_drain_queued_asr;
    c.push_pending_to_cloud = call_push_pending_to_cloud;
    c.reconcile_from_saas = call_reconcile_from_saas;
    c.last_read_pull_at = stored_last_read_pull_at;
    c.pull_read_status = call_pull_read_status;
    c.quit_idle_browsers = [] { return browser::quit_idle_browsers(); };
    c.heartbeat = call_heartbeat;
    c.run_worker_tick = call_run_tick;
    c.needs_login_platforms = call_needs_login_platforms;
    c.has_profile = [](const std::string& p) { return browser::profile_has_content(browser::profile_dir(p)); };
    c.deep_verify_login = call_deep_verify_login;
    c.set_deep_result = call_set_deep_result;
    c.mark_login_expired = call_mark_login_expired;
    c.clear_failure_flag = call_clear_failure_flag;
    return c;
}

// Returns the running scheduler without reading the environment again. The inner block must end
// before the other overload is called, because that one locks the same mutex and std::mutex cannot
// be locked twice by one thread.
std::shared_ptr<Scheduler> start() {
    {
        auto& st = jobs();
        std::lock_guard lk(st.mu);
        if (st.scheduler && st.scheduler->running()) return st.scheduler;
    }
    return start(std::make_shared<SystemClock>(), JobSettings::from_environment(), JobCalls::defaults());
}

// Tests for a running scheduler again under the lock, so of two threads starting at once the
// second gets the first one's scheduler and its own arguments go unused. The lock is held to the
// end, which keeps a half-built scheduler out of sight.
std::shared_ptr<Scheduler> start(std::shared_ptr<Clock> clock, const JobSettings& settings, JobCalls calls) {
    auto& st = jobs();
    std::lock_guard lk(st.mu);
    if (st.scheduler && st.scheduler->running()) return st.scheduler;

    auto ctx = std::make_shared<Context>();
    ctx->settings = settings;
    ctx->calls = std::move(calls);
    ctx->clock = clock;
    long long fetch_interval = plan_interval(*ctx);

    auto sched = std::make_shared<Scheduler>(clock);
    // Set before the scheduler starts, as a job that runs early would otherwise find an empty
    // pointer and skip its plan check.
    ctx->scheduler = sched;
    using std::chrono::seconds;
    // Each job keeps the context alive, so a run still going after shutdown has what it needs.
    auto add = [&](const char* id, long long interval, void (*body)(const Context&),
                   std::optional<seconds> first = std::nullopt) {
        sched->add_interval_job(id, seconds(interval), [ctx, body] { body(*ctx); }, first);
    };
    add(JOB_FETCH_ALL, fetch_interval, job_fetch_all);
    add(JOB_TRANSCRIPT_DRAIN, settings.transcript_interval, job_transcript_drain);
    add(JOB_CLOUD_PUSH, settings.cloud_push_interval, job_cloud_push);
    add(JOB_SUBSCRIPTION_SYNC, settings.sub_sync_interval, job_subscription_sync);
    add(JOB_BROWSER_POOL_IDLE_QUIT, 300, job_browser_pool_idle_quit);
    add(JOB_CLOUD_HEARTBEAT, 60, job_cloud_heartbeat, seconds(3));
    add(JOB_WORKER_TICK, settings.worker_tick_interval, job_worker_tick);
    add(JOB_DEEP_VERIFY, settings.deep_verify_interval, job_deep_verify, seconds(20));
    sched->start();
    // Stored only after start() has returned: if registering or starting throws, the state keeps
    // what it held before.
    st.scheduler = sched;
    st.context = ctx;

    // The source of the fetch interval is told by comparison alone, so a plan value equal to the
    // fallback is logged as "config default".
    log()->info(
        "scheduler started: worker tick every {}s (pull mode), local fetch fallback every {}s (page={}, {}), "
        "transcript every {}s (batch={}), cloud push every {}s (batch={}), subscription sync every {}s",
        settings.worker_tick_interval, fetch_interval, settings.fetch_page_size,
        fetch_interval != settings.fetch_interval_fallback ? "dynamic from plan" : "config default",
        settings.transcript_interval, settings.transcript_batch, settings.cloud_push_interval,
        settings.cloud_push_batch, settings.sub_sync_interval);
    return sched;
}

// Takes the pointer out under the lock but stops the scheduler after releasing it, so a job or
// another thread that needs the mutex is not blocked meanwhile. A second call finds no pointer and
// does nothing.
void shutdown() {
    std::shared_ptr<Scheduler> sched;
    {
        auto& st = jobs();
        std::lock_guard lk(st.mu);
        sched = std::move(st.scheduler);
        st.scheduler.reset();
        st.context.reset();
    }
    if (sched) sched->shutdown();
}

// Hands out the stored pointer without asking whether it still runs; null before the first start
// and after shutdown().
std::shared_ptr<Scheduler> running_scheduler() {
    auto& st = jobs();
    std::lock_guard lk(st.mu);
    return st.scheduler;
}

// Copies the context under the lock and checks the plan outside it, so a slow plan probe does not
// hold up start or shutdown. The copy keeps the context alive if shutdown() drops it meanwhile.
void check_plan_interval() {
    ContextPtr ctx;
    {
        auto& st = jobs();
        std::lock_guard lk(st.mu);
        ctx = st.context;
    }
    if (ctx) plan_check(*ctx);
}

}  // namespace tarnwicket::scheduling
