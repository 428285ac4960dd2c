/*
 * Gives the douyin platform its own named entry points, each handing over to the scraper helpers
 * shared by the platforms. The shared module functions are steered by the spec looked up in mod(),
 * while login and the media directory take the platform's name.
 */
#include "scrapers/douyin/browser.h"

#include <iostream>

#include "scrapers/cli_login.h"
#include "scrapers/cookie_export.h"
#include "scrapers/platform_browser.h"
#include "scrapers/profiles.h"

namespace tarnwicket::scrapers::douyin {

namespace {
const PlatformModuleSpec& mod() { return platform_module("douyin"); }
}  // namespace

std::filesystem::path DOUYIN_PROFILE_DIR() { return module_profile_dir(mod()); }

std::filesystem::path MEDIA_DOWNLOAD_DIR() { return media_download_dir("douyin"); }

std::pair<bool, std::string> check_douyin_ready() { return module_check_ready(mod()); }

browser::BrowserHandle create_douyin_browser(bool headless, bool use_pool) {
    return module_create_browser(mod(), headless, use_pool);
}

bool verify_douyin_login(const browser::BrowserHandle& browser, bool notify_on_failure) {
    return module_verify_login(mod(), browser, notify_on_failure);
}

// Talks to the user over the process's standard input and output, so it needs a console.
bool do_douyin_login(int wait_seconds) { return run_cli_login("douyin", std::cin, std::cout, wait_seconds); }

// The scrapers:: prefix is needed: this function has the same name and hides the shared one.
std::optional<std::filesystem::path> browser_cookies_to_netscape_file(const browser::BrowserHandle& browser,
                                                                      const std::string& default_domain) {
    return scrapers::browser_cookies_to_netscape_file(browser, default_domain, COOKIE_FILE_PREFIX);
}

}  // namespace tarnwicket::scrapers::douyin
