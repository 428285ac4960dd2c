// The pool with real headless Chromium: reuse, a private second browser, a browser killed from outside,
// shielded quits, and the command line the launch-site options give.
#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <thread>

#include "browser/hygiene.h"
#include "browser/pool.h"
#include "browser/process_inspector.h"
#include "browser/launch_options.h"
#include "support/eventually.h"
#include "support/test_env.h"

namespace tarnwicket::browser {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tarnwicket::testing::ScratchRoots;

bool tracked(pid_t pid) {
    auto v = tracked_chrome_pids();
    return std::find(v.begin(), v.end(), pid) != v.end();
}

// The platform factory's options, headless, through the real DevTools launch.
BrowserHandle launch_headless(const std::string& platform) {
    auto opts = browser::launch_options_for(browser::LaunchSite::platform_factory, platform, true);
    opts.launch_timeout = 30s;
    opts.command_timeout = 15s;
    return BrowserHandle(cdp::Browser::launch(opts));
}

class PoolBrowserTest : public ::testing::Test {
protected:
    ScratchRoots roots;
    void SetUp() override { roots.guard().set("TARNWICKET_BROWSER_PATH", "/usr/bin/chromium"); }
    void TearDown() override { quit_all_pooled(); }
    static BrowserFactory factory(const std::string& platform) {
        return [platform] { return launch_headless(platform); };
    }
};

TEST_F(PoolBrowserTest, TwoHandOutsShareOneBrowserAndAPrivateLaunchIsASecond) {
    BrowserHandle a = get_or_create_browser("bilibili", factory("bilibili"));
    BrowserHandle b = get_or_create_browser("bilibili", factory("bilibili"));
    ASSERT_TRUE(a == b);
    ASSERT_TRUE(a.pid().has_value());
    EXPECT_EQ(a.pid(), b.pid());
    EXPECT_TRUE(tracked(*a.pid()));
    EXPECT_EQ(a->url(), "about:blank");

    // A private browser, not through the pool: a second, separate process that the pool neither
    // tracks nor counts. It needs a profile of its own: Chromium refuses a second browser on a profile
    // that is in use (it hands the request to the running one and exits with status 21), which is the
    // collision peek_pooled_browser lets deep verification avoid.
    EXPECT_THROW(launch_headless("bilibili"), cdp::LaunchError);
    EXPECT_EQ(a->url(), "about:blank");  // the pooled one is unharmed

    roots.guard().set("BILIBILI_PROFILE_DIR", (roots.dir() / "private-bilibili").string());
    BrowserHandle priv = launch_headless("bilibili");
    ASSERT_TRUE(priv.pid().has_value());
    EXPECT_NE(priv.pid(), a.pid());
    EXPECT_FALSE(tracked(*priv.pid()));
    EXPECT_FALSE(priv.shielded());
    priv.quit();
    EXPECT_EQ(get_pool_stats()["platforms_active"], 1);
    EXPECT_TRUE(get_or_create_browser("bilibili", factory("bilibili")) == a);
}

TEST_F(PoolBrowserTest, ABrowserKilledFromOutsideIsReplacedAtTheNextHandOut) {
    BrowserHandle first = get_or_create_browser("douyin", factory("douyin"));
    const pid_t old_pid = *first.pid();
    ASSERT_TRUE(tracked(old_pid));
    ::kill(old_pid, SIGKILL);
    ASSERT_TRUE(tarnwicket::testing::eventually([&] { return !system_process_inspector()->exists(old_pid); }));
    EXPECT_EQ(peek_pooled_browser("douyin"), std::nullopt);

    BrowserHandle second = get_or_create_browser("douyin", factory("douyin"));
    ASSERT_TRUE(second.pid().has_value());
    EXPECT_NE(*second.pid(), old_pid);
    EXPECT_FALSE(tracked(old_pid));
    EXPECT_TRUE(tracked(*second.pid()));
    EXPECT_EQ(second->url(), "about:blank");
    EXPECT_THROW(first->url(), cdp::CdpError);  // the old handle fails cleanly
}

TEST_F(PoolBrowserTest, QuittingAPooledHandleTwiceKeepsTheBrowserRunning) {
    BrowserHandle h = get_or_create_browser("weibo", factory("weibo"));
    const pid_t pid = *h.pid();
    h.quit();
    h.quit();
    EXPECT_EQ(h->url(), "about:blank");
    EXPECT_TRUE(system_process_inspector()->exists(pid));
    BrowserHandle again = get_or_create_browser("weibo", [] () -> BrowserHandle {
        throw std::runtime_error("a hit must not launch");
    });
    EXPECT_EQ(again.pid(), pid);

    EXPECT_EQ(quit_all_pooled(), 1);
    EXPECT_TRUE(tarnwicket::testing::eventually([&] { return !system_process_inspector()->exists(pid); }));
    EXPECT_FALSE(tracked(pid));
}

TEST_F(PoolBrowserTest, TheBrowsersCommandLineCarriesTheCacheAndWindowArgumentsAndTheExtraArgsLast) {
    BrowserHandle h = get_or_create_browser("zhihu", factory("zhihu"));
    auto cmd = system_process_inspector()->command_line(*h.pid());
    ASSERT_TRUE(cmd.has_value());
    const std::string cache = (roots.dir() / "cache" / "chrome-cache" / "zhihu").string();
    auto has = [&](const std::string& a) { return std::find(cmd->begin(), cmd->end(), a) != cmd->end(); };
    EXPECT_TRUE(has("--user-data-dir=" + (roots.dir() / "data" / "profiles" / "zhihu").string()));
    EXPECT_TRUE(has("--disk-cache-dir=" + cache));
    EXPECT_TRUE(has("--disk-cache-size=536870912"));
    EXPECT_TRUE(has("--window-position=-32000,-32000"));
    EXPECT_TRUE(has("--window-size=1280,800"));
    EXPECT_TRUE(has("--disable-infobars"));
    EXPECT_EQ(cmd->back(), "--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE localhost , EXCLUDE 127.0.0.1");
    EXPECT_TRUE(fs::is_directory(cache));
}

}  // namespace
}  // namespace tarnwicket::browser
