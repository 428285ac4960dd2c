#pragma once
// What every platform browser module does, written once and driven by the module's settings in the
// platform's login row: the profile accessor (migrating where the settings say), the readiness check,
// the browser factory (pooled or private) and the login verification. The modules in
// platforms/<platform>/ are thin named entries on top of this.
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "browser/handle.h"
#include "browser/launch_options.h"
#include "login/login_checker.h"
#include "login/platform_login.h"

namespace tarnwicket::login {

// The platform's browser module (its row's). Throws std::out_of_range for a platform without one (or
// any text that is no platform id).
const PlatformModule& platform_module(const std::string& id);

// Whether a Chromium-family browser can be launched at all: a configured path or an installed one.
bool browser_layer_available();
std::string browser_layer_missing_message();

std::filesystem::path module_profile_dir(const PlatformModule& m);
std::pair<bool, std::string> module_check_ready(const PlatformModule& m);
// An empty handle when not ready or when the launch failed (both logged).
browser::BrowserHandle module_create_browser(const PlatformModule& m, bool headless, bool use_pool);
bool module_verify_login(const PlatformModule& m, const browser::BrowserHandle& b, bool notify_on_failure);

// The checker whose notices go to the default notification file.
const LoginChecker& default_login_checker();

}  // namespace tarnwicket::login
