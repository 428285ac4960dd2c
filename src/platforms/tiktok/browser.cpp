/*
 * Ties the shared login functions to TikTok, so callers need not pass a module. The profile
 * folder, readiness check, browser creation and login check go through the module that mod() looks
 * up, while the interactive login goes by the id "tiktok" and talks over standard input and
 * output.
 */
#include "platforms/tiktok/browser.h"

#include <iostream>

#include "login/cli_login.h"
#include "login/platform_browser.h"

namespace tarnwicket::platforms::tiktok {

namespace {
const login::PlatformModule& mod() { return login::platform_module("tiktok"); }
}  // namespace

std::filesystem::path TIKTOK_PROFILE_DIR() { return login::module_profile_dir(mod()); }

std::pair<bool, std::string> check_tiktok_ready() { return login::module_check_ready(mod()); }

browser::BrowserHandle create_tiktok_browser(bool headless) {
    return login::module_create_browser(mod(), headless, false);
}

bool verify_tiktok_login(const browser::BrowserHandle& browser, bool notify_on_failure) {
    return login::module_verify_login(mod(), browser, notify_on_failure);
}

bool do_tiktok_login(int wait_seconds) { return login::run_cli_login("tiktok", std::cin, std::cout, wait_seconds); }

}  // namespace tarnwicket::platforms::tiktok
