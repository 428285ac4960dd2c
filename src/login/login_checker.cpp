/*
 * Decides whether a live browser is logged in to a platform, and waits for or reports the answer.
 * The platform's registry row drives each judgement: check_by_cookies looks for its authentication
 * cookie names and falls back to check_login, which opens the check page and hands the URL and
 * HTML to judge_check_page. The polling loop and the one-shot check that launches its own browser
 * both go through check_by_cookies, so they share that fallback. The checker object holds nothing
 * but the notice file's path.
 */
#include "login/login_checker.h"

#include <chrono>
#include <ctime>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <sstream>

#include "cdp/errors.h"
#include "shell/logging.h"
#include "util/pause.h"
#include "util/text.h"
#include "util/ignored.h"

namespace tarnwicket::login {

namespace {

shell::Logger log() {
    static auto l = shell::get_logger("app.login_checker");
    return l;
}

// Hits keep the order of `needles`. An empty needle is skipped because find reports it at position
// 0 of whatever text it searches, which would turn a blank entry into a hit.
std::vector<std::string> found_in(const std::string& html, const std::vector<std::string>& needles) {
    std::vector<std::string> hits;
    for (const auto& n : needles)
        if (!n.empty() && html.find(n) != std::string::npos) hits.push_back(n);
    return hits;
}

std::string join(const std::vector<std::string>& v, const std::string& sep) {
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) {
        if (i) out += sep;
        out += v[i];
    }
    return out;
}

std::string local_time_text() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    // localtime_r fills the local `tm` rather than a buffer shared between threads. The formatted
    // text takes 19 characters for a four-digit year, so it fits `buf` with its terminator.
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

std::ostream& out_or_stdout(std::ostream* out) { return out ? *out : std::cout; }

}  // namespace

std::string status_value(LoginStatus s) {
    switch (s) {
        case LoginStatus::logged_in: return "logged_in";
        case LoginStatus::not_logged_in: return "not_logged_in";
        case LoginStatus::expired: return "expired";
        case LoginStatus::unknown: return "unknown";
    }
    // Reached only for a value outside the enumerators. The switch has no default, so a compiler
    // with switch warnings on can point out a newly added status here.
    return "unknown";
}

KeywordRow keyword_row(const PlatformLogin& p) {
    // The values fill KeywordRow by position, so their order must follow the struct's fields; the
    // last three are all string lists, and swapping them would still compile.
    return {p.check_page.url(), resolve_all(p.signin_url_markers), p.logged_in_keywords, resolve_all(p.logged_out_markers)};
}

std::string get_login_command(const PlatformLogin& p) {
    // A note replaces the command altogether. Without one, the id becomes part of the program
    // name: "abc" gives "tarnwicket-login-abc --login".
    if (!p.no_login_note.empty()) return p.no_login_note;
    return "tarnwicket-login-" + p.id + " --login";
}

std::string get_login_command(std::string_view id) {
    const PlatformLogin* p = find_login(id);
    return p ? get_login_command(*p) : "Unknown";
}

std::string quoted_list(const std::vector<std::string>& names) {
    std::string out = "[";
    for (size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += "'" + names[i] + "'";
    }
    return out + "]";
}

// The order of the tests is the rule: a sign-in URL outweighs anything on the page, and a
// logged-out marker outweighs a logged-in keyword, so a page showing both is judged not logged in.
LoginCheck judge_check_page(const PlatformLogin& p, const std::string& url, const std::string& html) {
    const KeywordRow row = keyword_row(p);
    const std::string lower_url = util::to_lower(url);
    for (const auto& m : row.signin_url_markers) {
        if (!m.empty() && lower_url.find(util::to_lower(m)) != std::string::npos)
            return {LoginStatus::not_logged_in, "Redirected to login ('" + m + "')"};
    }
    auto out_hits = found_in(html, row.logged_out_markers);
    if (!out_hits.empty()) return {LoginStatus::not_logged_in, "Logged-out markers: " + join(out_hits, ", ")};
    // With neither list configured, the page text can prove nothing. The URL test above has
    // already run, so such a platform can still be judged not logged in by a redirect.
    if (row.logged_in_keywords.empty() && row.logged_out_markers.empty())
        return {LoginStatus::unknown, "no keywords configured"};
    auto in_hits = found_in(html, row.logged_in_keywords);
    if (!in_hits.empty()) return {LoginStatus::logged_in, "Logged in (detected: " + join(in_hits, ", ") + ")"};
    // No keyword matched by now. A platform with logged-out markers is judged by their absence, so
    // the last return is reached only when logged-in keywords are the sole list configured.
    if (!row.logged_out_markers.empty()) return {LoginStatus::logged_in, "no logged-out markers present"};
    return {LoginStatus::not_logged_in, "no logged_in keywords found"};
}

LoginChecker::LoginChecker(std::filesystem::path notification_file) : notification_file_(std::move(notification_file)) {}

LoginCheck LoginChecker::check_login(const PlatformLogin& p, const browser::BrowserHandle& browser) const {
    const std::string id = p.id;
    try {
        const KeywordRow row = keyword_row(p);
        if (row.check_page.empty()) return {LoginStatus::unknown, "Unsupported platform: " + id};
        try {
            browser->open(row.check_page);
        } catch (const cdp::NavigationError& e) {
            // A check page that fails to load still leaves a URL and a document to judge.
            log()->debug("check page of {} did not load: {}", id, e.what());
        }
        // URL and HTML are read after the pause, so a redirect or script that finishes within it
        // is part of what gets judged.
        util::pause_for(2);
        std::string url = browser->url();
        // Without a URL from the browser, the check page's own address is judged and the HTML
        // carries the decision.
        if (url.empty()) url = row.check_page;
        std::string html = browser->html();
        return judge_check_page(p, url, html);
    } catch (const std::exception& e) {
        log()->error("check_login {} failed: {}", id, e.what());
        return {LoginStatus::unknown, std::string("check failed: ") + e.what()};
    }
}

LoginCheck LoginChecker::check_by_cookies(const PlatformLogin& p, const browser::BrowserHandle& browser) const {
    const auto& names = p.auth_cookies;
    // The fallback navigates: check_login opens the check page in this browser, whereas the cookie
    // path leaves the current page alone.
    if (names.empty()) return check_login(p, browser);
    std::vector<cdp::Cookie> cookies;
    try {
        cookies = browser->cookies(cdp::CookieScope::page);
    } catch (const std::exception& e) {
        log()->warn("cookie check failed for {}: {}", p.id, e.what());
        return check_login(p, browser);
    }
    std::vector<std::string> hits;
    for (const auto& n : names) {
        for (const auto& c : cookies) {
            if (c.name == n) {
                hits.push_back(n);
                // Cookies of the same name can exist for several paths or domains; stopping at the
                // first lists each configured name once.
                break;
            }
        }
    }
    if (!hits.empty()) return {LoginStatus::logged_in, "auth cookies: " + quoted_list(hits)};
    return {LoginStatus::not_logged_in, "no auth cookies"};
}

std::pair<bool, std::string> LoginChecker::verify_login_with_keywords(const std::string& html, const PlatformLogin& p) {
    // Only logged-in keywords count here, not URL or logged-out markers, so a platform without
    // such keywords gets false for whatever HTML is passed.
    auto hits = found_in(html, keyword_row(p).logged_in_keywords);
    if (!hits.empty()) return {true, "Logged in (detected: " + join(hits, ", ") + ")"};
    return {false, "Not logged in or session expired"};
}

std::string LoginChecker::login_expired_notice(const PlatformLogin& p, const std::string& local_time) {
    // Parentheses matter: they give 60 equals signs, while braces would choose the
    // initializer-list constructor and give a two-character string.
    const std::string rule(60, '=');
    return "\n" + rule + "\n[Login Expired]\nPlatform: " + p.id + "\nTime: " + local_time +
           "\nRe-login: " + get_login_command(p) + "\n" + rule + "\n";
}

// A method other than the three known ones does nothing. A failed file write is logged and not
// passed on to the caller.
void LoginChecker::notify_login_expired(const PlatformLogin& p, const std::string& method) const {
    const std::string text = login_expired_notice(p, local_time_text());
    if (method == "log" || method == "all") log()->warn("{}", text);
    if (method == "file" || method == "all") {
        try {
            std::ofstream f(notification_file_, std::ios::app | std::ios::binary);
            if (!f) throw std::runtime_error("cannot open " + notification_file_.string());
            f << text << "\n";
            // Stream output is buffered, so a write error may show only at the flush; the state is
            // therefore tested after it.
            f.flush();
            if (!f) throw std::runtime_error("write to " + notification_file_.string() + " failed");
        } catch (const std::exception& e) {
            log()->error("could not write notification file: {}", e.what());
        }
    }
}

bool LoginChecker::poll_until_logged_in(const browser::BrowserHandle& browser, const PlatformLogin& p, int wait_seconds,
                                        int poll_interval, std::ostream* out) const {
    std::ostream& os = out_or_stdout(out);
    // A zero or negative interval becomes 1, as the loop would otherwise not advance.
    const int step = poll_interval > 0 ? poll_interval : 1;
    // `elapsed` adds up the pauses only, not the time the checks take. With 180 and 5 the checks
    // run at 0, 5, ... 180, which is 37 checks, and a pause also follows the last one.
    for (int elapsed = 0; elapsed <= wait_seconds; elapsed += step) {
        auto [status, detail] = check_by_cookies(p, browser);
        if (status == LoginStatus::logged_in) {
            os << "\n[t+" << elapsed << "s] LOGGED IN  (" << detail << ")" << std::endl;
            return true;
        }
        std::string url;
        try {
            url = browser.url();
        } catch (...) {
            // The URL only decorates the progress line, so a failed read leaves it empty and the
            // polling goes on.
            util::note_ignored_error("login/login_checker: url = browser.url()");
        }
        os << "  [t+" << std::setw(3) << elapsed << "s] " << status_value(status) << " (" << detail
           << ", url=" << util::utf8_prefix(url, 60) << ") - waiting..." << std::endl;
        util::pause_for(step);
    }
    os << "\nTimed out after " << wait_seconds << "s." << std::endl;
    return false;
}

LoginCheck LoginChecker::check_platform_login_status(const PlatformLogin& p,
                                                     const std::function<browser::BrowserHandle()>& factory) const {
    browser::BrowserHandle b;
    try {
        // An empty `factory` leaves a default handle, which the test below turns into an unknown
        // status.
        b = factory ? factory() : browser::BrowserHandle();
    } catch (const std::exception& e) {
        return {LoginStatus::unknown, std::string("browser factory failed: ") + e.what()};
    }
    if (!b) return {LoginStatus::unknown, "browser factory returned None"};
    LoginCheck result{LoginStatus::unknown, ""};
    try {
        std::string page = keyword_row(p).check_page;
        try {
            b->open(page.empty() ? "about:blank" : page);
        } catch (...) {
            // The cookie check below does not need the page to have loaded.
            util::note_ignored_error("login/login_checker: b->open(page.empty() ? \"about:blank\" : page)");
        }
        util::pause_for(2);
        // For a platform without cookie names this opens the check page a second time, through
        // check_login.
        result = check_by_cookies(p, b);
    } catch (const std::exception& e) {
        result = {LoginStatus::unknown, std::string("check failed: ") + e.what()};
    }
    try {
        // Quitting has its own try block, so a failure here cannot replace the result already
        // obtained.
        b.quit();
    } catch (...) {
        util::note_ignored_error("login/login_checker: b.quit()");
    }
    return result;
}

}  // namespace tarnwicket::login
