/*
 * Two clocks whose waits end on a deadline or on a wake, one following system time and one
 * following a value moved by hand. Both keep the wake as a flag under the mutex, so a wake sent
 * while no thread waits still ends the next wait at once. The wait that returns clears the flag,
 * so several wakes before it count as one.
 */
#include "scheduling/clock.h"

namespace tarnwicket::scheduling {

Clock::time_point SystemClock::now() { return std::chrono::system_clock::now(); }

void SystemClock::wait_until(time_point deadline) {
    std::unique_lock lk(mu_);
    // A far deadline is waited for in one-hour steps: the conversion of time_point::max() would overflow,
    // and the caller re-reads the time after every return anyway.
    auto limit = std::chrono::system_clock::now() + std::chrono::hours(1);
    if (deadline > limit) deadline = limit;
    cv_.wait_until(lk, deadline, [&] { return woken_; });
    woken_ = false;
}

void SystemClock::wake() {
    {
        std::lock_guard lk(mu_);
        woken_ = true;
    }
    cv_.notify_all();
}

ManualClock::ManualClock(time_point start) : now_(start) {}

Clock::time_point ManualClock::now() {
    std::lock_guard lk(mu_);
    return now_;
}

void ManualClock::wait_until(time_point deadline) {
    std::unique_lock lk(mu_);
    parked_ = true;
    parked_deadline_ = deadline;
    cv_.notify_all();
    cv_.wait(lk, [&] { return woken_ || now_ >= deadline; });
    woken_ = false;
    parked_ = false;
    cv_.notify_all();
}

void ManualClock::wake() {
    {
        std::lock_guard lk(mu_);
        woken_ = true;
    }
    cv_.notify_all();
}

// Being parked is not enough: just after a move the waiter may not have noticed it yet. Parked
// until 10:00 with the time set to 10:05, it fails the last test until it parks again on a later
// deadline.
bool ManualClock::settle(std::unique_lock<std::mutex>& lk, std::chrono::milliseconds limit) {
    cv_.notify_all();
    return cv_.wait_for(lk, limit, [&] { return parked_ && !woken_ && parked_deadline_ > now_; });
}

bool ManualClock::advance(duration d, std::chrono::milliseconds settle_limit) {
    std::unique_lock lk(mu_);
    now_ += d;
    return settle(lk, settle_limit);
}

bool ManualClock::set(time_point t, std::chrono::milliseconds settle_limit) {
    std::unique_lock lk(mu_);
    now_ = t;
    return settle(lk, settle_limit);
}

bool ManualClock::wait_for_waiter(std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return parked_; });
}

}  // namespace tarnwicket::scheduling
