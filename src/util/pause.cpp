/*
 * Multiplies waits by a factor from the environment, which pause_for and scaled_wait both get
 * through pause_scale.
 */
#include "util/pause.h"
#include "util/ignored.h"

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace tarnwicket::util {

double pause_scale() {
    const char* v = std::getenv("TARNWICKET_PAUSE_SCALE");
    if (!v || !*v) return 1.0;
    try {
        size_t used = 0;
        // stod throws for text without a number and for values out of range; both end as 1.0.
        double d = std::stod(v, &used);
        if (used == 0 || d < 0) return 1.0;
        return d;
    } catch (...) {
        util::note_ignored_error("util/pause: reading TARNWICKET_PAUSE_SCALE");
        return 1.0;
    }
}

double scaled_wait(double seconds) { return seconds * pause_scale(); }

void pause_for(double seconds) {
    // 2 seconds at scale 0.25 sleep for 0.5.
    double s = seconds * pause_scale();
    if (s <= 0) return;
    std::this_thread::sleep_for(std::chrono::duration<double>(s));
}

}  // namespace tarnwicket::util
