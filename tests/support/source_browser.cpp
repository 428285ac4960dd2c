/*
 * Sets the environment first and then asks the pool for a browser, so the launch happens with the
 * settings in place. The settings last as long as the caller's env object.
 */
#include "support/source_browser.h"

#include "browser/launch_options.h"
#include "browser/pool.h"
#include "util/text.h"

namespace tarnwicket::testing {

void prepare_source_browser(EnvGuard& env, const std::string& platform, const std::filesystem::path& profile,
                            const std::string& host_map) {
    env.set(util::to_upper(platform) + "_PROFILE_DIR", profile.string());
    env.set("TARNWICKET_BROWSER_PATH", "/usr/bin/chromium");
    env.set("TARNWICKET_BROWSER_EXTRA_ARGS", NO_OUTSIDE_BROWSER_ARGS);
    env.set("TARNWICKET_HOST_MAP", host_map);
    env.set("TARNWICKET_PAUSE_SCALE", "0.05");
    // The factory holds its own copy of the platform name, so it does not depend on the caller's
    // string.
    browser::get_or_create_browser(platform, [platform] {
        auto o = browser::launch_options_for(browser::LaunchSite::platform_factory, platform, true);
        return browser::BrowserHandle(cdp::Browser::launch(o));
    });
}

}  // namespace tarnwicket::testing
