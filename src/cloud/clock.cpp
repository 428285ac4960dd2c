/*
 * Reads time and sleeps through the current link state's clock, falling back to the system clock
 * and a real thread sleep where that clock has no function set.
 */
#include "cloud/clock.h"

#include <thread>

#include "cloud/link_state.h"

namespace tarnwicket::cloud {

double now_seconds() {
    auto c = current_link_state().clock();
    if (c->now) return c->now();
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

long long now_unix() { return static_cast<long long>(now_seconds()); }

void sleep_seconds(double seconds) {
    // Zero or negative waits return before a replaced sleep is called.
    if (seconds <= 0) return;
    auto c = current_link_state().clock();
    if (c->sleep) return c->sleep(seconds);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

}  // namespace tarnwicket::cloud
