#pragma once
// The Bilibili browser module: the way every other part of the client gets a logged-in Bilibili browser.
// Calling order: readiness check, factory, optional verification, work, then quit on the handle (for a
// pooled handle the quit only hands the browser back to the pool).
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "browser/handle.h"

namespace tarnwicket::platforms::bilibili {

// The Bilibili profile directory (after the one-time carry-over from brackfen), resolved at every call.
std::filesystem::path BILIBILI_PROFILE_DIR();
// Where Bilibili media downloads go (created).
std::filesystem::path VIDEO_DOWNLOAD_DIR();
// (ready, message).
std::pair<bool, std::string> check_bilibili_ready();
// A logged-in browser, pooled or private; an empty handle when not ready or the launch failed.
browser::BrowserHandle create_bilibili_browser(bool headless = false, bool use_pool = true);
bool verify_bilibili_login(const browser::BrowserHandle& browser, bool notify_on_failure = true);
// The by-hand login flow of the login tool; true when the login was seen.
bool do_bilibili_login(int wait_seconds = 180);
// All the browser's cookies as a Netscape cookie file (prefix tarnwicket_bilibili_) in the temp root;
// the caller deletes it.
std::optional<std::filesystem::path> browser_cookies_to_netscape_file(const browser::BrowserHandle& browser);
// Downloads a video through the media extractor; the file's path, or nothing.
std::optional<std::filesystem::path> download_video(const std::string& bvid,
                                                    std::optional<std::filesystem::path> output_dir = std::nullopt,
                                                    const browser::BrowserHandle* browser = nullptr);

}  // namespace tarnwicket::platforms::bilibili
