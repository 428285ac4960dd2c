#pragma once
// Browser cookies written as a Netscape cookie file, the form the media extractor reads: one line per
// distinct (domain, path, name), ordered by domain, path and name, a later cookie replacing an earlier
// one. Files live in the temp root; whoever asked for one deletes it.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "browser/handle.h"
#include "cdp/browser.h"

namespace tarnwicket::browser {

inline constexpr long long COOKIE_DEFAULT_LIFETIME_SECONDS = 7776000;  // 90 days
inline constexpr const char* BILIBILI_COOKIE_PREFIX = "tarnwicket_bilibili_";
inline constexpr const char* COOKIE_FILE_PREFIX = "tarnwicket_cookies_";

// The file's text. A cookie without a lasting expiry (a session cookie, or 0) gets now + 90 days; a
// negative expiry is written as it comes. Missing domains take `default_domain`. Cookies whose fields
// would break the line format (tabs, line breaks) are skipped with a debug line.
std::string netscape_cookie_text(const std::vector<cdp::Cookie>& cookies, const std::string& default_domain,
                                 long long now_seconds);

// Writes the text to a new file <temp root>/<prefix><random>.txt; nothing when there are no cookies.
std::optional<std::filesystem::path> write_netscape_cookie_file(const std::vector<cdp::Cookie>& cookies,
                                                                const std::string& default_domain,
                                                                const std::string& prefix = COOKIE_FILE_PREFIX);

// All cookies of the browser (every domain) exported; nothing for an empty handle, a browser without
// cookies, or any failure (logged "Failed to extract cookies: ...").
std::optional<std::filesystem::path> browser_cookies_to_netscape_file(const browser::BrowserHandle& browser,
                                                                      const std::string& default_domain,
                                                                      const std::string& prefix = COOKIE_FILE_PREFIX);

// "." + the registrable domain of the platform's web host ("." + bilibili.com).
std::string default_cookie_domain(const std::string& web_role);

}  // namespace tarnwicket::browser
