// Browser path resolution with its warning, the common launch options, and the launch-site table as the
// browser's command line shows it.
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "cdp/browser.h"
#include "browser/launch_options.h"
#include "shell/config.h"
#include "shell/settings.h"
#include "support/log_capture.h"
#include "support/test_env.h"

namespace tarnwicket::browser {
namespace {

namespace fs = std::filesystem;
using testing::EnvGuard;
using testing::LogCapture;
using testing::ScratchRoots;
using Args = std::vector<std::string>;

const std::string WARNING_PREFIX = "WARNING 配置的 browser_path 不存在,回退自动找 Chrome: ";

class LaunchOptionsTest : public ::testing::Test {
protected:
    ScratchRoots roots;
    EnvGuard env;
    fs::path exe;  // an executable file standing in for a browser
    void SetUp() override {
        env.unset("TARNWICKET_BROWSER_PATH");
        env.unset("TARNWICKET_OFFSCREEN_BROWSER");
        exe = roots.dir() / "bin" / "my-chrome";
        fs::create_directories(exe.parent_path());
        std::ofstream(exe) << "#!/bin/sh\n";
        fs::permissions(exe, fs::perms::owner_all);
    }
    void set_setting(const std::string& path) { shell::settings::update_partial({{"browser_path", path}}); }
    static size_t index_of(const Args& v, const std::string& s) {
        return static_cast<size_t>(std::find(v.begin(), v.end(), s) - v.begin());
    }
};

TEST_F(LaunchOptionsTest, BrowserPathResolution) {
    const std::string missing = (roots.dir() / "no-such-browser").string();
    struct Case {
        const char* what;
        std::optional<std::string> env_value;
        std::string setting;
        std::optional<std::string> expected;
        std::optional<std::string> warned;
    };
    const std::vector<Case> cases = {
        {"nothing configured", std::nullopt, "", std::nullopt, std::nullopt},
        {"environment, trimmed", "  " + exe.string() + "\t", "", exe.string(), std::nullopt},
        {"environment wins over the setting", exe.string(), missing, exe.string(), std::nullopt},
        {"blank environment falls to the setting", "   ", "  " + exe.string() + " ", exe.string(), std::nullopt},
        {"missing path from the environment", missing, exe.string(), std::nullopt, missing},
        {"missing path from the setting", std::nullopt, missing, std::nullopt, missing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EnvGuard g;
        if (c.env_value) g.set("TARNWICKET_BROWSER_PATH", *c.env_value);
        set_setting(c.setting);
        LogCapture logs;
        EXPECT_EQ(resolve_browser_path(), c.expected);
        if (c.warned) EXPECT_EQ(logs.count(WARNING_PREFIX + *c.warned), 1u);
        else EXPECT_EQ(logs.count(WARNING_PREFIX), 0u);
    }
}

TEST_F(LaunchOptionsTest, UnreadableSettingsCountAsEmpty) {
    std::ofstream(shell::config_root() / "settings.json") << "{ this is not json";
    EXPECT_EQ(browser_path_setting(), "");
    EXPECT_EQ(resolve_browser_path(), std::nullopt);
}

TEST_F(LaunchOptionsTest, MissingConfiguredBrowserWarnsAtEveryLaunchAndUsesTheAutomaticLookup) {
    const std::string missing = (roots.dir() / "gone" / "chrome").string();
    set_setting(missing);
    LogCapture logs;
    for (int i = 0; i < 2; ++i) {
        auto opts = launch_options_for(LaunchSite::platform_factory, "bilibili");
        EXPECT_EQ(opts.executable, "");
    }
    EXPECT_EQ(logs.count(WARNING_PREFIX + missing), 2u);
}

TEST_F(LaunchOptionsTest, ResolvedExecutableIsSetAndARefusalIsLoggedNotFatal) {
    env.set("TARNWICKET_BROWSER_PATH", exe.string());
    cdp::LaunchOptions ok;
    apply_tarnwicket_chromium_paths(ok, "douyin");
    EXPECT_EQ(ok.executable, exe.string());

    // A path that exists but cannot be run: the DevTools layer refuses it and the launch goes on.
    const fs::path plain = roots.dir() / "bin" / "not-executable";
    std::ofstream(plain) << "x";
    fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
    env.set("TARNWICKET_BROWSER_PATH", plain.string());
    LogCapture logs;
    cdp::LaunchOptions refused;
    apply_tarnwicket_chromium_paths(refused, "douyin");
    EXPECT_EQ(refused.executable, "");
    EXPECT_TRUE(logs.contains("WARNING cannot use browser_path " + plain.string()));
    EXPECT_FALSE(refused.arguments.empty());  // the rest of the options were still applied
}

TEST_F(LaunchOptionsTest, CommonOptionsInOrderWithThePlatformsOwnCache) {
    const std::string cache_dir = (roots.dir() / "cache" / "chrome-cache" / "weibo").string();
    struct Case {
        const char* what;
        bool offscreen;
        std::optional<std::string> switch_value;
        Args expected;
    };
    const Args cache_args = {"--disk-cache-dir=" + cache_dir, "--disk-cache-size=536870912"};
    Args with_window = cache_args;
    with_window.insert(with_window.end(), {"--window-position=-32000,-32000", "--window-size=1280,800",
                                           "--disable-renderer-backgrounding",
                                           "--disable-backgrounding-occluded-windows",
                                           "--disable-background-timer-throttling"});
    const std::vector<Case> cases = {
        {"off-screen asked, switch default", true, std::nullopt, with_window},
        {"off-screen asked, switch on", true, "1", with_window},
        {"off-screen asked, switch off", true, " Off ", cache_args},
        {"off-screen not asked", false, std::nullopt, cache_args},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EnvGuard g;
        if (c.switch_value) g.set("TARNWICKET_OFFSCREEN_BROWSER", *c.switch_value);
        cdp::LaunchOptions opts;
        apply_tarnwicket_chromium_paths(opts, "weibo", c.offscreen);
        EXPECT_EQ(opts.arguments, c.expected);
        EXPECT_TRUE(fs::is_directory(cache_dir));
    }
}

// Every launch site as the browser's command line will show it.
TEST_F(LaunchOptionsTest, LaunchSitesAndTheirArguments) {
    env.set("TARNWICKET_BROWSER_PATH", exe.string());
    const std::string profiles = (roots.dir() / "data" / "profiles").string();
    const std::string cache = (roots.dir() / "cache" / "chrome-cache").string();
    const Args anti = {"--disable-blink-features=AutomationControlled"};
    const Args std3 = {"--disable-blink-features=AutomationControlled", "--no-first-run", "--no-default-browser-check"};
    const Args factory = {"--disable-blink-features=AutomationControlled", "--no-first-run",
                          "--no-default-browser-check", "--disable-infobars"};
    Args cross_origin = factory;
    cross_origin.insert(cross_origin.end(), {"--disable-web-security", "--allow-running-insecure-content"});
    const Args interactive = {"--start-maximized", "--disable-blink-features=AutomationControlled", "--no-first-run",
                              "--no-default-browser-check", "--disable-infobars"};
    const Args offscreen = {"--window-position=-32000,-32000", "--window-size=1280,800",
                            "--disable-renderer-backgrounding", "--disable-backgrounding-occluded-windows",
                            "--disable-background-timer-throttling"};

    struct Case {
        LaunchSite site;
        std::string platform;
        bool asked_headless;
        bool profile;
        bool common;
        bool offscreen;
        bool headless;
        Args site_args;
    };
    const std::vector<Case> cases = {
        {LaunchSite::platform_factory, "bilibili", false, true, true, true, false, factory},
        {LaunchSite::platform_factory, "youtube", true, true, true, true, true, factory},
        {LaunchSite::platform_factory_cross_origin, "xiaohongshu", true, true, true, true, true, cross_origin},
        {LaunchSite::cli_login, "douyin", true, true, true, false, false, std3},
        {LaunchSite::cli_login_minimal, "zhihu", false, true, true, false, false, anti},
        {LaunchSite::interactive_login, "kuaishou", true, true, true, false, false, interactive},
        {LaunchSite::deep_verify, "weibo", false, true, true, true, false, std3},
        {LaunchSite::bare_headless, "cctv", false, false, false, false, true, std3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(launch_site(c.site).name) + " / " + c.platform);
        auto opts = launch_options_for(c.site, c.platform, c.asked_headless);
        EXPECT_EQ(opts.user_data_dir, c.profile ? profiles + "/" + c.platform : "");
        EXPECT_EQ(opts.executable, c.common ? exe.string() : "");
        EXPECT_EQ(opts.headless, c.headless);

        Args expected;
        if (c.common) {
            expected = {"--disk-cache-dir=" + cache + "/" + c.platform, "--disk-cache-size=536870912"};
            if (c.offscreen) expected.insert(expected.end(), offscreen.begin(), offscreen.end());
        }
        expected.insert(expected.end(), c.site_args.begin(), c.site_args.end());
        EXPECT_EQ(opts.arguments, expected);

        // On the command line the site's arguments come after the layer's own switches and before the
        // no-outside arguments of the environment, which always come last.
        Args cmd = cdp::browser_arguments(opts, opts.user_data_dir);
        ASSERT_GE(cmd.size(), expected.size() + 5);
        EXPECT_EQ(Args(cmd.end() - 5, cmd.end()),
                  (Args{"--disable-background-networking", "--disable-component-update", "--disable-sync",
                        "--disable-default-apps",
                        "--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE localhost , EXCLUDE 127.0.0.1"}));
        EXPECT_EQ(Args(cmd.end() - 5 - static_cast<long>(expected.size()), cmd.end() - 5), expected);
        EXPECT_EQ(index_of(cmd, "--headless=new") < cmd.size(), c.headless);
    }
}

}  // namespace
}  // namespace tarnwicket::browser
