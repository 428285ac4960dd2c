// The pool's hand-out, shielding, replacement of dead browsers, idle quit with a pool's own clock,
// quit-all and stats, with fake browsers; two pools (two servers) keep their records apart.
#include <algorithm>
#include <thread>
#include <gtest/gtest.h>

#include "browser/hygiene.h"
#include "browser/pool.h"
#include "fake_browser.h"
#include "support/log_capture.h"
#include "support/test_env.h"
#include "util/context.h"

namespace tarnwicket::browser {
namespace {

using testing::FakeBrowserState;
using testing::FakeDriver;
using testing::FakeLauncher;
using tarnwicket::testing::EnvGuard;
using tarnwicket::testing::LogCapture;

// Searches a fresh copy of the tracked pids on each call, so the same check can be made before and
// after a quit.
bool tracked(pid_t pid) {
    auto v = tracked_chrome_pids();
    return std::find(v.begin(), v.end(), pid) != v.end();
}

// Each test works on a pool of its own, bound to the test's thread, with a clock the test moves.
class PoolTest : public ::testing::Test {
protected:
    // Seconds, moved only by the tests, so idle time passes without sleeping. Declared before the
    // pool and therefore destroyed after it, which keeps the clock lambda's target alive for as
    // long as the pool may call it.
    double clock = 1'700'000'000.0;
    FakeLauncher launcher;
    // Calls the fixture's own launcher through this rather than a copy, so every launch shows up
    // in launcher.launched.
    BrowserFactory factory = [this] { return launcher(); };
    EnvGuard env;
    BrowserPool pool;
    // The free functions such as get_or_create_browser take no pool argument; this binding is how
    // they reach the fixture's pool. Being the last member it is destroyed first, so the thread
    // never stays bound to a destroyed pool.
    util::BindToThread<BrowserPool> bound{&pool};

    void SetUp() override {
        env.unset("TARNWICKET_OFFSCREEN_BROWSER");
        // The lambda reads the member at each call, so a plain "clock += n" in a test takes effect
        // at the pool's next look at the time.
        pool.set_clock([this] { return clock; });
    }
    // Runs before the members are destroyed, while the pool is still bound. The fake pids start at
    // 700001 again in each test, so a pid left tracked here could distort a later test's check.
    void TearDown() override { quit_all_pooled(); }
};

TEST_F(PoolTest, EmptyPoolStats) {
    // Compared as text, so key order counts too: platforms_active comes before instances, which
    // alphabetical sorting would reverse.
    EXPECT_EQ(get_pool_stats().dump(), R"({"platforms_active":0,"instances":[]})");
}

TEST_F(PoolTest, TwoHandOutsForOnePlatformLaunchOneBrowser) {
    LogCapture logs;
    BrowserHandle a = get_or_create_browser("bilibili", factory);
    clock += 5;
    BrowserHandle b = get_or_create_browser("bilibili", factory);
    EXPECT_EQ(launcher.launched.size(), 1u);
    // Handles compare equal when they stand for the same browser, so this shows the second
    // hand-out shared the first one's, not merely that nothing was launched.
    EXPECT_TRUE(a == b);
    EXPECT_TRUE(a.shielded());
    EXPECT_TRUE(tracked(700001));
    EXPECT_TRUE(logs.contains("INFO pool: cache MISS for bilibili, starting new chrome"));
    // The match stops at the parenthesis, leaving whatever follows it free to vary.
    EXPECT_TRUE(logs.contains("INFO pool: bilibili chrome ready ("));
    EXPECT_TRUE(logs.contains("INFO pool: cache HIT for bilibili (saved chrome cold-start)"));

    // Another platform gets its own browser.
    BrowserHandle c = get_or_create_browser("douyin", factory);
    EXPECT_EQ(launcher.launched.size(), 2u);
    EXPECT_FALSE(a == c);
}

TEST_F(PoolTest, QuitOnAPooledHandleOnlyRefreshesIt) {
    LogCapture logs;
    BrowserHandle h = get_or_create_browser("weibo", factory);
    clock += 100;
    h.quit();
    clock += 50;
    h.quit();
    h.close();
    EXPECT_EQ(launcher.launched[0]->quits, 0);
    EXPECT_TRUE(launcher.launched[0]->alive);
    // Three calls but two lines: close() does not write the shielded quit message.
    EXPECT_EQ(logs.count("DEBUG pool: shielded quit for weibo (released, not quit)"), 2u);
    // The last hand-back came at +150 s and the clock has not moved since, so idle is 0. Without
    // any refresh it would be 150, and 50 if only the first quit had counted.
    EXPECT_EQ(get_pool_stats()["instances"][0]["idle_seconds"], 0);

    BrowserHandle again = get_or_create_browser("weibo", factory);
    EXPECT_TRUE(again == h);
    EXPECT_EQ(launcher.launched.size(), 1u);
}

TEST_F(PoolTest, ADeadBrowserIsReplacedAtTheNextHandOutAndItsPidUntracked) {
    BrowserHandle old = get_or_create_browser("kuaishou", factory);
    auto old_state = launcher.launched[0];
    old_state->alive = false;  // the user closed the window
    // A dead browser is withheld from the caller, yet peeking does not remove it; the removal is
    // left to the next hand-out.
    EXPECT_EQ(peek_pooled_browser("kuaishou"), std::nullopt);
    EXPECT_EQ(get_pool_stats()["instances"][0]["alive"], false);  // peek and stats keep the record

    LogCapture logs;
    BrowserHandle fresh = get_or_create_browser("kuaishou", factory);
    EXPECT_EQ(launcher.launched.size(), 2u);
    EXPECT_FALSE(fresh == old);
    EXPECT_EQ(old_state->quits, 1);  // the real quit, not the shielded one
    EXPECT_FALSE(tracked(700001));
    EXPECT_TRUE(tracked(700002));
    EXPECT_TRUE(logs.contains("INFO pool: kuaishou instance dead, recreating"));
    // The new browser takes over the platform's record, so the count stays at 1 instead of growing
    // to 2.
    EXPECT_EQ(get_pool_stats()["platforms_active"], 1);
}

TEST_F(PoolTest, AFailingLaunchLeavesNoRecord) {
    BrowserFactory broken = []() -> BrowserHandle { throw std::runtime_error("cannot start chrome"); };
    // The factory's exception reaches the caller with its own type, and the record must not exist
    // by then, or the next hand-out would find an entry without a browser.
    EXPECT_THROW(get_or_create_browser("zhihu", broken), std::runtime_error);
    EXPECT_EQ(get_pool_stats()["platforms_active"], 0);
    get_or_create_browser("zhihu", factory);
    EXPECT_EQ(launcher.launched.size(), 1u);
}

TEST_F(PoolTest, IdleQuitIsStrictlyBeyondSixHundredSeconds) {
    // Timeline in seconds: both start at 0 and douyin is refreshed at 300. At 600 bilibili is idle
    // exactly 600 and stays; at 600.001 it goes, while douyin has been idle for only 300.001.
    get_or_create_browser("bilibili", factory);
    get_or_create_browser("douyin", factory);
    clock += 300;
    get_or_create_browser("douyin", factory).quit();  // douyin used again 300 s later

    clock += 300;  // bilibili idle exactly 600 s
    EXPECT_EQ(quit_idle_browsers(), 0);
    EXPECT_EQ(get_pool_stats()["platforms_active"], 2);

    // A double near 1.7 billion still resolves steps well below a microsecond, so this millisecond
    // is not lost in the addition.
    clock += 0.001;
    LogCapture logs;
    EXPECT_EQ(quit_idle_browsers(), 1);
    EXPECT_EQ(launcher.launched[0]->quits, 1);
    EXPECT_FALSE(tracked(700001));
    // The true idle time is 600.001 s; the message shows whole seconds, hence the odd-looking
    // "600s > 600s".
    EXPECT_TRUE(logs.contains("INFO pool: quit idle bilibili (idle 600s > 600s)"));
    auto stats = get_pool_stats();
    EXPECT_EQ(stats["platforms_active"], 1);
    EXPECT_EQ(stats["instances"][0]["platform"], "douyin");

    // Takes douyin from 300.001 to 601.001 idle seconds, past the limit as well.
    clock += 301;
    EXPECT_EQ(quit_idle_browsers(), 1);
    EXPECT_EQ(get_pool_stats()["platforms_active"], 0);
}

TEST_F(PoolTest, AFailingIdleQuitStillDropsTheRecord) {
    get_or_create_browser("tiktok", factory);
    launcher.launched[0]->quit_throws = true;
    clock += 601;
    LogCapture logs;
    // A browser whose quit throws is still counted here, unlike in quit_all_pooled, which counts
    // only the quits that succeeded.
    EXPECT_EQ(quit_idle_browsers(), 1);
    EXPECT_TRUE(logs.contains("DEBUG idle quit error for tiktok: quit failed"));
    EXPECT_EQ(get_pool_stats()["platforms_active"], 0);
}

TEST_F(PoolTest, StatsInPoolOrder) {
    get_or_create_browser("youtube", factory);
    clock += 2.9;
    get_or_create_browser("bilibili", factory);
    clock += 40.7;
    launcher.launched[1]->alive = false;
    const auto stats = get_pool_stats();
    // Idle seconds are cut, not rounded: youtube has 2.9 + 40.7 = 43.6 and shows 43, bilibili has
    // 40.7 and shows 40. The order is that of creation; by name bilibili would come first.
    EXPECT_EQ(stats.dump(),
              R"({"platforms_active":2,"instances":[)"
              R"({"platform":"youtube","idle_seconds":43,"pid":700001,"alive":true},)"
              R"({"platform":"bilibili","idle_seconds":40,"pid":700002,"alive":false}]})");
}

TEST_F(PoolTest, AHandleWithoutAPidIsPooledUntracked) {
    auto s = std::make_shared<FakeBrowserState>();
    // Goes round the launcher, whose browsers have pids, to get a handle that reports none.
    BrowserFactory no_pid = [s] { return BrowserHandle(std::make_shared<FakeDriver>(s)); };
    const auto before = tracked_chrome_pids();
    get_or_create_browser("xiaohongshu", no_pid);
    // With no pid to search for, the whole list is compared with its earlier state.
    EXPECT_EQ(tracked_chrome_pids(), before);
    EXPECT_TRUE(get_pool_stats()["instances"][0]["pid"].is_null());
}

TEST_F(PoolTest, QuitAllCountsCleanQuitsAndEmptiesThePool) {
    get_or_create_browser("bilibili", factory);
    get_or_create_browser("douyin", factory);
    launcher.launched[1]->quit_throws = true;
    LogCapture logs;
    // Two browsers are quit but douyin's throws, so the result is 1. The failure stops neither the
    // loop nor the clean-up: both pids and both records are gone afterwards.
    EXPECT_EQ(quit_all_pooled(), 1);
    EXPECT_EQ(launcher.launched[0]->quits, 1);
    EXPECT_EQ(launcher.launched[1]->quits, 1);
    EXPECT_FALSE(tracked(700001));
    EXPECT_FALSE(tracked(700002));
    EXPECT_TRUE(logs.contains("INFO pool: quit 1 pooled browsers on shutdown"));
    EXPECT_EQ(get_pool_stats()["platforms_active"], 0);
    EXPECT_EQ(quit_all_pooled(), 0);
}

TEST_F(PoolTest, PeekNeverLaunchesNorRefreshes) {
    EXPECT_EQ(peek_pooled_browser("weibo"), std::nullopt);
    EXPECT_TRUE(launcher.launched.empty());
    BrowserHandle h = get_or_create_browser("weibo", factory);
    clock += 30;
    auto p = peek_pooled_browser("weibo");
    ASSERT_TRUE(p.has_value());
    EXPECT_TRUE(*p == h);
    // Had the peek counted as use, this would read 0 instead of 30.
    EXPECT_EQ(get_pool_stats()["instances"][0]["idle_seconds"], 30);
}

TEST_F(PoolTest, NewBrowsersAreMovedOffScreenAndOffTheTaskbar) {
    std::vector<pid_t> hidden;
    set_taskbar_hide_hook([&](pid_t p) { hidden.push_back(p); });
    get_or_create_browser("bilibili", factory);
    // The order matters to the check: the window is restored first and moved second.
    EXPECT_EQ(launcher.launched[0]->seen(), (std::vector<std::string>{"restore", "move -32000,-32000"}));
    EXPECT_EQ(hidden, std::vector<pid_t>{700001});

    // A failing move is logged and the hand-out goes on; with the switch off nothing is moved.
    set_taskbar_hide_hook([](pid_t) { throw std::runtime_error("no taskbar"); });
    // The state is made by hand because move_throws must be set before the hand-out, which already
    // moves the window; the launcher creates its state only during the launch.
    auto s = std::make_shared<FakeBrowserState>();
    s->move_throws = true;
    LogCapture logs;
    get_or_create_browser("douyin", [s] { return BrowserHandle(std::make_shared<FakeDriver>(s)); });
    EXPECT_TRUE(logs.contains("DEBUG move_window_offscreen failed: no window"));

    env.set("TARNWICKET_OFFSCREEN_BROWSER", "off");
    get_or_create_browser("weibo", factory);
    // Index 1 is weibo: the douyin browser above was not made by the launcher.
    EXPECT_TRUE(launcher.launched[1]->seen().empty());
}

// Runs `fn` on a thread of its own with `pool` bound there, as a server's request would run.
template <class F>
void on_pool(BrowserPool& pool, F fn) {
    // Joining before returning keeps the references captured by fn valid and lets the caller read
    // its results without a lock. An exception escaping fn would end the process, because it would
    // leave a std::thread.
    std::thread([&] {
        util::BindToThread<BrowserPool> bound(&pool);
        fn();
    }).join();
}

// Two pools (two servers') each pool their own browser for one platform, each measures idleness by its
// own clock, and a thread started from one's work, carrying its bindings, reaches that one.
TEST(TwoPools, EachKeepsItsOwnRecordsAndClock) {
    EnvGuard env;
    env.unset("TARNWICKET_OFFSCREEN_BROWSER");
    FakeLauncher launcher;  // the threads below run one after another
    BrowserFactory factory = [&] { return launcher(); };
    double clock_a = 1'700'000'000.0;
    BrowserPool a, b;
    // Only a gets the movable clock; b keeps its default one, so moving clock_a must leave b's
    // idle times alone.
    a.set_clock([&] { return clock_a; });

    BrowserHandle from_a, from_b;
    on_pool(a, [&] { from_a = get_or_create_browser("bilibili", factory); });
    on_pool(b, [&] { from_b = get_or_create_browser("bilibili", factory); });
    ASSERT_EQ(launcher.launched.size(), 2u);
    EXPECT_FALSE(from_a == from_b);

    std::optional<BrowserHandle> carried;
    // The inner thread has no binding of its own. carry_context is called on the thread bound to
    // a, and what it carries over must lead the peek to a's browser.
    on_pool(a, [&] { std::thread(util::carry_context([&] { carried = peek_pooled_browser("bilibili"); })).join(); });
    ASSERT_TRUE(carried.has_value());
    EXPECT_TRUE(*carried == from_a);

    clock_a += IDLE_TIMEOUT_SEC + 1;
    // Starting at -1 tells a sweep that never ran from one that quit nothing.
    int idle_b = -1, idle_a = -1;
    on_pool(b, [&] { idle_b = quit_idle_browsers(); });
    on_pool(a, [&] { idle_a = quit_idle_browsers(); });
    EXPECT_EQ(idle_b, 0) << "b's browser was judged by a's clock";
    EXPECT_EQ(idle_a, 1);
    EXPECT_EQ(launcher.launched[0]->quits, 1);
    EXPECT_EQ(launcher.launched[1]->quits, 0);
    EXPECT_EQ(b.stats()["platforms_active"], 1);
    // The test's own thread was never bound to a or b, so this call does not read either of them.
    EXPECT_EQ(get_pool_stats()["platforms_active"], 0) << "the process's pool was touched";
}

// A pool that goes (its server's core went) quits its browsers; a handle it gave out and that outlived
// it hands back to nothing and stays harmless.
TEST(TwoPools, APoolQuitsItsBrowsersAsItGoes) {
    EnvGuard env;
    env.unset("TARNWICKET_OFFSCREEN_BROWSER");
    FakeLauncher launcher;
    // Declared outside the block so that it outlives the pool that handed it out.
    BrowserHandle kept;
    {
        BrowserPool pool;
        kept = pool.get_or_create("weibo", [&] { return launcher(); });
    }
    ASSERT_EQ(launcher.launched.size(), 1u);
    EXPECT_EQ(launcher.launched[0]->quits, 1);
    EXPECT_FALSE(tracked(700001));
    EXPECT_NO_THROW(kept.quit());
    EXPECT_NO_THROW(kept.close());
    // Still 1: after the pool's own quit, the handle's quit and close no longer reach the driver.
    EXPECT_EQ(launcher.launched[0]->quits, 1);
}

TEST(BrowserHandle, AnUnpooledHandleQuitsForReal) {
    auto s = std::make_shared<FakeBrowserState>();
    // Built straight from a driver with no pool involved, so nothing shields it and quit reaches
    // the browser.
    BrowserHandle h(std::make_shared<FakeDriver>(s));
    EXPECT_FALSE(h.shielded());
    h.quit();
    EXPECT_EQ(s->quits, 1);
    EXPECT_THROW(h.url(), std::runtime_error);
    EXPECT_THROW((void)h->url(), std::logic_error);  // a fake has no DevTools page
}

}  // namespace
}  // namespace tarnwicket::browser
