/*
 * Logs the user in to one or more platforms by QR code and tells whether saved logins still hold.
 * login_tool_main takes the chosen platforms one after another; login_and_wait opens the login
 * page, notes the marker cookies, polls them, and once one is present lets verify_session_alive
 * judge the private page. deep_verify_login and diagnose_login load that page too, first in a
 * pooled browser and then in a fresh one, holding the platform's fetch lock while they do. Pages,
 * cookies and markers come from login_page_for.
 */
#include "login/interactive_login.h"

#include <CLI/CLI.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <regex>

#include "browser/fetch_slots.h"
#include "browser/pool.h"
#include "browser/launch_options.h"
#include "login/login_checker.h"
#include "login/platform_browser.h"
#include "browser/profiles.h"
#include "shell/config.h"
#include "shell/hosts.h"
#include "shell/logging.h"
#include "system/taskbar.h"
#include "util/command_line.h"
#include "util/pause.h"
#include "util/text.h"
#include "util/ignored.h"

namespace tarnwicket::login {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

// Fetched on the first call, so no logger is requested during static initialization.
shell::Logger log() {
    static auto l = shell::get_logger("app.auto_login");
    return l;
}

// The pooled and the fresh attempt each pass this to fetch_lock, so one check can wait for the
// lock twice.
constexpr double FETCH_LOCK_WAIT_SECONDS = 120;
// Kept short because locators are tried one after another: five that are missing can cost about 2
// seconds.
constexpr double ELEMENT_WAIT_SECONDS = 0.4;
constexpr double DIAG_ELEMENT_WAIT_SECONDS = 0.3;

std::string rule64() { return std::string(64, '='); }

// Empty when the URL cannot be read; usable_url rejects that, so the navigation loops try again.
std::string url_of(const browser::BrowserHandle& b) {
    try {
        return b.url();
    } catch (...) {
        util::note_ignored_error("login/interactive_login: return b.url()");
        return {};
    }
}

std::string html_of(const browser::BrowserHandle& b) {
    try {
        return b->html();
    } catch (...) {
        util::note_ignored_error("login/interactive_login: return b->html()");
        return {};
    }
}

bool usable_url(const std::string& lower) {
    return lower.rfind("http", 0) == 0 && lower.find("about:blank") == std::string::npos;
}

std::string join(const std::vector<std::string>& v, const std::string& sep) {
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) out += (i ? sep : "") + v[i];
    return out;
}

// Current non-empty values of the marker cookies, over every cookie domain; a later cookie of the
// same name wins.
std::map<std::string, std::string> marker_values(const browser::BrowserHandle& b, const std::vector<std::string>& names) {
    std::map<std::string, std::string> out;
    std::vector<cdp::Cookie> cookies;
    try {
        cookies = b->cookies(cdp::CookieScope::browser);
    } catch (...) {
        util::note_ignored_error("login/interactive_login: cookies = b->cookies(cdp::CookieScope::browser)");
        // An empty map makes a polling round look as if no cookie were there, so a failed read
        // never leads to a navigation.
        return out;
    }
    for (const auto& c : cookies) {
        // A cookie without a value counts as absent, so one that was cleared cannot pass for a
        // login.
        if (c.value.empty()) continue;
        for (const auto& n : names)
            if (c.name == n) out[n] = c.value;
    }
    return out;
}

// Prepares the profile, launches in at most two tries and navigates in at most three. Launch
// trouble is printed and thrown as LoginBrowserUnavailable; navigation trouble is only printed,
// and the open browser is still returned.
browser::BrowserHandle launch_login_browser(const std::string& platform, const LoginPage& pages, bool fresh,
                                           std::ostream& out) {
    // Comes before the deletion below, so a missing browser layer does not cost the user the old
    // profile.
    if (!browser_layer_available()) {
        out << "ERROR: " << browser_layer_missing_message() << std::endl;
        throw LoginBrowserUnavailable(browser_layer_missing_message());
    }
    const fs::path profile = module_profile_dir(platform_module(platform));
    std::error_code ec;
    // Drops the old cookies with the profile, which has to happen before a browser is running on
    // the directory.
    if (fresh && fs::exists(profile, ec)) fs::remove_all(profile, ec);
    fs::create_directories(profile, ec);

    browser::BrowserHandle b;
    // Ends as soon as a browser is up. The second failure throws, so behind this loop the handle
    // is never empty.
    for (int attempt = 1; attempt <= 2 && !b; ++attempt) {
        try {
            auto opts = browser::launch_options_for(browser::LaunchSite::interactive_login, platform, false);
            b = browser::BrowserHandle(cdp::Browser::launch(opts));
        } catch (const std::exception& e) {
            if (attempt == 1) {
                out << "登录浏览器启动失败,重试: " << e.what() << std::endl;
                util::pause_for(2);
            } else {
                const std::string failure = std::string("登录浏览器启动失败(重试后仍失败): ") + e.what();
                out << "ERROR: " << failure << std::endl;
                throw LoginBrowserUnavailable(failure);
            }
        }
    }
    for (int attempt = 1; attempt <= 3; ++attempt) {
        try {
            b->open(pages.login_page);
        } catch (const std::exception& e) {
            out << "登录页导航异常(" << attempt << "/3),重试: " << e.what() << std::endl;
            util::pause_for(1.5);
            continue;
        }
        // Opening can succeed and still leave a blank page, so the URL is tested as well as the
        // exception.
        const std::string url = url_of(b);
        if (usable_url(util::to_lower(url))) break;
        out << "登录页疑似空白(url=" << (url.empty() ? "blank" : url) << "),重试导航(" << attempt << "/3)" << std::endl;
        util::pause_for(1.5);
    }
    return b;
}

// Accepts an empty handle, so callers can use it without knowing whether their launch succeeded.
void quit_quietly(const browser::BrowserHandle& b) {
    if (!b) return;
    try {
        b.quit();
    } catch (...) {
        util::note_ignored_error("login/interactive_login: b.quit()");
    }
}

// A launch error passes through to the caller. The process id may be absent, and then the taskbar
// button is left alone.
browser::BrowserHandle launch_fresh_offscreen(const std::string& platform) {
    auto opts = browser::launch_options_for(browser::LaunchSite::deep_verify, platform, false);
    browser::BrowserHandle b(cdp::Browser::launch(opts));
    if (auto pid = b.pid()) system::hide_offscreen_taskbar_button(*pid);
    return b;
}

// Decides by the first character: ".box", "#app" and "[role]" are looked up as selectors, while
// "登录" or "div.box" is searched as plain text in the source.
bool is_css_candidate(const std::string& c) { return !c.empty() && (c[0] == '.' || c[0] == '#' || c[0] == '['); }

// Fills the record in place, so what was read before an exception stays in it. Only a navigation
// error, a failed title and a failed dump are absorbed here; a failure to read the source reaches
// diagnose_login.
void collect(DiagnosisRecord& r, const browser::BrowserHandle& b, const LoginPage& pages) {
    try {
        b->open(pages.private_page);
    } catch (const cdp::NavigationError&) {
        // Where it landed is part of the observation.
        util::note_ignored_error("login/interactive_login: opening the private page");
    }
    // Gives redirects and page scripts time to finish before the URL, title and source are read.
    util::pause_for(6);
    r.final_url = url_of(b);
    std::string title;
    try {
        title = b->title();
    } catch (...) {
        util::note_ignored_error("login/interactive_login: title = b->title()");
    }
    r.title = util::utf8_prefix(title, 120);
    // Read directly and not through html_of, so that a failure becomes an error in the record
    // instead of an empty page without findings.
    const std::string html = b->html();
    // The source is dumped only when this variable is set and not empty. The file is named after
    // the platform and truncated, so each run replaces the previous one.
    if (auto dir = shell::env_value("DIAG_HTML_DIR"); dir && !dir->empty()) {
        try {
            fs::create_directories(*dir);
            const fs::path file = fs::path(*dir) / (r.platform + ".html");
            std::ofstream f(file, std::ios::binary | std::ios::trunc);
            f << html;
            // Closed before the test because buffered data may only be written now; a full disk
            // would otherwise go unnoticed.
            f.close();
            if (!f) throw std::runtime_error("cannot write " + file.string());
            r.html_file = file.string();
            // Counts characters, not bytes: "登录" adds 2 here but takes 6 bytes in the file.
            r.html_len = static_cast<long long>(util::utf8_length(html));
        } catch (const std::exception& e) {
            // A failed dump is only noted; the selectors and the snippet are still collected.
            r.html_dump_err = util::utf8_prefix(e.what(), 80);
        }
    }
    // The record may hold entries from a failed pooled attempt, which would appear twice after the
    // fresh one.
    r.selectors.clear();
    for (const auto& c : pages.diag_candidates) {
        bool found = false;
        if (is_css_candidate(c)) {
            try {
                // Presence in the page is enough here, whereas element_seen also asks whether the
                // element is displayed.
                found = b->find("css:" + c, DIAG_ELEMENT_WAIT_SECONDS).has_value();
            } catch (...) {
                util::note_ignored_error("login/interactive_login: found = b->find(\"css:\" + c, DIAG_ELEMENT_WAIT_SECONDS).ha...");
                found = false;
            }
        } else {
            found = html.find(c) != std::string::npos;
        }
        r.selectors.emplace_back(c, found);
    }
    r.html_snippet = diagnosis_html_snippet(html);
}

}  // namespace

// Keeps the order of the rows and leaves out those without login pages.
std::vector<std::string> login_platforms() {
    std::vector<std::string> ids;
    for (const auto& row : login_rows())
        if (row.pages) ids.push_back(row.id);
    return ids;
}

bool is_login_platform(const std::string& platform) {
    const PlatformLogin* row = find_login(platform);
    return row && row->pages;
}

// Least number of seconds between two verifications during a login. Each one navigates the browser
// the user is working in, so a smaller value interrupts more often. A value that cannot be read
// gives the same 25 as a missing one.
int login_verify_interval_sec() {
    try {
        return static_cast<int>(shell::env_int("LOGIN_VERIFY_INTERVAL_SEC", 25));
    } catch (...) {
        util::note_ignored_error("login/interactive_login: return static_cast<int>(shell::env_int(\"LOGIN_VERIFY_INTE...");
        return 25;
    }
}

// Throws the same exception type for an unknown platform and for one without pages;
// verify_session_alive and diagnose_login catch exactly that type.
LoginPage login_page_for(const std::string& p) {
    const PlatformLogin* row = find_login(p);
    if (!row || !row->pages) throw std::invalid_argument("Unsupported platform: " + p);
    const LoginPages& pages = *row->pages;
    // Filled by position, so the order must follow the members of LoginPage. Two marker lists in
    // the wrong order would turn verdicts around.
    return {pages.login_page.url(),         pages.marker_cookies,     pages.private_page.url(),
            pages.logged_out_elements,      pages.logged_in_elements, pages.diag_candidates};
}

std::vector<std::string> login_url_markers() {
    std::vector<std::string> markers = {"/login",  "/passport",    "passport.",    "/signin",
                                        "/newlogin", "servicelogin", "website-login"};
    for (const auto& row : login_rows())
        for (const auto& role : row.shared_signin_hosts) markers.push_back(util::to_lower(shell::host_authority(role)));
    return markers;
}

// Searched in the page source exactly as written, so case and punctuation matter; for the URL the
// caller lowers them first.
const std::vector<std::string>& antibot_markers() {
    static const std::vector<std::string> v = {"验证码中间页", "IP存在风险", "安全限制", "访问验证",
                                               "\"result\":2,\"error_msg\"", "unusual traffic detected"};
    return v;
}

// Collects class and id names first, then quoted attribute values: .login-box #qr [class="a b"]
// gives "login-box", "qr" and "a b". Tag and attribute names are left out, so div[hidden] gives an
// empty list.
std::vector<std::string> selector_names(const std::string& css) {
    std::vector<std::string> names;
    static const std::regex word(R"re([.#]([A-Za-z0-9_-]+))re");
    static const std::regex quoted(R"re(=\s*(?:'([^']*)'|"([^"]*)"))re");
    for (auto it = std::sregex_iterator(css.begin(), css.end(), word); it != std::sregex_iterator(); ++it)
        names.push_back((*it)[1].str());
    // Exactly one of the two groups matches, the first for single quotes and the second for double
    // quotes. An empty pair of quotes gives an empty name, which element_seen skips.
    for (auto it = std::sregex_iterator(css.begin(), css.end(), quoted); it != std::sregex_iterator(); ++it)
        names.push_back((*it)[1].matched ? (*it)[1].str() : (*it)[2].str());
    return names;
}

// A "css:" locator is checked in the source and then in the live page; any other locator is just a
// text to find in the given source.
bool element_seen(const browser::BrowserHandle& b, const std::string& html, const std::string& locator) {
    try {
        if (locator.rfind("css:", 0) != 0) return html.find(locator) != std::string::npos;
        // A find can answer from the document being left during a navigation; the names must be in the
        // source we judge.
        const auto names = selector_names(locator.substr(4));
        // One name found in the source is enough to ask the browser, and none gives false without
        // the wait of a lookup. A selector without names cannot be ruled out this way and goes
        // straight to the browser.
        if (!names.empty()) {
            bool any = false;
            for (const auto& n : names)
                if (!n.empty() && html.find(n) != std::string::npos) any = true;
            if (!any) return false;
        }
        auto el = b->find(locator, ELEMENT_WAIT_SECONDS);
        if (!el) return false;
        try {
            // An element that is present but hidden does not count, such as a login box kept in
            // the page for later.
            return el->displayed();
        } catch (...) {
            util::note_ignored_error("login/interactive_login: return el->displayed()");
            return true;  // a displayed state that cannot be read counts as shown
        }
    } catch (...) {
        // A failed lookup counts as not seen, so by itself it produces neither an "expired" nor an
        // "ok" verdict.
        util::note_ignored_error("login/interactive_login: return el->displayed()");
        return false;
    }
}

// Navigates the browser it is given, so the caller must have it to itself. The first matching test
// decides, in this order: block page, login URL, logged-out element, logged-in element. Standard
// exceptions come back as "unknown" with the reason in the detail text.
SessionVerdict verify_session_alive(const browser::BrowserHandle& b, const std::string& platform) {
    LoginPage pages;
    try {
        pages = login_page_for(platform);
    } catch (const std::invalid_argument&) {
        return {"unknown", "no verify URL for " + platform};
    }
    try {
        for (int attempt = 1; attempt <= 3; ++attempt) {
            try {
                b->open(pages.private_page);
            } catch (const std::exception& e) {
                log()->debug("verify navigate 异常({}/3) {}: {}", attempt, platform, e.what());
                util::pause_for(1.5);
                continue;
            }
            const std::string url = util::to_lower(url_of(b));
            if (usable_url(url)) break;
            log()->debug("verify 页疑似空白(url={})，重试({}/3) {}", url.empty() ? "blank" : url, attempt, platform);
            util::pause_for(1.5);
        }
        // A redirect to the login page or a login box drawn by script can come after the load;
        // reading at once would miss it.
        util::pause_for(6);
        const std::string final_url = url_of(b);
        const std::string lower_url = util::to_lower(final_url);
        const std::string html = html_of(b);
        // Comes first because a block page says nothing about the session, while its URL or text
        // could otherwise match a login marker and read as "expired".
        for (const auto& m : antibot_markers()) {
            if (html.find(m) != std::string::npos || lower_url.find(util::to_lower(m)) != std::string::npos)
                return {"unknown", "疑似反爬/异常页(" + m + ")，无法判定，建议重新登录确认"};
        }
        for (const auto& m : login_url_markers()) {
            if (!m.empty() && lower_url.find(m) != std::string::npos)
                return {"expired", "被踢到登录页: " + util::utf8_prefix(final_url, 80)};
        }
        // Logged-out signs go before logged-in ones, so a page showing both counts as "expired".
        for (const auto& loc : pages.logged_out_elements)
            if (element_seen(b, html, loc)) return {"expired", "检测到登录框/二维码(" + loc + ")"};
        for (const auto& loc : pages.logged_in_elements)
            if (element_seen(b, html, loc))
                return {"ok", "检测到已登录标志(" + loc + ") @ " + util::utf8_prefix(final_url, 60)};
        // Missing evidence is kept apart from "expired", because login_and_wait accepts "unknown"
        // when a marker cookie is new.
        return {"unknown", "无明确登录/未登录特征 @ " + util::utf8_prefix(final_url, 60) + "，建议重新登录确认"};
    } catch (const std::exception& e) {
        return {"unknown", std::string("navigate 失败: ") + e.what()};
    }
}

// Adds two statuses to those of verify_session_alive: "no_profile" when there is nothing saved to
// check, and "error" when no browser could give an answer.
SessionVerdict deep_verify_login(const std::string& platform) {
    if (!browser::profile_has_content(browser::profile_dir(platform))) return {"no_profile", "未登录过该平台"};
    // An open browser saves a launch and shows the very session that fetches use. If it fails, the
    // check falls through to a fresh browser.
    if (auto pooled = browser::peek_pooled_browser(platform)) {
        try {
            // Held until the verdict is there, so a fetch cannot navigate the same browser
            // meanwhile. Leaving the try block releases it, so the fresh attempt below does not
            // wait for its own lock.
            auto guard = browser::fetch_lock(FETCH_LOCK_WAIT_SECONDS, platform);
            auto [status, detail] = verify_session_alive(*pooled, platform);
            return {status, "(复用抓取会话) " + detail};
        } catch (const std::exception& e) {
            log()->warn("deep verify {} via pooled failed: {}，退回新开", platform, e.what());
        }
    }
    if (!browser_layer_available()) return {"error", browser_layer_missing_message()};
    // Lives outside the try block so it is quit after a failed verification too; after a failed
    // launch it is empty and quit_quietly skips it.
    browser::BrowserHandle fresh;
    SessionVerdict result;
    try {
        auto guard = browser::fetch_lock(FETCH_LOCK_WAIT_SECONDS, platform);
        fresh = launch_fresh_offscreen(platform);
        browser::move_window_offscreen(fresh);
        result = verify_session_alive(fresh, platform);
    } catch (const std::exception& e) {
        result = {"error", util::utf8_prefix(e.what(), 150)};
    }
    quit_quietly(fresh);
    return result;
}

// Returns the text around the first word of the list that occurs at all. The order of the list
// decides, not the position in the page, so "扫码登录" wins over an earlier "登录".
std::string diagnosis_html_snippet(const std::string& html) {
    const std::string lower = util::to_lower(html);
    for (const char* w : {"扫码登录", "登录", "sign in", "log in"}) {
        size_t pos = html.find(w);
        // The second search finds spellings such as "Sign In". Its position is applied to the
        // original text, so to_lower must not change the number of bytes before it.
        if (pos == std::string::npos) pos = lower.find(util::to_lower(w));
        if (pos == std::string::npos) continue;
        // Counted in characters: a cut in bytes gives Chinese pages a third of the text and breaks
        // the character at the cut.
        const size_t at = util::utf8_length(std::string_view(html).substr(0, pos));
        // Keeps 80 characters before the word and 120 from its start: a word at 200 gives 120 to
        // 319, and one at 30 gives the first 150. The test keeps the unsigned subtraction from
        // wrapping below zero.
        const size_t from = at >= 80 ? at - 80 : 0;
        std::string snip = util::utf8_substr(html, from, at + 120 - from);
        // Puts the snippet on one line. Working on bytes is fine, as neither value occurs inside a
        // multi-byte UTF-8 character.
        for (auto& ch : snip)
            if (ch == '\n' || ch == '\r') ch = ' ';
        return snip;
    }
    return "";
}

// Keys come out in the order they are assigned. The optional ones are left out when unset, not
// written as null.
ordered_json to_json(const DiagnosisRecord& r) {
    ordered_json j;
    j["platform"] = r.platform;
    j["final_url"] = r.final_url;
    j["title"] = r.title;
    // Made an object explicitly, so a record without selectors gives {} and not null.
    ordered_json sel = ordered_json::object();
    for (const auto& [k, v] : r.selectors) sel[k] = v;
    j["selectors"] = sel;
    j["html_snippet"] = r.html_snippet;
    j["error"] = r.error;
    if (r.via) j["via"] = *r.via;
    if (r.html_file) j["html_file"] = *r.html_file;
    if (r.html_len) j["html_len"] = *r.html_len;
    if (r.html_dump_err) j["html_dump_err"] = *r.html_dump_err;
    return j;
}

// Follows the same pooled-then-fresh path as deep_verify_login but records what the page shows and
// gives no verdict. Standard exceptions from either attempt end up in the error field.
DiagnosisRecord diagnose_login(const std::string& platform) {
    DiagnosisRecord r;
    r.platform = platform;
    if (!browser::profile_has_content(browser::profile_dir(platform))) {
        r.error = "no_profile（未登录过）";
        return r;
    }
    LoginPage pages;
    try {
        pages = login_page_for(platform);
    } catch (const std::invalid_argument&) {
        r.error = "该平台无 verify URL（" + platform + " 免登录？）";
        return r;
    }
    if (auto pooled = browser::peek_pooled_browser(platform)) {
        try {
            auto guard = browser::fetch_lock(FETCH_LOCK_WAIT_SECONDS, platform);
            collect(r, *pooled, pages);
            // Set only after a complete collection, so a record without it has no finished
            // observation behind it.
            r.via = "pooled";
            return r;
        } catch (const std::exception& e) {
            // Stays in the record when the fresh attempt succeeds, so "fresh" together with this
            // text means the pooled browser was tried first. A later failure overwrites it.
            r.error = util::utf8_prefix(std::string("pooled failed: ") + e.what(), 100);
        }
    }
    if (!browser_layer_available()) {
        r.error = browser_layer_missing_message();
        return r;
    }
    browser::BrowserHandle fresh;
    try {
        auto guard = browser::fetch_lock(FETCH_LOCK_WAIT_SECONDS, platform);
        fresh = launch_fresh_offscreen(platform);
        collect(r, fresh, pages);
        r.via = "fresh";
    } catch (const std::exception& e) {
        r.error = util::utf8_prefix(e.what(), 150);
    }
    quit_quietly(fresh);
    return r;
}

// Watches the marker cookies and verifies only once one is present. A new or changed cookie needs
// a verdict other than "expired"; a cookie that was there from the start needs "ok". Returns false
// on time-out and throws when the browser cannot be started.
bool login_and_wait(const std::string& platform, bool fresh, int timeout_sec, int poll_sec, std::ostream* out_ptr,
                    const std::function<void()>& on_open) {
    std::ostream& out = out_ptr ? *out_ptr : std::cout;
    const LoginPage pages = login_page_for(platform);  // throws for an unsupported platform
    const fs::path profile = browser::profile_dir(platform);
    std::string upper = util::to_upper(platform);
    out << rule64() << "\n"
        << upper << " 自动登录\n"
        << rule64() << "\n"
        << "Profile:  " << profile.string() << "\n"
        << "Login URL: " << pages.login_page << "\n"
        << "特征 cookie: " << quoted_list(pages.marker_cookies) << "\n\n"
        << "浏览器将打开。请：\n"
        << "  1. 用 App 扫码登录（页面不会被自动刷新打断）\n"
        << "  2. 登录后约 5 秒内自动检测到 cookies 即结束\n"
        << "超时：" << timeout_sec << " 秒\n"
        << rule64() << std::endl;

    // Stands before the try block: if the launch throws, there is no browser to quit here.
    browser::BrowserHandle b = launch_login_browser(platform, pages, fresh, out);
    bool ok = false;
    try {
        // Called once, when the login page has been opened and before polling starts. An exception
        // from it closes the browser and goes on to the caller.
        if (on_open) on_open();
        // Taken after the page was opened, so cookies a site hands to guests belong to the
        // starting state and do not count as new.
        const auto baseline = marker_values(b, pages.marker_cookies);
        const int interval = login_verify_interval_sec();
        // Lets the first verification run at once for any interval up to 60. With 90 it has to
        // wait until second 30.
        long long last_verify = -60;
        long long last_print = 0;
        // The steady clock keeps the time-out independent of changes to the system time.
        const auto start = std::chrono::steady_clock::now();
        auto seconds_since_start = [&] {
            return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        };
        // Tested only at the start of a round, so a verification begun just before the limit is
        // finished and still counts.
        while (seconds_since_start() < timeout_sec) {
            const long long elapsed = static_cast<long long>(seconds_since_start());
            const auto current = marker_values(b, pages.marker_cookies);
            bool is_fresh = false;
            // With a=1 in the baseline, a=1 is old, while a=2 or an additional b=7 is new.
            for (const auto& [name, value] : current) {
                auto it = baseline.find(name);
                if (it == baseline.end() || it->second != value) is_fresh = true;
            }
            // Until a marker cookie shows up nothing navigates: the page being scanned stays as it is.
            if ((is_fresh || !current.empty()) && elapsed - last_verify >= interval) {
                // Set before the verification, so its own duration counts towards the interval:
                // one started at 30 with an interval of 25 allows the next from 55.
                last_verify = elapsed;
                const auto verdict = verify_session_alive(b, platform);
                const std::string& status = verdict.first;
                const std::string& detail = verdict.second;
                std::vector<std::string> present;
                for (const auto& n : pages.marker_cookies)
                    if (current.count(n)) present.push_back(n);
                auto success = [&](const std::string& tag) {
                    out << "\n✅ " << platform << " 登录成功（" << elapsed << "s, cookies: " << join(present, ", ")
                        << ", " << tag << ": " << detail << "）" << std::endl;
                };
                // A new cookie is evidence in itself, so an "unknown" page, for instance a block
                // page, does not prevent success.
                if (is_fresh && status != "expired") {
                    success(status == "ok" ? "verify=ok" : "verify=" + status + "（以新鲜 cookie 为准）");
                    ok = true;
                    break;
                }
                // Without a new cookie only a clear "ok" counts, as an old cookie may belong to a
                // session that has ended.
                if (status == "ok") {
                    success("verify=ok");
                    ok = true;
                    break;
                }
                out << "  [" << elapsed << "s] 等待确认：fresh=" << (is_fresh ? "True" : "False") << ", verify=" << status
                    << ": " << detail << std::endl;
            }
            if (elapsed - last_print >= 20) {
                out << "  ... 等待扫码中 (" << elapsed << "s)" << std::endl;
                last_print = elapsed;
            }
            util::pause_for(poll_sec);
        }
        if (!ok) out << "\n⏱  " << platform << " 登录超时（" << timeout_sec << "s）" << std::endl;
    } catch (...) {
        // Closes the browser for every kind of exception and passes the original one on to the
        // caller.
        quit_quietly(b);
        throw;
    }
    quit_quietly(b);
    return ok;
}

// "all" anywhere in the list replaces everything else. Otherwise the arguments are returned as
// given, with their order and repeats.
std::vector<std::string> select_login_platforms(const std::vector<std::string>& args) {
    for (const auto& a : args)
        if (a == "all") return login_platforms();
    return args;
}

// A given `login` runner takes the place of the browser flow, and the logging setup is then
// skipped too.
int login_tool_main(int argc, char** argv, const LoginRunner& login, std::ostream* out_ptr) {
    std::ostream& out = out_ptr ? *out_ptr : std::cout;
    CLI::App app{"多平台自动登录工具"};
    std::vector<std::string> platforms;
    bool keep = false;
    int timeout = 600;
    // The accepted values follow the rows, so a platform that gains login pages is accepted
    // without a change here.
    std::vector<std::string> choices = login_platforms();
    choices.push_back("all");
    app.add_option("platforms", platforms, "要登录的平台（all = 列表中的全部平台）")->check(CLI::IsMember(choices));
    app.add_flag("--keep", keep, "保留现有 profile，仅在已登录基础上验证（默认是清掉重登）");
    app.add_option("--timeout", timeout, "每个平台超时秒数")->capture_default_str();
    // Both output arguments are the same stream, so help and usage errors go where the rest of the
    // output goes.
    if (auto code = util::parse_command_line(app, argc, argv, out, out)) return *code;
    if (platforms.empty()) {
        out << app.help() << std::flush;
        return 0;
    }
    if (!login) {
        shell::add_stderr_output_long();
        shell::set_root_level(spdlog::level::info);
    }
    std::vector<std::pair<std::string, bool>> results;
    for (const auto& p : select_login_platforms(platforms)) {
        // Stays false when an exception ends this platform's turn. The platform still gets its
        // line in the summary, and the next one is tried.
        bool ok = false;
        try {
            // Without --keep the profile is deleted and the login starts over; with it the saved
            // cookies form the baseline and need an "ok".
            ok = login ? login(p, !keep, timeout) : login_and_wait(p, !keep, timeout, 5, &out);
        } catch (const LoginBrowserUnavailable&) {
            util::note_ignored_error("login/interactive_login: the launch failure is already printed");
        } catch (const std::exception& e) {
            out << "ERROR: " << p << ": " << e.what() << std::endl;
        }
        results.emplace_back(p, ok);
    }
    out << "\n" << rule64() << "\n登录结果汇总\n" << rule64() << "\n";
    for (const auto& [p, ok] : results) out << "  " << (ok ? "✅" : "❌") << " " << p << "\n";
    out << std::flush;
    // One failed platform is enough for exit status 1, even if all the others succeeded.
    bool all_ok = true;
    for (const auto& r : results) all_ok = all_ok && r.second;
    return all_ok ? 0 : 1;
}

}  // namespace tarnwicket::login
