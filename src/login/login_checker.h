#pragma once
// The login states, what a login is judged by (a platform's authentication cookie names, check page,
// sign-in URL markers, page keywords and login command: its row in the login registry) and the checker
// that judges a live browser: by its cookies first, by the page it lands on otherwise.
//
// Host names inside the rows are resolved through the host table at every call, so a test that maps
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
#include "login/platform_login.h"

namespace tarnwicket::login {

enum class LoginStatus { logged_in, not_logged_in, expired, unknown };
// "logged_in", "not_logged_in", "expired", "unknown".
std::string status_value(LoginStatus s);

using LoginCheck = std::pair<LoginStatus, std::string>;

struct KeywordRow {
    std::string check_page;                     // empty: the platform has none
    std::vector<std::string> signin_url_markers;  // compared case-insensitively with a URL
    std::vector<std::string> logged_in_keywords;  // compared case-sensitively with the HTML
    std::vector<std::string> logged_out_markers;  // compared case-sensitively with the HTML
};
// The row's markers with their host names resolved now.
KeywordRow keyword_row(const PlatformLogin& p);

// The command that logs the user in to the platform by hand, or the platform's "no login" note;
// "Unknown" for a text that is no platform id.
std::string get_login_command(const PlatformLogin& p);
std::string get_login_command(std::string_view platform_id);

// The page check's judgement of where the check page led and what it shows.
LoginCheck judge_check_page(const PlatformLogin& p, const std::string& url, const std::string& html);

// "[" + "'a', 'b'" + "]": how cookie-name lists read in log lines and login messages.
std::string quoted_list(const std::vector<std::string>& names);

class LoginChecker {
public:
    // The notice file defaults to login_notifications.log in the working directory.
    explicit LoginChecker(std::filesystem::path notification_file = "login_notifications.log");

    const std::filesystem::path& notification_file() const { return notification_file_; }

    // Opens the platform's check page, pauses 2 s, judges URL and HTML. Never throws.
    LoginCheck check_login(const PlatformLogin& p, const browser::BrowserHandle& browser) const;
    // The authentication cookies visible to the current page decide; without such names, or when the
    // cookies cannot be read, the page check.
    LoginCheck check_by_cookies(const PlatformLogin& p, const browser::BrowserHandle& browser) const;
    static std::pair<bool, std::string> verify_login_with_keywords(const std::string& html, const PlatformLogin& p);

    // method "log", "file" or "all".
    void notify_login_expired(const PlatformLogin& p, const std::string& method = "all") const;
    // The notice's text (with the given local time stamp text).
    static std::string login_expired_notice(const PlatformLogin& p, const std::string& local_time);

    // Cookie-first checks every `poll_interval` seconds (through the pause function) until logged in or
    // past `wait_seconds`; progress lines go to `out`.
    bool poll_until_logged_in(const browser::BrowserHandle& browser, const PlatformLogin& p, int wait_seconds = 180,
                              int poll_interval = 5, std::ostream* out = nullptr) const;

    // Launches a browser with `factory`, opens the check page (a blank page when there is none), pauses
    // 2 s and runs the cookie-first check; the browser is always quit.
    LoginCheck check_platform_login_status(const PlatformLogin& p, const std::function<browser::BrowserHandle()>& factory) const;

private:
    std::filesystem::path notification_file_;
};

}  // namespace tarnwicket::login
