/*
 * Thin kuaishou front for the shared platform code: profile, readiness, browser and login check
 * pass the spec from mod(), and the interactive login and media directory go by name. No state is
 * kept here.
 */
#include "scrapers/kuaishou/browser.h"

#include <iostream>

#include "scrapers/cli_login.h"
#include "scrapers/cookie_export.h"
#include "scrapers/platform_browser.h"
#include "scrapers/profiles.h"

namespace tarnwicket::scrapers::kuaishou {

namespace {
const PlatformModuleSpec& mod() { return platform_module("kuaishou"); }
}  // namespace

std::filesystem::path KUAISHOU_PROFILE_DIR() { return module_profile_dir(mod()); }

std::filesystem::path MEDIA_DOWNLOAD_DIR() { return media_download_dir("kuaishou"); }

std::pair<bool, std::string> check_kuaishou_ready() { return module_check_ready(mod()); }

// Both choices go through unchanged, so the caller decides whether the pool is used.
browser::BrowserHandle create_kuaishou_browser(bool headless, bool use_pool) {
    return module_create_browser(mod(), headless, use_pool);
}

bool verify_kuaishou_login(const browser::BrowserHandle& browser, bool notify_on_failure) {
    return module_verify_login(mod(), browser, notify_on_failure);
}

bool do_kuaishou_login(int wait_seconds) { return run_cli_login("kuaishou", std::cin, std::cout, wait_seconds); }

// Adds COOKIE_FILE_PREFIX to the caller's arguments; the scrapers:: prefix picks the shared
// function over this one of the same name.
std::optional<std::filesystem::path> browser_cookies_to_netscape_file(const browser::BrowserHandle& browser,
                                                                      const std::string& default_domain) {
    return scrapers::browser_cookies_to_netscape_file(browser, default_domain, COOKIE_FILE_PREFIX);
}

}  // namespace tarnwicket::scrapers::kuaishou
