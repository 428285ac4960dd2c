/*
 * Starts the leftover-browser sweep in the background and winds the browsers down in two stages,
 * each guarded so that an exception from the clean quit cannot stop the forced clean-up after it.
 */
#include "browser/lifecycle.h"

#include <mutex>
#include <pthread.h>
#include <thread>

#include "browser/hygiene.h"
#include "browser/pool.h"
#include "shell/logging.h"
#include "util/context.h"
#include "util/exit_hooks.h"
#include "util/ignored.h"

namespace tarnwicket::browser {

namespace {

shell::Logger log() {
    static auto l = shell::get_logger("app.browser_lifecycle");
    return l;
}

}  // namespace

int shutdown_browsers() {
    // A clean quit first, so the browsers write their cookie stores out before anything is killed.
    try {
        quit_all_pooled();
    } catch (...) {
        util::note_ignored_error("browser/lifecycle: quit_all_pooled()");
    }
    try {
        // Only what this step reports is returned; the browsers quit just above are not added to
        // the count.
        return shutdown_cleanup();
    } catch (...) {
        util::note_ignored_error("browser/lifecycle: return shutdown_cleanup()");
        return 0;
    }
}

void init() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Detached, so init returns without waiting for the sweep. The catch sits inside the
        // thread because an exception leaving a thread's function ends the process.
        std::thread(util::carry_context([] {
            pthread_setname_np(pthread_self(), "zombie-cleanup");
            try {
                startup_cleanup();
            } catch (const std::exception& e) {
                log()->debug("startup cleanup failed: {}", e.what());
            }
        })).detach();
        util::register_exit_hook("browser_lifecycle", [] { shutdown_browsers(); });
        log()->info("browser_lifecycle initialized (fetch_lock + pool + zombie cleanup ready)");
    });
}

}  // namespace tarnwicket::browser
