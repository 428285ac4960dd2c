/*
 * Connects zhihu to the scraper code common to the platforms: mod() supplies the spec for profile,
 * readiness, browser and login check, and the name alone serves the media directory and the
 * interactive login.
 */
#include "scrapers/zhihu/browser.h"

#include <iostream>

#include "scrapers/cli_login.h"
#include "scrapers/cookie_export.h"
#include "scrapers/platform_browser.h"
#include "scrapers/profiles.h"

namespace tarnwicket::scrapers::zhihu {

namespace {
const PlatformModuleSpec& mod() { return platform_module("zhihu"); }
}  // namespace

std::filesystem::path ZHIHU_PROFILE_DIR() { return module_profile_dir(mod()); }

std::filesystem::path MEDIA_DOWNLOAD_DIR() { return media_download_dir("zhihu"); }

std::pair<bool, std::string> check_zhihu_ready() { return module_check_ready(mod()); }

browser::BrowserHandle create_zhihu_browser(bool headless, bool use_pool) {
    return module_create_browser(mod(), headless, use_pool);
}

bool verify_zhihu_login(const browser::BrowserHandle& browser, bool notify_on_failure) {
    return module_verify_login(mod(), browser, notify_on_failure);
}

// Blocks on the console dialogue; wait_seconds is handed on as given.
bool do_zhihu_login(int wait_seconds) { return run_cli_login("zhihu", std::cin, std::cout, wait_seconds); }

// Calls the shared export with COOKIE_FILE_PREFIX added. Without scrapers:: the name would resolve
// to this function, which takes two arguments.
std::optional<std::filesystem::path> browser_cookies_to_netscape_file(const browser::BrowserHandle& browser,
                                                                      const std::string& default_domain) {
    return scrapers::browser_cookies_to_netscape_file(browser, default_domain, COOKIE_FILE_PREFIX);
}

}  // namespace tarnwicket::scrapers::zhihu
