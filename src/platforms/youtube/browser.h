#pragma once
// The YouTube browser module: the way every other part of the client gets a logged-in YouTube browser.
// YouTube's profile only lends its cookies: its factory never pools and its fetches are not gated.
#include <filesystem>
#include <string>
#include <utility>

#include "browser/handle.h"

namespace tarnwicket::platforms::youtube {

// The YouTube profile directory, resolved at every call.
std::filesystem::path YOUTUBE_PROFILE_DIR();
// (ready, message).
std::pair<bool, std::string> check_youtube_ready();
// A new private browser at every call; an empty handle when not ready or the launch failed.
browser::BrowserHandle create_youtube_browser(bool headless = false);
bool verify_youtube_login(const browser::BrowserHandle& browser, bool notify_on_failure = true);
// The by-hand login flow of the login tool; true when the login was seen.
bool do_youtube_login(int wait_seconds = 180);

}  // namespace tarnwicket::platforms::youtube
