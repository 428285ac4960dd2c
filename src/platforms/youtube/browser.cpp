#include "platforms/youtube/browser.h"

#include <iostream>

#include "login/cli_login.h"
#include "login/platform_browser.h"

namespace tarnwicket::platforms::youtube {

namespace {
const login::PlatformModule& mod() { return login::platform_module("youtube"); }
}  // namespace

std::filesystem::path YOUTUBE_PROFILE_DIR() { return login::module_profile_dir(mod()); }

std::pair<bool, std::string> check_youtube_ready() { return login::module_check_ready(mod()); }

browser::BrowserHandle create_youtube_browser(bool headless) {
    return login::module_create_browser(mod(), headless, false);
}

bool verify_youtube_login(const browser::BrowserHandle& browser, bool notify_on_failure) {
    return login::module_verify_login(mod(), browser, notify_on_failure);
}

bool do_youtube_login(int wait_seconds) { return login::run_cli_login("youtube", std::cin, std::cout, wait_seconds); }

}  // namespace tarnwicket::platforms::youtube
