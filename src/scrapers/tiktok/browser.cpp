/*
 * Binds the shared browser and login code to the tiktok platform through the spec from mod(), with
 * the command-line login going by name.
 */
#include "scrapers/tiktok/browser.h"

#include <iostream>

#include "scrapers/cli_login.h"
#include "scrapers/platform_browser.h"

namespace tarnwicket::scrapers::tiktok {

namespace {
const PlatformModuleSpec& mod() { return platform_module("tiktok"); }
}  // namespace

std::filesystem::path TIKTOK_PROFILE_DIR() { return module_profile_dir(mod()); }

std::pair<bool, std::string> check_tiktok_ready() { return module_check_ready(mod()); }

// The last argument is use_pool, fixed to false: callers here get no choice of a pooled browser.
browser::BrowserHandle create_tiktok_browser(bool headless) {
    return module_create_browser(mod(), headless, false);
}

bool verify_tiktok_login(const browser::BrowserHandle& browser, bool notify_on_failure) {
    return module_verify_login(mod(), browser, notify_on_failure);
}

bool do_tiktok_login(int wait_seconds) { return run_cli_login("tiktok", std::cin, std::cout, wait_seconds); }

}  // namespace tarnwicket::scrapers::tiktok
