#pragma once
// The client's periodic work: eight interval jobs on one scheduler, started by the server's start-up
// hook and stopped by its shutdown hook. Local mode (no cloud token) fetches every enabled account on
// the `fetch_all` timer; pull mode leaves fetching to the cloud's tasks, run by `worker_tick`.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "scheduling/scheduler.h"

namespace tarnwicket::scheduling {

// Intervals (seconds) and batch sizes, read from the environment once per start.
struct JobSettings {
    long long worker_tick_interval = 30;
    long long transcript_interval = 300;
    long long transcript_batch = 5;
    long long cloud_push_interval = 120;
    long long cloud_push_batch = 50;
    long long sub_sync_interval = 900;
    long long deep_verify_interval = 7200;
    long long fetch_interval_fallback = 1800;  // FETCH_INTERVAL_SECONDS
    long long fetch_page_size = 10;            // FETCH_PAGE_SIZE

    // Throws ConfigError for a malformed whole number.
    static JobSettings from_environment();
};

// Everything the job bodies call in other modules, so that each call has one place and a test can
// watch or replace it. defaults() wires the real operations.
struct JobCalls {
    std::function<bool(Clock::time_point)> within_active_hours;
    std::function<bool()> cloud_configured;
    std::function<long long()> plan_fetch_interval;  // seconds
    std::function<std::map<int64_t, int64_t>(int)> fetch_all_accounts;
    std::function<nlohmann::json(int)> process_pending;
    std::function<nlohmann::json(int)> drain_queued_asr;
    std::function<nlohmann::json(int)> push_pending_to_cloud;
    std::function<nlohmann::json()> reconcile_from_saas;
    std::function<long long()> last_read_pull_at;  // sync.last_read_pull_at, 0 when absent
    std::function<nlohmann::json(long long)> pull_read_status;
    std::function<int()> quit_idle_browsers;
    std::function<void()> heartbeat;
    std::function<nlohmann::json()> run_worker_tick;
    std::function<std::vector<std::string>()> needs_login_platforms;
    std::function<bool(const std::string&)> has_profile;  // profile directory exists and is not empty
    std::function<std::pair<std::string, std::string>(const std::string&)> deep_verify_login;
    std::function<void(const std::string&, const std::string&)> set_deep_result;
    std::function<void(const std::string&, const std::string&)> mark_login_expired;
    std::function<void(const std::string&)> clear_failure_flag;

    static JobCalls defaults();
};

inline constexpr const char* JOB_FETCH_ALL = "fetch_all";
inline constexpr const char* JOB_TRANSCRIPT_DRAIN = "transcript_drain";
inline constexpr const char* JOB_CLOUD_PUSH = "cloud_push";
inline constexpr const char* JOB_SUBSCRIPTION_SYNC = "subscription_sync";
inline constexpr const char* JOB_BROWSER_POOL_IDLE_QUIT = "browser_pool_idle_quit";
inline constexpr const char* JOB_CLOUD_HEARTBEAT = "cloud_heartbeat";
inline constexpr const char* JOB_WORKER_TICK = "worker_tick";
inline constexpr const char* JOB_DEEP_VERIFY = "deep_verify";

// The running scheduler of one server and what its jobs were started with. The assembly's core owns
// one and binds it to the threads that work for its server (util/context.h); start(), shutdown(),
// running_scheduler() and check_plan_interval() work on the one bound to the calling thread, else on
// the process's own. The jobs' threads carry the bindings of the thread that started the scheduler.
// Destroying it stops its scheduler.
class JobsState {
public:
    JobsState();
    ~JobsState();
    JobsState(const JobsState&) = delete;
    JobsState& operator=(const JobsState&) = delete;
    struct Data;
    Data& data() { return *data_; }

private:
    std::unique_ptr<Data> data_;
};
JobsState& current_jobs_state();

// Builds, fills and starts the scheduler; when one is running already, returns it and does nothing
// else. Throws ConfigError for a malformed interval variable.
std::shared_ptr<Scheduler> start();
// The same with an injected clock, settings and calls (tests).
std::shared_ptr<Scheduler> start(std::shared_ptr<Clock> clock, const JobSettings& settings, JobCalls calls);
// Stops the running scheduler without waiting for jobs in progress and forgets it. Nothing when none runs.
void shutdown();
// The running scheduler, or null.
std::shared_ptr<Scheduler> running_scheduler();

// Reschedules `fetch_all` when the plan interval differs from its current one by more than 30 s.
// Run after each subscription sync; public for tests.
void check_plan_interval();

}  // namespace tarnwicket::scheduling
