/*
 * Binds the shared login and browser code to Douyin by passing on the platform's module record or
 * its key "douyin". Nothing is cached here, and the results of the shared functions are returned
 * unchanged.
 */
#include "platforms/douyin/browser.h"

#include <iostream>

#include "login/cli_login.h"
#include "browser/cookie_export.h"
#include "login/platform_browser.h"
#include "browser/profiles.h"

namespace tarnwicket::platforms::douyin {

namespace {
// Returns a reference to the record held by the login code, looked up anew on each call.
const login::PlatformModule& mod() { return login::platform_module("douyin"); }
}  // namespace

std::filesystem::path DOUYIN_PROFILE_DIR() { return login::module_profile_dir(mod()); }

std::filesystem::path MEDIA_DOWNLOAD_DIR() { return browser::media_download_dir("douyin"); }

std::pair<bool, std::string> check_douyin_ready() { return login::module_check_ready(mod()); }

browser::BrowserHandle create_douyin_browser(bool headless, bool use_pool) {
    return login::module_create_browser(mod(), headless, use_pool);
}

bool verify_douyin_login(const browser::BrowserHandle& browser, bool notify_on_failure) {
    return login::module_verify_login(mod(), browser, notify_on_failure);
}

// Runs the login on the process's standard input and output, so it needs someone at the terminal.
bool do_douyin_login(int wait_seconds) { return login::run_cli_login("douyin", std::cin, std::cout, wait_seconds); }

std::optional<std::filesystem::path> browser_cookies_to_netscape_file(const browser::BrowserHandle& browser,
                                                                      const std::string& default_domain) {
    // The shared file prefix is fixed here; callers choose only the browser and the default
    // domain.
    return browser::browser_cookies_to_netscape_file(browser, default_domain, browser::COOKIE_FILE_PREFIX);
}

}  // namespace tarnwicket::platforms::douyin
