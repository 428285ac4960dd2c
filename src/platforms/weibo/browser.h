#pragma once
// The Weibo browser module: the way every other part of the client gets a logged-in Weibo browser.
// Calling order: readiness check, factory, optional verification, work, then quit on the handle (for a
// pooled handle the quit only hands the browser back to the pool).
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "browser/handle.h"

namespace tarnwicket::platforms::weibo {

// The Weibo profile directory (after the one-time carry-over from brackfen), resolved at every call.
std::filesystem::path WEIBO_PROFILE_DIR();
// Where Weibo media downloads go (created).
std::filesystem::path MEDIA_DOWNLOAD_DIR();
// (ready, message).
std::pair<bool, std::string> check_weibo_ready();
// A logged-in browser, pooled or private; an empty handle when not ready or the launch failed.
browser::BrowserHandle create_weibo_browser(bool headless = false, bool use_pool = true);
bool verify_weibo_login(const browser::BrowserHandle& browser, bool notify_on_failure = true);
// The by-hand login flow of the login tool; true when the login was seen.
bool do_weibo_login(int wait_seconds = 180);
// All the browser's cookies as a Netscape cookie file in the temp root; cookies without a domain get
// `default_domain`. The caller deletes the file.
std::optional<std::filesystem::path> browser_cookies_to_netscape_file(const browser::BrowserHandle& browser,
                                                                      const std::string& default_domain);

}  // namespace tarnwicket::platforms::weibo
