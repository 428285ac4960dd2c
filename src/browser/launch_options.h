#pragma once
// The executable every launch uses, the options common to every launch that has a profile, and the
// table of launch sites with the arguments each one adds. The factories and the logins build their
// options from this table, so a site's arguments are written down once.
#include <optional>
#include <string>
#include <vector>

#include "cdp/browser.h"

namespace tarnwicket::browser {

// TARNWICKET_BROWSER_PATH (trimmed), else the browser_path setting (trimmed; unreadable settings count as
// empty). A value naming a missing path logs a warning and gives nothing, as does an empty one; the
// DevTools layer then looks for an installed Chrome itself.
std::optional<std::string> resolve_browser_path();

// The browser_path setting as stored; empty when it is unset or the settings cannot be read.
std::string browser_path_setting();

// The common options, in this order: automatic DevTools port; the resolved executable (a refusal is
// logged and the automatic lookup is used); the platform's disk-cache directory with a 512 MiB ceiling;
// off-screen window placement when `offscreen` and the off-screen switch are both on. Call it after
// the profile directory is set.
void apply_tarnwicket_chromium_paths(cdp::LaunchOptions& opts, const std::string& platform, bool offscreen = false);

// The launch recipes, each named for what the browser is for or for the shape of its options. Which
// one a platform's browser uses is the platform's own choice, made in its folder (its descriptor's
// browser module and login tool, or its source).
enum class LaunchSite {
    platform_factory,               // a platform browser module's fetch browser
    platform_factory_cross_origin,  // the same, for pages whose scripts read other origins' answers
    cli_login,                      // a by-hand login tool's browser
    cli_login_minimal,              // the same, with only the automation switch hidden
    interactive_login,              // QR-code login from the UI or the login tool
    deep_verify,                    // deep verification and login diagnosis in a fresh browser
    bare_headless,                  // a throwaway headless reader of public pages: no profile, no common options
};

struct LaunchRecipe {
    LaunchSite site;
    const char* name;
    bool uses_profile;       // sets the platform's profile directory
    bool common_options;     // applies apply_tarnwicket_chromium_paths
    bool offscreen;          // the off-screen flag passed to it
    bool headless_when_asked;
    bool headless_always;
    std::vector<std::string> arguments;  // added after the common options, in this order
};

const std::vector<LaunchRecipe>& launch_sites();
const LaunchRecipe& launch_site(LaunchSite site);

// The full options of one launch at `site` for `platform`: the profile directory (profile_dir, which
// neither creates nor migrates: platform modules migrate in their own accessor first), the common
// options, headless mode and the site's arguments. TARNWICKET_BROWSER_EXTRA_ARGS is appended last by
// the DevTools layer when it builds the command line (cdp::browser_arguments).
cdp::LaunchOptions launch_options_for(LaunchSite site, const std::string& platform, bool headless = false);

}  // namespace tarnwicket::browser
