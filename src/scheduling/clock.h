#pragma once
// The scheduler's notion of time. Job times are kept in UTC (system_clock). The timing thread never
// sleeps on its own: it asks the clock to wait, so a test can hand in a clock it moves by hand and see
// exactly which runs fall due.
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tarnwicket::scheduling {

class Clock {
public:
    using time_point = std::chrono::system_clock::time_point;
    using duration = std::chrono::system_clock::duration;

    virtual ~Clock() = default;
    virtual time_point now() = 0;
    // Blocks until `deadline` has come or wake() was called since the previous wait returned.
    // time_point::max() waits for wake() alone.
    virtual void wait_until(time_point deadline) = 0;
    virtual void wake() = 0;
};

// Wall-clock time. A wait whose deadline passes while the machine sleeps ends on resume.
class SystemClock : public Clock {
public:
    time_point now() override;
    void wait_until(time_point deadline) override;
    void wake() override;

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool woken_ = false;
};

// A clock that moves only when told to. advance() returns once the waiting thread has handled every
// deadline up to the new time and waits again, so the effect of moving the clock is settled on return.
class ManualClock : public Clock {
public:
    explicit ManualClock(time_point start);
    time_point now() override;
    void wait_until(time_point deadline) override;
    void wake() override;

    // Moves time forward by `d` (or to `t`) and waits (up to `settle_limit` of real time) until the
    // waiter is parked on a deadline later than the new time. False when it did not settle in time.
    bool advance(duration d, std::chrono::milliseconds settle_limit = std::chrono::seconds(5));
    bool set(time_point t, std::chrono::milliseconds settle_limit = std::chrono::seconds(5));
    // Waits until some thread is parked in wait_until (the scheduler's timing thread has started).
    bool wait_for_waiter(std::chrono::milliseconds limit = std::chrono::seconds(5));

private:
    bool settle(std::unique_lock<std::mutex>& lk, std::chrono::milliseconds limit);

    std::mutex mu_;
    std::condition_variable cv_;
    time_point now_;
    bool woken_ = false;
    bool parked_ = false;
    time_point parked_deadline_{};
};

}  // namespace tarnwicket::scheduling
