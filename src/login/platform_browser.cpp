#include "login/platform_browser.h"

#include <stdexcept>

#include "browser/pool.h"
#include "login/login_status.h"
#include "browser/profiles.h"
#include "shell/hosts.h"
#include "shell/logging.h"
#include "util/pause.h"
#include "util/text.h"
#include "util/ignored.h"

namespace tarnwicket::login {

namespace fs = std::filesystem;

namespace {

shell::Logger log_for(const PlatformModule& m) { return shell::get_logger("app." + m.id + "_scraper"); }

std::vector<PlatformModule> build_modules() {
    auto gated = [](std::string id, std::string display, bool needs_content, std::string failure, std::string relogin,
                    browser::LaunchSite site, std::string web_role) {
        PlatformModule m;
        m.id = std::move(id);
        m.display = std::move(display);
        m.migrates = true;
        m.profile_needs_content = needs_content;
        m.gated = true;
        m.poolable = true;
        m.verify = VerifyKind::page_check;
        m.failure_line = std::move(failure);
        m.relogin_line = std::move(relogin);
        m.site = site;
        m.web_role = std::move(web_role);
        return m;
    };
    std::vector<PlatformModule> v;
    v.push_back(gated(platform_id(Platform::bilibili), "Bilibili", true, "Bilibili login check failed: ", "Please re-login: ",
                      browser::LaunchSite::platform_factory, "bilibili.web"));
    v.push_back(gated(platform_id(Platform::xiaohongshu), "Xiaohongshu", false, "Xiaohongshu login verification failed: ",
                      "Please re-login to Xiaohongshu: ", browser::LaunchSite::xhs_factory, "xiaohongshu.web"));
    v.push_back(gated(platform_id(Platform::douyin), "Douyin", false, "Douyin login verification failed: ", "Please re-login to Douyin: ",
                      browser::LaunchSite::platform_factory, "douyin.web"));
    v.push_back(gated(platform_id(Platform::kuaishou), "Kuaishou", false, "Kuaishou login verification failed: ",
                      "Please re-login to Kuaishou: ", browser::LaunchSite::platform_factory, "kuaishou.web"));
    v.push_back(gated(platform_id(Platform::weibo), "Weibo", false, "Weibo login verification failed: ", "Please re-login to Weibo: ",
                      browser::LaunchSite::platform_factory, "weibo.web"));
    v.push_back(gated(platform_id(Platform::zhihu), "Zhihu", false, "Zhihu login failed: ", "Please re-login to Zhihu: ",
                      browser::LaunchSite::platform_factory, "zhihu.web"));

    PlatformModule yt;
    yt.id = platform_id(Platform::youtube);
    yt.display = "YouTube";
    yt.profile_needs_content = true;
    yt.verify = VerifyKind::navigation;
    yt.failure_line = "YouTube not logged in: redirected to ";
    yt.relogin_line = "Please re-login: ";
    yt.navigation_path = "/account";
    yt.navigation_url_markers = {"/signin"};
    yt.navigation_host_roles = {"google.accounts"};
    yt.web_role = "youtube.web";
    v.push_back(yt);

    PlatformModule tt;
    tt.id = platform_id(Platform::tiktok);
    tt.display = "TikTok";
    tt.profile_needs_content = true;
    tt.verify = VerifyKind::navigation;
    tt.failure_line = "TikTok not logged in: redirected to ";
    tt.relogin_line = "Please re-login: ";
    tt.navigation_path = "/setting";
    tt.navigation_url_markers = {"/login", "/signup"};
    tt.web_role = "tiktok.web";
    v.push_back(tt);

    PlatformModule cctv;
    cctv.id = platform_id(Platform::cctv);
    cctv.display = "CCTV";
    cctv.verify = VerifyKind::always;
    cctv.web_role = "cctv.video";
    v.push_back(cctv);
    return v;
}

bool navigation_says_logged_out(const PlatformModule& m, const std::string& lower_url) {
    for (const auto& mk : m.navigation_url_markers)
        if (lower_url.find(mk) != std::string::npos) return true;
    for (const auto& role : m.navigation_host_roles)
        if (lower_url.find(util::to_lower(shell::host_authority(role))) != std::string::npos) return true;
    return false;
}

}  // namespace

const std::vector<PlatformModule>& platform_modules() {
    static const std::vector<PlatformModule> v = build_modules();
    return v;
}

const PlatformModule& platform_module(const std::string& id) {
    for (const auto& m : platform_modules())
        if (m.id == id) return m;
    throw std::out_of_range("no browser module for platform: " + id);
}

bool browser_layer_available() {
    try {
        if (browser::resolve_browser_path()) return true;
    } catch (...) {
        util::note_ignored_error("login/platform_browser: browser path lookup");
    }
    return !cdp::find_browser_executable().empty();
}

std::string browser_layer_missing_message() {
    return "未找到可驱动的 Chromium 内核浏览器（Chrome / Edge / Brave / Chromium）。请先安装其中一个，"
           "或在设置里把 browser_path 指向浏览器程序";
}

const LoginChecker& default_login_checker() {
    static const LoginChecker checker;
    return checker;
}

fs::path module_profile_dir(const PlatformModule& m) {
    if (m.migrates) browser::try_migrate_from_brackfen(m.id);
    return browser::profile_dir(m.id);
}

std::pair<bool, std::string> module_check_ready(const PlatformModule& m) {
    if (m.verify == VerifyKind::always) return {true, "CCTV 公开内容，无需登录"};
    if (!browser_layer_available()) return {false, browser_layer_missing_message()};
    const fs::path dir = module_profile_dir(m);
    std::error_code ec;
    const bool present = m.profile_needs_content ? browser::profile_has_content(dir) : fs::exists(dir, ec);
    if (!present) return {false, "Profile not found at " + dir.string() + ". Run: " + get_login_command(m.id)};
    if (m.gated) {
        auto [allowed, reason] = login_gate(m.id);
        if (!allowed) return {false, reason};
    }
    return {true, "Ready"};
}

browser::BrowserHandle module_create_browser(const PlatformModule& m, bool headless, bool use_pool) {
    auto lg = log_for(m);
    if (m.verify == VerifyKind::always) return {};
    auto [ready, message] = module_check_ready(m);
    if (!ready) {
        lg->error("{}", message);
        return {};
    }
    const std::string id = m.id;
    const browser::LaunchSite site = m.site;
    browser::BrowserFactory recipe = [id, site, headless] {
        // The accessor has run (and migrated) in the readiness check; the options read the same directory.
        auto opts = browser::launch_options_for(site, id, headless);
        return browser::BrowserHandle(cdp::Browser::launch(opts));
    };
    try {
        if (use_pool && m.poolable) return browser::get_or_create_browser(id, recipe);
        return recipe();
    } catch (const std::exception& e) {
        lg->error("Failed to create browser: {}", e.what());
        return {};
    }
}

bool module_verify_login(const PlatformModule& m, const browser::BrowserHandle& b, bool notify_on_failure) {
    auto lg = log_for(m);
    if (m.verify == VerifyKind::always) return true;
    if (m.verify == VerifyKind::navigation) {
        try {
            try {
                b->open(shell::host_url(m.web_role, m.navigation_path));
            } catch (const cdp::NavigationError&) {
                // Where the browser ended up still tells.
                util::note_ignored_error("login/platform_browser: opening the check page");
            }
            util::pause_for(3);
            const std::string url = util::to_lower(b.url());
            if (navigation_says_logged_out(m, url)) {
                lg->warn("{}{}", m.failure_line, url);
                if (notify_on_failure) lg->error("{}{}", m.relogin_line, get_login_command(m.id));
                return false;
            }
            return true;
        } catch (const std::exception& e) {
            lg->error("{} login verify failed: {}", m.display, e.what());
            return false;
        }
    }
    try {
        auto platform = platform_from_id(m.id);
        if (!platform) throw std::logic_error("unknown platform " + m.id);
        const LoginChecker& checker = default_login_checker();
        auto [status, detail] = checker.check_login(*platform, b);
        if (status == LoginStatus::logged_in) {
            lg->info("{} login verified: {}", m.display, detail);
            return true;
        }
        lg->warn("{}{}", m.failure_line, detail);
        if (notify_on_failure) {
            checker.notify_login_expired(*platform, "all");
            lg->error("{}{}", m.relogin_line, get_login_command(m.id));
        }
        return false;
    } catch (const std::exception& e) {
        lg->error("Failed to verify login: {}", e.what());
        return false;
    }
}

}  // namespace tarnwicket::login
