#pragma once
// The cloud link's own clock: health stamps, the push back-off, the instant-push throttle, the
// caches and the fetch worker's pacing all read it, so a test can move time instead of waiting.
#include <chrono>
#include <functional>

namespace tarnwicket::cloud {

// Unix seconds (with fractions).
double now_seconds();
// Whole Unix seconds.
long long now_unix();
// Sleeps for `seconds` (a replaced clock gets a replaced sleep too, which usually just advances it).
void sleep_seconds(double seconds);

// Replaces the clock and the sleep; empty functions restore the real ones.
void set_clock_for_tests(std::function<double()> now, std::function<void(double)> sleep = {});

}  // namespace tarnwicket::cloud
