/*
 * Runs jobs at fixed intervals: a timer thread finds what is due and queues it, and worker threads
 * take it from the queue and run it. Both sides work on one State under its mutex, while the jobs
 * themselves run with the mutex released. start() sets the first run time of the jobs added so far
 * and launches the timer; dispatch() creates workers as the queue needs them. Adding, rescheduling
 * and shutting down change State under the lock, then wake the clock so that the timer looks
 * again. Once shut down, a scheduler cannot be started again.
 */
#include "scheduling/scheduler.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "shell/logging.h"
#include "util/context.h"

namespace tarnwicket::scheduling {

namespace {

shell::Logger log() {
    static auto l = shell::get_logger("app.scheduler");
    return l;
}

// interval, next_run and running change only under State::mu; id and fn stay fixed once the job is
// listed, so a worker reads them without the lock.
struct JobEntry {
    std::string id;
    Clock::duration interval;
    std::optional<Clock::duration> first_delay;
    Clock::time_point next_run{};
    std::function<void()> fn;
    bool running = false;  // queued or in progress
};

double seconds_of(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

// Threads hold this by shared_ptr and never touch the Scheduler itself, because detached workers
// can outlive it.
struct Scheduler::State {
    mutable std::mutex mu;
    // Serves two kinds of waiter: workers waiting for a run and wait_idle() callers. Hence
    // notify_all, since notify_one could wake the wrong kind and leave a queued run lying.
    mutable std::condition_variable cv;
    std::shared_ptr<Clock> clock;
    size_t max_workers = MAX_JOB_THREADS;
    std::vector<std::shared_ptr<JobEntry>> jobs;
    std::deque<std::shared_ptr<JobEntry>> queue;
    size_t workers = 0;
    size_t idle_workers = 0;
    size_t in_flight = 0;
    bool started = false;
    bool stopping = false;
    std::thread timer;

    std::shared_ptr<JobEntry> find(const std::string& id) const {
        for (const auto& j : jobs)
            if (j->id == id) return j;
        return nullptr;
    }
};

namespace {

using StatePtr = std::shared_ptr<Scheduler::State>;

void worker_loop(StatePtr st) {
    pthread_setname_np(pthread_self(), "sched-job");
    std::unique_lock lk(st->mu);
    for (;;) {
        ++st->idle_workers;
        st->cv.wait(lk, [&] { return st->stopping || !st->queue.empty(); });
        --st->idle_workers;
        // Leaves with the lock still held, which the worker count below relies on.
        if (st->stopping) break;
        auto job = st->queue.front();
        st->queue.pop_front();
        // A job may take long or call back into the scheduler, and the mutex is not recursive.
        lk.unlock();
        try {
            // An exception leaving the thread function would end the whole process, so it is
            // logged here and the job stays on its schedule.
            job->fn();
        } catch (const std::exception& e) {
            log()->error("Job \"{}\" raised an exception: {}", job->id, e.what());
        } catch (...) {
            log()->error("Job \"{}\" raised an exception of unknown kind", job->id);
        }
        lk.lock();
        job->running = false;
        --st->in_flight;
        st->cv.notify_all();
    }
    --st->workers;
    st->cv.notify_all();
}

// Called with the state lock held.
void dispatch(const StatePtr& st, const std::shared_ptr<JobEntry>& job) {
    job->running = true;
    ++st->in_flight;
    st->queue.push_back(job);
    // Idle workers still count as idle until they wake, so the queue length is compared with them:
    // with 2 idle, a third queued run starts a new thread. At max_workers the run waits in the
    // queue.
    if (st->queue.size() > st->idle_workers && st->workers < st->max_workers) {
        ++st->workers;
        // The timer thread calls this, so a worker takes over the context that the timer got from
        // start().
        std::thread(util::carry_context(worker_loop), st).detach();
    }
    st->cv.notify_all();
}

void timer_loop(StatePtr st) {
    pthread_setname_np(pthread_self(), "sched-timer");
    for (;;) {
        auto next = Clock::time_point::max();
        {
            std::lock_guard lk(st->mu);
            if (st->stopping) return;
            auto now = st->clock->now();
            for (const auto& job : st->jobs) {
                if (job->next_run <= now) {
                    auto late = now - job->next_run;
                    // A run exactly 5 s late still starts; only beyond that is it dropped.
                    if (late > MISFIRE_GRACE) {
                        log()->warn("Run time of job \"{}\" was missed by {:.0f}s", job->id, seconds_of(late));
                    } else if (job->running) {
                        log()->warn("Execution of job \"{}\" skipped: maximum number of running instances reached (1)",
                                    job->id);
                    } else {
                        dispatch(st, job);
                    }
                    // The next regular time strictly after now; runs in between are not made up.
                    auto steps = late / job->interval + 1;
                    // Whole-number division: with a 30 s interval and 65 s late, 65 / 30 + 1 = 3
                    // steps, so next_run moves 90 s on, to 25 s from now.
                    job->next_run += job->interval * steps;
                }
                next = std::min(next, job->next_run);
            }
        }
        // Waits without the lock, so jobs can be added, finished or rescheduled meanwhile. With no
        // jobs, next is still time_point::max().
        st->clock->wait_until(next);
    }
}

}  // namespace

Scheduler::Scheduler(std::shared_ptr<Clock> clock, size_t max_workers)
    : clock_(std::move(clock)), state_(std::make_shared<State>()) {
    if (!clock_) throw std::invalid_argument("scheduler needs a clock");
    state_->clock = clock_;
    // With a limit of 0, dispatch() would never create a worker and runs would stay queued.
    state_->max_workers = std::max<size_t>(1, max_workers);
}

Scheduler::~Scheduler() { shutdown(); }

void Scheduler::add_interval_job(const std::string& id, std::chrono::seconds interval, std::function<void()> fn,
                                 std::optional<std::chrono::seconds> first_delay) {
    if (interval.count() <= 0) throw std::invalid_argument("job " + id + ": interval must be positive");
    if (first_delay && first_delay->count() < 0) throw std::invalid_argument("job " + id + ": negative delay");
    {
        std::lock_guard lk(state_->mu);
        if (state_->find(id)) throw std::invalid_argument("job id already in use: " + id);
        auto job = std::make_shared<JobEntry>();
        job->id = id;
        job->interval = interval;
        if (first_delay) job->first_delay = *first_delay;
        job->fn = std::move(fn);
        // Before start() the time is left unset, as start() fills it in for every listed job.
        if (state_->started) job->next_run = clock_->now() + job->first_delay.value_or(job->interval);
        state_->jobs.push_back(std::move(job));
    }
    // The timer may be sleeping towards a later time than this job's first run.
    clock_->wake();
}

void Scheduler::start() {
    {
        std::lock_guard lk(state_->mu);
        if (state_->started) throw std::logic_error("scheduler already started");
        state_->started = true;
        auto now = clock_->now();
        for (auto& job : state_->jobs) job->next_run = now + job->first_delay.value_or(job->interval);
        // The new thread blocks on the mutex until start() returns, so it sees the run times just
        // set.
        state_->timer = std::thread(util::carry_context(timer_loop), state_);
    }
}

void Scheduler::shutdown() {
    std::thread timer;
    {
        std::lock_guard lk(state_->mu);
        // A second call does nothing, and neither does a call before start(), which leaves the
        // scheduler startable.
        if (!state_->started || state_->stopping) return;
        state_->stopping = true;
        for (auto& job : state_->queue) job->running = false;
        // Dropped runs never reach a worker's decrement; without this wait_idle() would not see
        // zero.
        state_->in_flight -= state_->queue.size();
        state_->queue.clear();
        // Moved out so that the join happens after the lock is released: the timer needs the mutex
        // to notice stopping, and joining under it would deadlock.
        timer = std::move(state_->timer);
        state_->cv.notify_all();
    }
    clock_->wake();
    if (timer.joinable()) {
        // A thread cannot join itself.
        if (timer.get_id() == std::this_thread::get_id())
            timer.detach();
        else
            timer.join();
    }
}

bool Scheduler::running() const {
    std::lock_guard lk(state_->mu);
    return state_->started && !state_->stopping;
}

bool Scheduler::reschedule(const std::string& id, std::chrono::seconds interval) {
    if (interval.count() <= 0) throw std::invalid_argument("job " + id + ": interval must be positive");
    {
        std::lock_guard lk(state_->mu);
        auto job = state_->find(id);
        if (!job) return false;
        job->interval = interval;
        // Counts from now, not from the old next run; a run in progress is left alone.
        job->next_run = clock_->now() + job->interval;
    }
    clock_->wake();
    return true;
}

std::vector<std::string> Scheduler::job_ids() const {
    std::lock_guard lk(state_->mu);
    std::vector<std::string> ids;
    for (const auto& j : state_->jobs) ids.push_back(j->id);
    return ids;
}

std::optional<std::chrono::seconds> Scheduler::job_interval(const std::string& id) const {
    std::lock_guard lk(state_->mu);
    auto job = state_->find(id);
    if (!job) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::seconds>(job->interval);
}

std::optional<Scheduler::time_point> Scheduler::next_run_time(const std::string& id) const {
    std::lock_guard lk(state_->mu);
    auto job = state_->find(id);
    // Before start() next_run holds no real time.
    if (!job || !state_->started) return std::nullopt;
    return job->next_run;
}

bool Scheduler::wait_idle(std::chrono::milliseconds limit) const {
    std::unique_lock lk(state_->mu);
    return state_->cv.wait_for(lk, limit, [&] { return state_->in_flight == 0; });
}

size_t Scheduler::worker_count() const {
    std::lock_guard lk(state_->mu);
    return state_->workers;
}

}  // namespace tarnwicket::scheduling
