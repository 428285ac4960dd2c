#pragma once
// Logging in by QR code in a real, visible browser, and checking a session for real: interactive login
// (the user scans, the login is detected without a key press and without ever reloading the page being
// scanned), deep verification (open a page only a logged-in user can see and judge where the browser
// lands and what it shows) and diagnosis (raw observations of that page for comparing logged-in and
// logged-out states). Also the multi-platform login tool.
#include <functional>
#include <iosfwd>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "browser/handle.h"

namespace tarnwicket::login {

// The platforms with a QR-code login, in the registry's order.
std::vector<std::string> login_platforms();
bool is_login_platform(const std::string& platform);

// LOGIN_VERIFY_INTERVAL_SEC (whole seconds), default 25.
int login_verify_interval_sec();

struct LoginPage {
    std::string login_page;
    std::vector<std::string> marker_cookies;
    std::string private_page;
    std::vector<std::string> logged_out_elements;
    std::vector<std::string> logged_in_elements;
    std::vector<std::string> diag_candidates;
};
// The platform's login pages with their addresses made now. Throws std::invalid_argument
// "Unsupported platform: <p>" for a platform outside login_platforms().
LoginPage login_page_for(const std::string& platform);

// Lower-case URL substrings that mean "this is a login page": the common ones and every platform's
// shared sign-in hosts.
std::vector<std::string> login_url_markers();
const std::vector<std::string>& antibot_markers();

// The names a CSS selector refers to: every word after '.' or '#', and every quoted value after '='.
std::vector<std::string> selector_names(const std::string& css);
// The seeing-an-element rule: a css: locator needs one of its names in `html`, a match within 0.4 s
// and a displayed element; any other locator is a text searched in `html`. Errors count as not seen.
bool element_seen(const browser::BrowserHandle& b, const std::string& html, const std::string& locator);

using SessionVerdict = std::pair<std::string, std::string>;  // (status, detail)

// ok / expired / unknown. Navigates the browser to the platform's private page.
SessionVerdict verify_session_alive(const browser::BrowserHandle& b, const std::string& platform);

// ok / expired / unknown / no_profile / error. The pooled browser first (under the platform's fetch
// lock), else a fresh off-screen one.
SessionVerdict deep_verify_login(const std::string& platform);

struct DiagnosisRecord {
    std::string platform;
    std::string final_url;
    std::string title;
    std::vector<std::pair<std::string, bool>> selectors;
    std::string html_snippet;
    std::string error;
    std::optional<std::string> via;  // pooled or fresh
    std::optional<std::string> html_file;
    std::optional<long long> html_len;
    std::optional<std::string> html_dump_err;
};
// The page's text around the first login word ("扫码登录", "登录", "sign in", "log in"; exact case first):
// 80 characters before its start to 120 after, line breaks as blanks; empty when none occurs.
std::string diagnosis_html_snippet(const std::string& html);
nlohmann::ordered_json to_json(const DiagnosisRecord& r);
DiagnosisRecord diagnose_login(const std::string& platform);

// No login browser could be started: the browser layer is missing, or both launches failed. The text
// says which, with the browser's own error.
class LoginBrowserUnavailable : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Blocks for the whole login; true when it was detected in time, false when it timed out. Throws
// std::invalid_argument "Unsupported platform: <p>" for a platform outside the list and
// LoginBrowserUnavailable when no browser could be started (a failure, not a time-out). `on_open` is
// called once the login browser is up, before the wait for the scan. Progress goes to `out` (stdout).
bool login_and_wait(const std::string& platform, bool fresh = true, int timeout_sec = 600, int poll_sec = 5,
                    std::ostream* out = nullptr, const std::function<void()>& on_open = {});

// The tool's platform selection: `all` anywhere selects every login platform in list order.
std::vector<std::string> select_login_platforms(const std::vector<std::string>& args);

// The multi-platform login tool. `login` replaces login_and_wait (tests).
using LoginRunner = std::function<bool(const std::string& platform, bool fresh, int timeout_sec)>;
int login_tool_main(int argc, char** argv, const LoginRunner& login = {}, std::ostream* out = nullptr);

}  // namespace tarnwicket::login
