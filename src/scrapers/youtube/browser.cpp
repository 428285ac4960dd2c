/*
 * Exposes the shared profile, readiness, browser and login functions for youtube, passing them the
 * spec from mod() or the platform's name.
 */
#include "scrapers/youtube/browser.h"

#include <iostream>

#include "scrapers/cli_login.h"
#include "scrapers/platform_browser.h"

namespace tarnwicket::scrapers::youtube {

namespace {
const PlatformModuleSpec& mod() { return platform_module("youtube"); }
}  // namespace

std::filesystem::path YOUTUBE_PROFILE_DIR() { return module_profile_dir(mod()); }

std::pair<bool, std::string> check_youtube_ready() { return module_check_ready(mod()); }

// Passes false for use_pool, so a browser made here is not asked for from the pool.
browser::BrowserHandle create_youtube_browser(bool headless) {
    return module_create_browser(mod(), headless, false);
}

bool verify_youtube_login(const browser::BrowserHandle& browser, bool notify_on_failure) {
    return module_verify_login(mod(), browser, notify_on_failure);
}

bool do_youtube_login(int wait_seconds) { return run_cli_login("youtube", std::cin, std::cout, wait_seconds); }

}  // namespace tarnwicket::scrapers::youtube
