// The interval scheduler itself, driven by a clock the test moves by hand.
#include "scheduling/scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>

namespace tarnwicket::scheduling {
namespace {

using namespace std::chrono_literals;
using std::chrono::seconds;

// Expected times in the tests are offsets from this instant, 08:00 on 1 March 2024, so no result
// depends on the real date.
const Clock::time_point T0 = std::chrono::sys_days{std::chrono::year{2024} / 3 / 1} + 8h;

// Lets a job block until the test opens the gate.
class Gate {
public:
    // The predicate makes the order of wait() and open() irrelevant: a job that arrives after the
    // gate was opened passes straight through.
    void wait() {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return open_; });
    }
    void open() {
        {
            std::lock_guard lk(mu_);
            open_ = true;
        }
        // Several jobs can block on one gate, so all of them are woken.
        cv_.notify_all();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool open_ = false;
};

// The clock is declared first because the scheduler is built from it; members are destroyed in
// reverse order, so the scheduler is released first.
struct SchedulerTest : ::testing::Test {
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(T0);
    std::unique_ptr<Scheduler> sched = std::make_unique<Scheduler>(clock);

    // Tests add their jobs before calling this. Returning once someone waits on the clock means
    // the first advance() has a waiter to wake.
    void start() {
        sched->start();
        ASSERT_TRUE(clock->wait_for_waiter());
    }
    // Moves the clock in one-second steps, the way wall time passes.
    void pass(seconds s) {
        // Each second's runs finish before the next second comes, as they would for short jobs.
        for (seconds i{0}; i < s; ++i) {
            // A failed ASSERT here leaves pass() but not the calling test, which goes on to its
            // own checks.
            ASSERT_TRUE(clock->advance(1s));
            ASSERT_TRUE(sched->wait_idle(5s));
        }
    }
};

TEST_F(SchedulerTest, FirstRunComesOneIntervalOrTheFixedDelayAfterStart) {
    std::atomic<int> by_interval{0}, by_delay{0};
    sched->add_interval_job("interval", 10s, [&] { ++by_interval; });
    // The fourth argument replaces the first wait only: runs come at 3 and then 3 + 60 = 63.
    sched->add_interval_job("delayed", 60s, [&] { ++by_delay; }, 3s);
    start();
    EXPECT_EQ(sched->next_run_time("interval"), T0 + 10s);
    EXPECT_EQ(sched->next_run_time("delayed"), T0 + 3s);

    pass(2s);
    EXPECT_EQ(by_delay, 0);
    pass(1s);  // t = 3
    EXPECT_EQ(by_delay, 1);
    pass(6s);  // t = 9
    EXPECT_EQ(by_interval, 0);
    pass(1s);  // t = 10
    EXPECT_EQ(by_interval, 1);
    pass(10s);  // t = 20
    EXPECT_EQ(by_interval, 2);
    EXPECT_EQ(by_delay, 1);
    pass(43s);  // t = 63: 3 + 60
    EXPECT_EQ(by_delay, 2);
}

// The clock moves from 10 to 35 while the first run is held, and the two runs missed in that time
// must leave no backlog.
TEST_F(SchedulerTest, ARunThatFallsDueWhileThePreviousRunsIsSkipped) {
    Gate gate;
    std::atomic<int> started{0}, concurrent{0}, most{0};
    sched->add_interval_job("slow", 10s, [&] {
        int now = ++concurrent;
        most = std::max(most.load(), now);
        // Only the first run blocks; the second must end by itself or the final pass() could not
        // see the scheduler idle.
        if (++started == 1) gate.wait();
        --concurrent;
    });
    start();
    // The clock is advanced directly because pass() waits for idle after each second, which a
    // blocked job prevents.
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(clock->advance(1s));  // t = 10: first run starts and blocks
    while (started == 0) std::this_thread::sleep_for(1ms);
    for (int i = 0; i < 25; ++i) ASSERT_TRUE(clock->advance(1s));  // t = 35: the runs due at 20 and 30 fall due
    EXPECT_EQ(started, 1);
    gate.open();
    ASSERT_TRUE(sched->wait_idle(5s));
    EXPECT_EQ(started, 1) << "skipped runs must not be made up once the first run ends";
    pass(5s);  // t = 40: the next regular time
    EXPECT_EQ(started, 2);
    EXPECT_EQ(most, 1);
}

TEST_F(SchedulerTest, RunsMissedWhileTheMachineSleptAreNotMadeUp) {
    std::atomic<int> runs{0};
    sched->add_interval_job("tick", 10s, [&] { ++runs; });
    start();
    pass(10s);
    EXPECT_EQ(runs, 1);
    // The machine sleeps for 95 s: wall time jumps at once.
    ASSERT_TRUE(clock->advance(95s));
    ASSERT_TRUE(sched->wait_idle(5s));
    EXPECT_EQ(runs, 1);
    // The clock stands at 105 after the jump. The times 20 to 100 are dropped and the next run
    // stays on the original ten-second grid, at 110 and not 115.
    EXPECT_EQ(sched->next_run_time("tick"), T0 + 110s);
    pass(5s);  // t = 110
    EXPECT_EQ(runs, 2);
}

TEST_F(SchedulerTest, RescheduleSetsTheNewIntervalFromNow) {
    std::atomic<int> runs{0};
    sched->add_interval_job("job", 100s, [&] { ++runs; });
    start();
    pass(50s);
    // At t = 50 the old due time of 100 is dropped and the new one is 50 + 30 = 80.
    ASSERT_TRUE(sched->reschedule("job", 30s));
    EXPECT_FALSE(sched->reschedule("nope", 30s));
    EXPECT_EQ(sched->job_interval("job"), 30s);
    pass(29s);  // t = 79
    EXPECT_EQ(runs, 0);
    pass(1s);  // t = 80
    EXPECT_EQ(runs, 1);
    pass(30s);  // t = 110
    EXPECT_EQ(runs, 2);
}

// Twelve jobs fall due together at t = 10. Ten block on the gate and two wait for a free thread.
TEST_F(SchedulerTest, AtMostTenJobThreadsAndTheRestWaitTheirTurn) {
    Gate gate;
    std::atomic<int> concurrent{0}, most{0}, done{0};
    for (int i = 0; i < 12; ++i)
        sched->add_interval_job("job" + std::to_string(i), 10s, [&] {
            int now = ++concurrent;
            most = std::max(most.load(), now);
            gate.wait();
            --concurrent;
            ++done;
        });
    start();
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(clock->advance(1s));
    // The time limit turns a pool that starts too few jobs into a failed check instead of an
    // endless loop.
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (concurrent < 10 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    // An eleventh job, if the pool allowed one, gets time to start before the count is taken.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(concurrent, 10);
    EXPECT_LE(sched->worker_count(), 10u);
    gate.open();
    ASSERT_TRUE(sched->wait_idle(5s));
    // The gate stays open, so the two queued jobs run through it. The clock has not moved past 10,
    // so each job ran once.
    EXPECT_EQ(done, 12);
    EXPECT_EQ(most, 10);
}

TEST_F(SchedulerTest, AJobThatThrowsKeepsItsLaterRuns) {
    std::atomic<int> runs{0};
    sched->add_interval_job("bad", 5s, [&] {
        ++runs;
        throw std::runtime_error("boom");
    });
    start();
    // Runs fall due at 5, 10 and 15, each after the first following one that threw.
    pass(15s);
    EXPECT_EQ(runs, 3);
}

TEST_F(SchedulerTest, ShutdownDoesNotWaitForARunningJob) {
    Gate gate;
    std::atomic<bool> finished{false};
    std::atomic<int> runs{0};
    sched->add_interval_job("long", 5s, [&] {
        ++runs;
        gate.wait();
        finished = true;
    });
    start();
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(clock->advance(1s));
    while (runs == 0) std::this_thread::sleep_for(1ms);

    // Shutdown runs on its own thread so that the test can limit how long it waits for it.
    auto stopped = std::async(std::launch::async, [&] { sched->shutdown(); });
    ASSERT_EQ(stopped.wait_for(2s), std::future_status::ready) << "shutdown waited for the running job";
    EXPECT_FALSE(sched->running());
    EXPECT_FALSE(finished);
    sched.reset();  // the scheduler object may go while the job still runs
    gate.open();
    // The job holds references to this test's locals, so the test has to see it finish before it
    // returns.
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!finished && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(finished);
    // Nothing runs after shutdown, however far the clock moves.
    clock->advance(60s, 50ms);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(runs, 1);
}

TEST(SystemClockTest, WakeEndsAWaitEarly) {
    SystemClock c;
    auto t0 = std::chrono::steady_clock::now();
    std::thread waker([&] {
        std::this_thread::sleep_for(20ms);
        c.wake();
    });
    // This time point is never reached in practice, so the wait has to be ended by wake().
    c.wait_until(Clock::time_point::max());
    waker.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

}  // namespace
}  // namespace tarnwicket::scheduling
