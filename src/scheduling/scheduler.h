#pragma once
// Our own interval scheduler: one timing thread decides what is due, a pool of at most `max_workers`
// job threads runs it. Each job has at most one run in progress; a run that falls due while the
// previous one still runs is skipped. A run found more than MISFIRE_GRACE late (the machine slept, the
// process was stopped) is not made up: the job goes on at its next regular time.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "scheduling/clock.h"

namespace tarnwicket::scheduling {

inline constexpr std::chrono::seconds MISFIRE_GRACE{5};
inline constexpr size_t MAX_JOB_THREADS = 10;

class Scheduler {
public:
    using time_point = Clock::time_point;

    explicit Scheduler(std::shared_ptr<Clock> clock = std::make_shared<SystemClock>(),
                       size_t max_workers = MAX_JOB_THREADS);
    // Stops like shutdown(): running jobs are not waited for.
    ~Scheduler();
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    // An interval job. Its first run comes `first_delay` after start() (one interval when not given);
    // added after start(), the delay counts from the moment of adding. Ids are unique.
    void add_interval_job(const std::string& id, std::chrono::seconds interval, std::function<void()> fn,
                          std::optional<std::chrono::seconds> first_delay = std::nullopt);
    void start();
    // Stops the timing thread and drops runs not yet begun; runs in progress finish on their own threads.
    void shutdown();
    bool running() const;

    // A new interval for one job; its next run comes one new interval from now. False for an unknown id.
    bool reschedule(const std::string& id, std::chrono::seconds interval);

    std::vector<std::string> job_ids() const;  // in the order added
    std::optional<std::chrono::seconds> job_interval(const std::string& id) const;
    std::optional<time_point> next_run_time(const std::string& id) const;
    Clock& clock() { return *clock_; }

    // Waits until no run is queued or in progress (tests). False when `limit` passed first.
    bool wait_idle(std::chrono::milliseconds limit) const;
    // How many job threads exist right now (busy or idle).
    size_t worker_count() const;

    struct State;

private:
    std::shared_ptr<Clock> clock_;
    std::shared_ptr<State> state_;
};

}  // namespace tarnwicket::scheduling
