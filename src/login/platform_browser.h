#pragma once
// What every platform browser module does, written once and driven by the member table: the profile
// accessor (migrating where the table says), the readiness check, the browser factory (pooled or
// private) and the login verification. The modules in platforms/<platform>/ are thin named entries on
// top of this.
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "browser/handle.h"
#include "browser/launch_options.h"
#include "login/login_checker.h"

namespace tarnwicket::login {

enum class VerifyKind {
    page_check,  // the checker's page check on the platform's check page
    navigation,  // open the check page; a sign-in address in the final URL means logged out
    always,      // public content: always logged in
};

struct PlatformModule {
    std::string id;
    std::string display;  // as log lines name it
    bool migrates = false;               // the accessor runs the brackfen migration first
    bool profile_needs_content = false;  // readiness: "exists and not empty" rather than "exists"
    bool gated = false;                  // readiness asks the login gate
    bool poolable = false;               // the factory honours use_pool
    VerifyKind verify = VerifyKind::page_check;
    std::string failure_line;  // logged with the checker's detail / the URL
    std::string relogin_line;  // followed by the login command
    browser::LaunchSite site = browser::LaunchSite::platform_factory;
    std::string navigation_path;                      // navigation verification: the check page's path
    std::vector<std::string> navigation_url_markers;  // lower-case URL substrings meaning "logged out"
    std::vector<std::string> navigation_host_roles;   // hosts whose name in the URL means "logged out"
    std::string web_role;
};

// The members, in the order of the interactive-login list plus CCTV. Throws std::out_of_range for a
// platform without a browser module (xiaoyuzhou, or any other text).
const PlatformModule& platform_module(const std::string& id);
const std::vector<PlatformModule>& platform_modules();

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
