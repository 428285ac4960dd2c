#pragma once
// The browser pool: one long-lived, logged-in browser per platform, reused across fetches and quit
// after ten idle minutes. Everything here runs under one re-entrant pool lock, including a cold launch,
// so no two launches overlap and a platform never gets two pooled browsers.
#include <functional>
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

// The live pooled browser of `platform`, or a new one from `factory` (empty: launch_platform_browser).
// The handle is shielded: quit and close hand it back. A failing launch throws and leaves no record.
BrowserHandle get_or_create_browser(const std::string& platform, const BrowserFactory& factory = {});

// The live pooled browser, or nothing; never launches, never changes the record.
std::optional<BrowserHandle> peek_pooled_browser(const std::string& platform);

// Restores the window and moves it far outside every display, when the off-screen switch is on.
// Never minimises; errors are logged at debug level.
void move_window_offscreen(const BrowserHandle& browser);

// Quits the pooled browsers idle for strictly more than IDLE_TIMEOUT_SEC; returns how many.
int quit_idle_browsers();
// Quits every pooled browser; returns how many quit cleanly.
int quit_all_pooled();

// {"platforms_active": n, "instances": [{"platform", "idle_seconds", "pid", "alive"}, ...]} in pool order.
nlohmann::ordered_json get_pool_stats();

// The pool's clock in seconds since the epoch (fractional). Tests put a fake one in; nullptr restores
// the real clock.
void set_pool_clock_for_tests(std::function<double()> clock);

// Called with the main-process id of each newly pooled browser to take its window off the taskbar.
// Unset: nothing is done.
void set_taskbar_hide_hook(std::function<void(pid_t)> hook);
// The same hook for a browser started outside the pool (errors ignored; unset: nothing).
void hide_taskbar_button(pid_t pid);

// Runs `fn` holding the pool lock, so no pooled launch starts meanwhile (a short browser on a
// platform's profile must not race the pool for it).
void with_pool_lock(const std::function<void()>& fn);

}  // namespace tarnwicket::browser
