#include "browser/launch_options.h"

#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "browser/profiles.h"
#include "shell/config.h"
#include "shell/logging.h"
#include "shell/settings.h"
#include "util/text.h"
#include "util/ignored.h"

namespace tarnwicket::browser {

namespace fs = std::filesystem;

namespace {

shell::Logger log() {
    static auto l = shell::get_logger("app.profile_paths");
    return l;
}

constexpr const char* DISK_CACHE_SIZE_ARG = "--disk-cache-size=536870912";

}  // namespace

std::string browser_path_setting() {
    try {
        auto doc = shell::settings::load();
        auto it = doc.find("browser_path");
        if (it == doc.end() || !it->is_string()) return {};
        return it->get<std::string>();
    } catch (const std::exception&) {
        return {};  // unreadable settings count as "not set"
    }
}

std::optional<std::string> resolve_browser_path() {
    std::string value = util::trim(shell::env_value("TARNWICKET_BROWSER_PATH").value_or(""));
    if (value.empty()) value = util::trim(browser_path_setting());
    if (value.empty()) return std::nullopt;
    std::error_code ec;
    if (fs::exists(value, ec)) return value;
    log()->warn("配置的 browser_path 不存在,回退自动找 Chrome: {}", value);
    return std::nullopt;
}

static const char* const OFFSCREEN_UNTHROTTLE_ARGS[] = {"--disable-renderer-backgrounding",
                                                        "--disable-backgrounding-occluded-windows",
                                                        "--disable-background-timer-throttling"};

void apply_tarnwicket_chromium_paths(cdp::LaunchOptions& opts, const std::string& platform, bool offscreen) {
    try {
        opts.auto_port();
    } catch (...) {
        // The port is the browser's own choice at every launch; nothing to fall back to.
        util::note_ignored_error("browser/launch_options: opts.auto_port()");
    }
    if (auto path = resolve_browser_path()) {
        try {
            opts.set_browser_path(*path);
        } catch (const std::exception& e) {
            log()->warn("cannot use browser_path {} ({}); falling back to the automatic Chrome lookup", *path,
                        e.what());
        }
    }
    const fs::path cache = disk_cache_dir(platform);
    opts.add_argument("--disk-cache-dir=" + cache.string());
    opts.add_argument(DISK_CACHE_SIZE_ARG);
    if (offscreen && offscreen_browser_enabled()) {
        opts.add_argument("--window-position=-32000,-32000");
        opts.add_argument("--window-size=1280,800");
        // A window parked off screen counts as hidden on Linux: without these the page gets no frames
        // or timers, and scroll-driven lazy loading (uploader pages, feeds) never loads more cards.
        for (const char* a : OFFSCREEN_UNTHROTTLE_ARGS) opts.add_argument(a);
    }
}

const std::vector<LaunchRecipe>& launch_sites() {
    static const std::vector<LaunchRecipe> sites = {
        {LaunchSite::platform_factory, "platform browser factory", true, true, true, true, false,
         {"--disable-blink-features=AutomationControlled", "--no-first-run", "--no-default-browser-check",
          "--disable-infobars"}},
        {LaunchSite::platform_factory_cross_origin, "platform browser factory, cross-origin", true, true, true, true, false,
         {"--disable-blink-features=AutomationControlled", "--no-first-run", "--no-default-browser-check",
          "--disable-infobars", "--disable-web-security", "--allow-running-insecure-content"}},
        {LaunchSite::cli_login, "command-line login", true, true, false, false, false,
         {"--disable-blink-features=AutomationControlled", "--no-first-run", "--no-default-browser-check"}},
        {LaunchSite::cli_login_minimal, "command-line login (minimal)", true, true, false, false, false,
         {"--disable-blink-features=AutomationControlled"}},
        {LaunchSite::interactive_login, "interactive login", true, true, false, false, false,
         {"--start-maximized", "--disable-blink-features=AutomationControlled", "--no-first-run",
          "--no-default-browser-check", "--disable-infobars"}},
        {LaunchSite::deep_verify, "deep verification", true, true, true, false, false,
         {"--disable-blink-features=AutomationControlled", "--no-first-run", "--no-default-browser-check"}},
        {LaunchSite::bare_headless, "bare headless reader", false, false, false, false, true,
         {"--disable-blink-features=AutomationControlled", "--no-first-run", "--no-default-browser-check"}},
    };
    return sites;
}

const LaunchRecipe& launch_site(LaunchSite site) {
    for (const auto& s : launch_sites())
        if (s.site == site) return s;
    throw std::logic_error("unknown launch site");
}

cdp::LaunchOptions launch_options_for(LaunchSite site, const std::string& platform, bool headless) {
    const LaunchRecipe& recipe = launch_site(site);
    cdp::LaunchOptions opts;
    if (recipe.uses_profile) opts.set_user_data_dir(profile_dir(platform).string());
    if (recipe.common_options) {
        apply_tarnwicket_chromium_paths(opts, platform, recipe.offscreen);
    } else {
        opts.auto_port();
    }
    if (recipe.headless_always || (recipe.headless_when_asked && headless)) opts.set_headless(true);
    for (const auto& a : recipe.arguments) opts.add_argument(a);
    return opts;
}

}  // namespace tarnwicket::browser
