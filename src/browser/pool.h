#pragma once
// The browser pool: one long-lived, logged-in browser per platform, reused across fetches and quit
// after ten idle minutes. Everything a pool does runs under its one re-entrant lock, including a cold
// launch, so no two launches overlap and a platform never gets two pooled browsers.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "browser/handle.h"

namespace tarnwicket::browser {

inline constexpr int IDLE_TIMEOUT_SEC = 600;

// A launch recipe: starts a browser and returns its handle, or throws.
using BrowserFactory = std::function<BrowserHandle()>;

// The real launch for a platform's fetch browser: the platform-factory options of the launch-site table
// (profile, common options, off-screen), visible window, started through the DevTools layer.
BrowserHandle launch_platform_browser(const std::string& platform);

// Restores the window and moves it far outside every display, when the off-screen switch is on.
// Never minimises; errors are logged at debug level.
void move_window_offscreen(const BrowserHandle& browser);

// One server's pooled browsers, their lock, the clock their idle time is measured by and the hook that
// takes new windows off the taskbar. Each server's core owns one; the free functions below act on the
// pool bound to the calling thread (util/context.h), else on the process's own.
class BrowserPool {
public:
    BrowserPool();
    // Quits the browsers still pooled.
    ~BrowserPool();
    BrowserPool(const BrowserPool&) = delete;
    BrowserPool& operator=(const BrowserPool&) = delete;

    // The live pooled browser of `platform`, or a new one from `factory` (empty:
    // launch_platform_browser). The handle is shielded: quit and close hand it back. A failing launch
    // throws and leaves no record.
    BrowserHandle get_or_create(const std::string& platform, const BrowserFactory& factory = {});
    // The live pooled browser, or nothing; never launches, never changes the record.
    std::optional<BrowserHandle> peek(const std::string& platform);
    // Quits the pooled browsers idle for strictly more than IDLE_TIMEOUT_SEC; returns how many.
    int quit_idle();
    // Quits every pooled browser; returns how many quit cleanly.
    int quit_all();
    // {"platforms_active": n, "instances": [{"platform", "idle_seconds", "pid", "alive"}, ...]} in pool
    // order.
    nlohmann::ordered_json stats();
    // Runs `fn` holding the pool lock, so no pooled launch starts meanwhile.
    void with_lock(const std::function<void()>& fn);

    // The clock in seconds since the epoch (fractional); nullptr: the real clock.
    void set_clock(std::function<double()> clock);
    // Called with the main-process id of each newly pooled browser to take its window off the taskbar.
    // Unset: nothing is done.
    void set_taskbar_hide_hook(std::function<void(pid_t)> hook);
    // The same hook for a browser started outside the pool (errors ignored; unset: nothing).
    void hide_taskbar_button(pid_t pid);

    struct Data;

private:
    std::shared_ptr<Data> data_;  // shared with the quit shields of the handles it gave out
};

// The pool bound to this thread, else the process's own.
BrowserPool& current_browser_pool();

// The current pool's get_or_create, peek, quit_idle, quit_all, stats, with_lock, hooks.
BrowserHandle get_or_create_browser(const std::string& platform, const BrowserFactory& factory = {});
std::optional<BrowserHandle> peek_pooled_browser(const std::string& platform);
int quit_idle_browsers();
int quit_all_pooled();
nlohmann::ordered_json get_pool_stats();
void set_taskbar_hide_hook(std::function<void(pid_t)> hook);
void hide_taskbar_button(pid_t pid);
// A short browser on a platform's profile runs under it, so it cannot race the pool for the profile.
void with_pool_lock(const std::function<void()>& fn);

}  // namespace tarnwicket::browser
