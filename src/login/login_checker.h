#pragma once
// The platforms and login states, the per-platform tables a login is judged by (authentication cookie
// names, check pages, sign-in URL markers, page keywords, login commands) and the checker that judges
// a live browser: by its cookies first, by the page it lands on otherwise.
//
// Host names inside the tables are resolved through the host table at every call, so a test that maps
// a role to a loopback server sees that server's address in the markers too.
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "browser/handle.h"

namespace tarnwicket::login {

// In this order; the value of each is its platform id.
enum class Platform { bilibili, xiaohongshu, douyin, kuaishou, weibo, zhihu, youtube, tiktok, xiaoyuzhou, cctv };

const std::vector<Platform>& all_platforms();
std::string platform_id(Platform p);
// Nothing for a text that is no platform id (compared exactly: ids are lower case).
std::optional<Platform> platform_from_id(std::string_view id);
// Whether `id` is the id of `p`.
bool is_platform(std::string_view id, Platform p);

enum class LoginStatus { logged_in, not_logged_in, expired, unknown };
// "logged_in", "not_logged_in", "expired", "unknown".
std::string status_value(LoginStatus s);

using LoginCheck = std::pair<LoginStatus, std::string>;

// Whether the platform refuses to list anything without a login (Bilibili, Douyin, Kuaishou, Weibo,
// Xiaohongshu, Zhihu): only these pass the login gate before a fetch.
bool requires_login(Platform p);

// Names of the cookies only a logged-in profile holds, in table order; empty: no login needed.
const std::vector<std::string>& auth_cookies(Platform p);

struct KeywordRow {
    std::string check_page;                     // empty: the platform has none
    std::vector<std::string> signin_url_markers;  // compared case-insensitively with a URL
    std::vector<std::string> logged_in_keywords;  // compared case-sensitively with the HTML
    std::vector<std::string> logged_out_markers;  // compared case-sensitively with the HTML
};
KeywordRow keyword_row(Platform p);

// The command that logs the user in to the platform by hand, or the platform's "no login" note;
// "Unknown" for a text that is no platform id.
std::string get_login_command(Platform p);
std::string get_login_command(std::string_view platform_id);

// The page judgement of a check page's final URL and HTML (steps 3 to 8 of the page check).
LoginCheck judge_check_page(Platform p, const std::string& url, const std::string& html);

// "[" + "'a', 'b'" + "]": how cookie-name lists read in log lines and login messages.
std::string quoted_list(const std::vector<std::string>& names);

class LoginChecker {
public:
    // The notice file defaults to login_notifications.log in the working directory.
    explicit LoginChecker(std::filesystem::path notification_file = "login_notifications.log");

    const std::filesystem::path& notification_file() const { return notification_file_; }

    // Opens the platform's check page, pauses 2 s, judges URL and HTML. Never throws.
    LoginCheck check_login(Platform p, const browser::BrowserHandle& browser) const;
    // The authentication cookies visible to the current page decide; without such names, or when the
    // cookies cannot be read, the page check.
    LoginCheck check_by_cookies(Platform p, const browser::BrowserHandle& browser) const;
    static std::pair<bool, std::string> verify_login_with_keywords(const std::string& html, Platform p);

    // method "log", "file" or "all".
    void notify_login_expired(Platform p, const std::string& method = "all") const;
    // The notice's text (with the given local time stamp text).
    static std::string login_expired_notice(Platform p, const std::string& local_time);

    // Cookie-first checks every `poll_interval` seconds (through the pause function) until logged in or
    // past `wait_seconds`; progress lines go to `out`.
    bool poll_until_logged_in(const browser::BrowserHandle& browser, Platform p, int wait_seconds = 180,
                              int poll_interval = 5, std::ostream* out = nullptr) const;

    // Launches a browser with `factory`, opens the check page (a blank page when there is none), pauses
    // 2 s and runs the cookie-first check; the browser is always quit.
    LoginCheck check_platform_login_status(Platform p, const std::function<browser::BrowserHandle()>& factory) const;

private:
    std::filesystem::path notification_file_;
};

}  // namespace tarnwicket::login
