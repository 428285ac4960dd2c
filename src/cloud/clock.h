#pragma once
// The cloud link's own clock: health stamps, the push back-off, the instant-push throttle, the
// caches and the fetch worker's pacing all read it, so a test can move time instead of waiting. It is
// the clock of the link state bound to the thread (`LinkState::set_clock` replaces it).
#include <chrono>
#include <functional>

namespace tarnwicket::cloud {

// Unix seconds (with fractions).
double now_seconds();
// Whole Unix seconds.
long long now_unix();
// Sleeps for `seconds` (a replaced clock gets a replaced sleep too, which usually just advances it).
void sleep_seconds(double seconds);

}  // namespace tarnwicket::cloud
