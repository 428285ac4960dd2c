/*
 * Drives any platform's browser from the settings in its PlatformModule. module_check_ready wants
 * a launchable browser, a profile on disk and, for gated modules, a pass from the login gate;
 * module_create_browser runs it first, then launches a browser itself or asks the pool for one.
 * module_verify_login judges the login by the page's final URL or by the checker. Modules with
 * VerifyKind::always skip all of this: they are ready and logged in without a browser.
 */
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

// One hit is enough. The URL arrives in lower case, so host names are lowered here, while
// navigation_url_markers must already be lower case; an empty marker would match every URL.
bool navigation_says_logged_out(const PlatformModule& m, const std::string& lower_url) {
    for (const auto& mk : m.navigation_url_markers)
        if (lower_url.find(mk) != std::string::npos) return true;
    for (const auto& role : m.navigation_host_roles)
        if (lower_url.find(util::to_lower(shell::host_authority(role))) != std::string::npos) return true;
    return false;
}

}  // namespace

const PlatformModule& platform_module(const std::string& id) {
    const PlatformLogin* row = find_login(id);
    if (!row || !row->module) throw std::out_of_range("no browser module for platform: " + id);
    return *row->module;
}

bool browser_layer_available() {
    try {
        if (browser::resolve_browser_path()) return true;
    } catch (...) {
        // A throwing lookup counts as no configured path, so the search for an installed browser
        // still runs.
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
    if (m.verify == VerifyKind::always) return {true, m.ready_note};
    // This comes before module_profile_dir, so no migration is tried on a machine without a
    // browser. The gate comes last, and its reason is passed on as the message.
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
    // Public modules get an empty handle without a log line; module_verify_login returns before it
    // touches the handle for them.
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
        // Both the caller and the module must agree to pooling; otherwise the recipe makes a
        // browser of its own. A std::exception from either way ends below as a log line and an
        // empty handle.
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
            // A redirect to a sign-in page can come after the open returns, so the URL is read
            // only after a pause.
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
        // The checker wants the whole row, not just the module. A missing row throws into the
        // catch below and so counts as not verified.
        const PlatformLogin* platform = find_login(m.id);
        if (!platform) throw std::logic_error("unknown platform " + m.id);
        const LoginChecker& checker = default_login_checker();
        auto [status, detail] = checker.check_login(*platform, b);
        if (status == LoginStatus::logged_in) {
            lg->info("{} login verified: {}", m.display, detail);
            return true;
        }
        lg->warn("{}{}", m.failure_line, detail);
        // Only the page check raises a notice through the checker; the navigation way above just
        // logs the login command.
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
