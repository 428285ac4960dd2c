#include "login/login_checker.h"

#include <chrono>
#include <ctime>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <sstream>

#include "cdp/errors.h"
#include "shell/hosts.h"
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

struct PlatformInfo {
    Platform platform;
    const char* id;
};

constexpr PlatformInfo kPlatforms[] = {
    {Platform::bilibili, "bilibili"}, {Platform::xiaohongshu, "xiaohongshu"}, {Platform::douyin, "douyin"},
    {Platform::kuaishou, "kuaishou"}, {Platform::weibo, "weibo"},             {Platform::zhihu, "zhihu"},
    {Platform::youtube, "youtube"},   {Platform::tiktok, "tiktok"},           {Platform::xiaoyuzhou, "xiaoyuzhou"},
    {Platform::cctv, "cctv"},
};

// A host name used as a marker. host:port rather than the bare name, so that loopback servers standing
// in for several hosts of one platform (all named 127.0.0.1) stay apart.
std::string host_marker(const char* role) { return shell::host_authority(role); }

std::string root_of(const char* role) { return shell::host_url(role, "/"); }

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
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

std::ostream& out_or_stdout(std::ostream* out) { return out ? *out : std::cout; }

}  // namespace

const std::vector<Platform>& all_platforms() {
    static const std::vector<Platform> v = [] {
        std::vector<Platform> r;
        for (const auto& p : kPlatforms) r.push_back(p.platform);
        return r;
    }();
    return v;
}

std::string platform_id(Platform p) {
    for (const auto& i : kPlatforms)
        if (i.platform == p) return i.id;
    return {};
}

bool is_platform(std::string_view id, Platform p) { return id == platform_id(p); }

std::optional<Platform> platform_from_id(std::string_view id) {
    for (const auto& i : kPlatforms)
        if (id == i.id) return i.platform;
    return std::nullopt;
}

std::string status_value(LoginStatus s) {
    switch (s) {
        case LoginStatus::logged_in: return "logged_in";
        case LoginStatus::not_logged_in: return "not_logged_in";
        case LoginStatus::expired: return "expired";
        case LoginStatus::unknown: return "unknown";
    }
    return "unknown";
}

bool requires_login(Platform p) {
    switch (p) {
        case Platform::bilibili:
        case Platform::xiaohongshu:
        case Platform::douyin:
        case Platform::kuaishou:
        case Platform::weibo:
        case Platform::zhihu: return true;
        case Platform::youtube:
        case Platform::tiktok:
        case Platform::xiaoyuzhou:
        case Platform::cctv: return false;
    }
    return false;
}

const std::vector<std::string>& auth_cookies(Platform p) {
    static const std::vector<std::string> bilibili = {"SESSDATA", "bili_jct", "DedeUserID"};
    static const std::vector<std::string> xhs = {"web_session", "webId", "xsecappid"};
    static const std::vector<std::string> douyin = {"sessionid",   "sessionid_ss",        "sid_tt",
                                                    "uid_tt",      "passport_csrf_token", "passport_auth_status"};
    static const std::vector<std::string> kuaishou = {"passToken", "kuaishou.server.web_st", "kuaishou.server.web_ph",
                                                      "kuaishou.web.st"};
    static const std::vector<std::string> weibo = {"SUB", "SUBP", "ALF"};
    static const std::vector<std::string> zhihu = {"z_c0", "z_c1", "BEC"};
    static const std::vector<std::string> youtube = {"SAPISID", "__Secure-1PSID", "__Secure-3PSID", "LOGIN_INFO"};
    static const std::vector<std::string> tiktok = {"sessionid", "sessionid_ss", "sid_tt", "tt_chain_token",
                                                    "passport_csrf_token"};
    static const std::vector<std::string> none;
    switch (p) {
        case Platform::bilibili: return bilibili;
        case Platform::xiaohongshu: return xhs;
        case Platform::douyin: return douyin;
        case Platform::kuaishou: return kuaishou;
        case Platform::weibo: return weibo;
        case Platform::zhihu: return zhihu;
        case Platform::youtube: return youtube;
        case Platform::tiktok: return tiktok;
        case Platform::xiaoyuzhou:
        case Platform::cctv: return none;
    }
    return none;
}

KeywordRow keyword_row(Platform p) {
    switch (p) {
        case Platform::bilibili:
            return {root_of("bilibili.web"), {"/login", host_marker("bilibili.passport")}, {"投稿", "header-avatar"},
                    {"header-login-entry", "立即登录"}};
        case Platform::xiaohongshu:
            return {root_of("xiaohongshu.web"),
                    {"/login", "/passport"},
                    {"user-avatar", "user-info", "avatar-wrapper"},
                    {"扫码登录", "立即登录", "login-container"}};
        case Platform::douyin:
            return {shell::host_url("douyin.web", "/user/self"),
                    {"/login", host_marker("douyin.passport")},
                    {"退出登录", "semi-avatar"},
                    {"扫码登录", "登录抖音", host_marker("douyin.passport")}};
        case Platform::kuaishou:
            return {shell::host_url("kuaishou.web", "/profile"),
                    {host_marker("kuaishou.passport")},
                    {"退出登录", "header-user-name"},
                    {"sidebar-login-button", host_marker("kuaishou.passport")}};
        case Platform::weibo:
            return {root_of("weibo.web"),
                    {host_marker("weibo.passport"), "/login"},
                    {"woo-avatar-main", "全部关注"},
                    {"立即登录", "扫码登录", "登录后"}};
        case Platform::zhihu:
            return {root_of("zhihu.web"), {"/signin", "/login"}, {"写文章", "创作中心"}, {"立即登录", "登录知乎"}};
        case Platform::youtube:
            return {shell::host_url("youtube.web", "/account"),
                    {"/signin", host_marker("google.accounts")},
                    {"account-info-header", "ytd-account-section-list"},
                    {"Sign in", "yt-icon-button-sign-in"}};
        case Platform::tiktok:
            return {shell::host_url("tiktok.web", "/setting"),
                    {"/login", "/signup"},
                    {"nav-user-actions", "user-avatar"},
                    {"Log in to TikTok", "login-modal"}};
        case Platform::xiaoyuzhou: return {root_of("xiaoyuzhou.web"), {}, {}, {}};
        case Platform::cctv: return {root_of("cctv.video"), {}, {}, {}};
    }
    return {};
}

std::string get_login_command(Platform p) {
    switch (p) {
        case Platform::xiaoyuzhou: return "（小宇宙是公开内容，无需登录）";
        case Platform::cctv: return "（央视是公开内容，无需登录）";
        default: return "tarnwicket-login-" + platform_id(p) + " --login";
    }
}

std::string get_login_command(std::string_view id) {
    auto p = platform_from_id(id);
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

LoginCheck judge_check_page(Platform p, const std::string& url, const std::string& html) {
    const KeywordRow row = keyword_row(p);
    const std::string lower_url = util::to_lower(url);
    for (const auto& m : row.signin_url_markers) {
        if (!m.empty() && lower_url.find(util::to_lower(m)) != std::string::npos)
            return {LoginStatus::not_logged_in, "Redirected to login ('" + m + "')"};
    }
    auto out_hits = found_in(html, row.logged_out_markers);
    if (!out_hits.empty()) return {LoginStatus::not_logged_in, "Logged-out markers: " + join(out_hits, ", ")};
    if (row.logged_in_keywords.empty() && row.logged_out_markers.empty())
        return {LoginStatus::unknown, "no keywords configured"};
    auto in_hits = found_in(html, row.logged_in_keywords);
    if (!in_hits.empty()) return {LoginStatus::logged_in, "Logged in (detected: " + join(in_hits, ", ") + ")"};
    if (!row.logged_out_markers.empty()) return {LoginStatus::logged_in, "no logged-out markers present"};
    return {LoginStatus::not_logged_in, "no logged_in keywords found"};
}

LoginChecker::LoginChecker(std::filesystem::path notification_file) : notification_file_(std::move(notification_file)) {}

LoginCheck LoginChecker::check_login(Platform p, const browser::BrowserHandle& browser) const {
    const std::string id = platform_id(p);
    try {
        const KeywordRow row = keyword_row(p);
        if (row.check_page.empty()) return {LoginStatus::unknown, "Unsupported platform: " + id};
        try {
            browser->open(row.check_page);
        } catch (const cdp::NavigationError& e) {
            // A check page that fails to load still leaves a URL and a document to judge.
            log()->debug("check page of {} did not load: {}", id, e.what());
        }
        util::pause_for(2);
        std::string url = browser->url();
        if (url.empty()) url = row.check_page;
        std::string html = browser->html();
        return judge_check_page(p, url, html);
    } catch (const std::exception& e) {
        log()->error("check_login {} failed: {}", id, e.what());
        return {LoginStatus::unknown, std::string("check failed: ") + e.what()};
    }
}

LoginCheck LoginChecker::check_by_cookies(Platform p, const browser::BrowserHandle& browser) const {
    const auto& names = auth_cookies(p);
    if (names.empty()) return check_login(p, browser);
    std::vector<cdp::Cookie> cookies;
    try {
        cookies = browser->cookies(cdp::CookieScope::page);
    } catch (const std::exception& e) {
        log()->warn("cookie check failed for {}: {}", platform_id(p), e.what());
        return check_login(p, browser);
    }
    std::vector<std::string> hits;
    for (const auto& n : names) {
        for (const auto& c : cookies) {
            if (c.name == n) {
                hits.push_back(n);
                break;
            }
        }
    }
    if (!hits.empty()) return {LoginStatus::logged_in, "auth cookies: " + quoted_list(hits)};
    return {LoginStatus::not_logged_in, "no auth cookies"};
}

std::pair<bool, std::string> LoginChecker::verify_login_with_keywords(const std::string& html, Platform p) {
    auto hits = found_in(html, keyword_row(p).logged_in_keywords);
    if (!hits.empty()) return {true, "Logged in (detected: " + join(hits, ", ") + ")"};
    return {false, "Not logged in or session expired"};
}

std::string LoginChecker::login_expired_notice(Platform p, const std::string& local_time) {
    const std::string rule(60, '=');
    return "\n" + rule + "\n[Login Expired]\nPlatform: " + platform_id(p) + "\nTime: " + local_time +
           "\nRe-login: " + get_login_command(p) + "\n" + rule + "\n";
}

void LoginChecker::notify_login_expired(Platform p, const std::string& method) const {
    const std::string text = login_expired_notice(p, local_time_text());
    if (method == "log" || method == "all") log()->warn("{}", text);
    if (method == "file" || method == "all") {
        try {
            std::ofstream f(notification_file_, std::ios::app | std::ios::binary);
            if (!f) throw std::runtime_error("cannot open " + notification_file_.string());
            f << text << "\n";
            f.flush();
            if (!f) throw std::runtime_error("write to " + notification_file_.string() + " failed");
        } catch (const std::exception& e) {
            log()->error("could not write notification file: {}", e.what());
        }
    }
}

bool LoginChecker::poll_until_logged_in(const browser::BrowserHandle& browser, Platform p, int wait_seconds,
                                        int poll_interval, std::ostream* out) const {
    std::ostream& os = out_or_stdout(out);
    const int step = poll_interval > 0 ? poll_interval : 1;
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
            util::note_ignored_error("login/login_checker: url = browser.url()");
        }
        os << "  [t+" << std::setw(3) << elapsed << "s] " << status_value(status) << " (" << detail
           << ", url=" << util::utf8_prefix(url, 60) << ") - waiting..." << std::endl;
        util::pause_for(step);
    }
    os << "\nTimed out after " << wait_seconds << "s." << std::endl;
    return false;
}

LoginCheck LoginChecker::check_platform_login_status(Platform p,
                                                     const std::function<browser::BrowserHandle()>& factory) const {
    browser::BrowserHandle b;
    try {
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
        result = check_by_cookies(p, b);
    } catch (const std::exception& e) {
        result = {LoginStatus::unknown, std::string("check failed: ") + e.what()};
    }
    try {
        b.quit();
    } catch (...) {
        util::note_ignored_error("login/login_checker: b.quit()");
    }
    return result;
}

}  // namespace tarnwicket::login
