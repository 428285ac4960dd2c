// The platform registry: the ten platforms in order, each platform's fetcher and its choice between
// the real source and the mock, and the descriptors agreeing with the login floor's own judgement.
#include <gtest/gtest.h>

#include "browser/launch_options.h"
#include "fetchers/real_source.h"
#include "login/login_checker.h"
#include "platforms/registry.h"
#include "support/log_capture.h"
#include "support/test_env.h"
#include "util/errors.h"

namespace tarnwicket::platforms {
namespace {

using fetchers::FetchedItem;
using fetchers::set_real_source;
using fetchers::Source;

// The platform table is checked against a copy written by hand, and get_fetcher is driven down
// both its real and its mock path. The Registry fixture installs a marker source for each platform
// and clears the flags; a test then picks a path by setting a flag or passing the choice, and
// tells the result by the "real-" prefix of the item ids. Registered sources outlive a single
// test, so teardown has to clear them. The descriptor tests work without the fixture and compare
// descriptors with the login table and with browser command lines.
struct PlatformRow {
    const char* id;
    // Name of the environment variable that selects the real source when its value is exactly "1".
    const char* flag;
    // True where a mock fetch announces itself with an INFO line.
    bool logs_mock;
};

// The platform table as the rest of the system relies on it, written out independently of the code.
const PlatformRow kPlatforms[] = {
    {"bilibili", "BILIBILI_USE_REAL", true},     {"xiaohongshu", "XHS_USE_REAL", true},
    {"douyin", "DOUYIN_USE_REAL", true},         {"kuaishou", "KUAISHOU_USE_REAL", true},
    {"weibo", "WEIBO_USE_REAL", true},           {"zhihu", "ZHIHU_USE_REAL", true},
    {"xiaoyuzhou", "XIAOYUZHOU_USE_REAL", false}, {"youtube", "YOUTUBE_USE_REAL", false},
    {"tiktok", "TIKTOK_USE_REAL", false},        {"cctv", "CCTV_USE_REAL", false},
};

// A real source that only says who called it, so a test can tell the real path from the mock.
class MarkerSource : public Source {
public:
    explicit MarkerSource(std::string platform, int count = 1) : platform_(std::move(platform)), count_(count) {}
    // The arguments are written into the items, the account into the id and the limit into
    // published_at, so a test can see what reached the source. The number of items ignores the
    // limit on purpose: only the caller's own cut can shorten the list.
    std::vector<FetchedItem> fetch_recent(const std::string& account_id, int limit) override {
        std::vector<FetchedItem> out;
        for (int i = 0; i < count_; ++i)
            out.push_back({"real-" + platform_ + "-" + account_id + "-" + std::to_string(i), "t", "u", "", 1,
                           "limit=" + std::to_string(limit), ""});
        return out;
    }

private:
    std::string platform_;
    int count_;
};

// Every platform gets a marker real source and no flag; all of it is undone afterwards.
class Registry : public ::testing::Test {
protected:
    void SetUp() override {
        // An inherited host map is removed so that it cannot change what the tests see.
        env_.unset("TARNWICKET_HOST_MAP");
        for (const auto& p : kPlatforms) {
            env_.unset(p.flag);
            std::string id = p.id;
            // The factory is kept after this loop ends, so it captures its own copy of the id and
            // builds a new marker on each call.
            set_real_source(id, [id] { return std::make_unique<MarkerSource>(id); });
        }
    }
    void TearDown() override {
        // An empty factory takes the marker away again. The flags need nothing here because env_
        // restores them.
        for (const auto& p : kPlatforms) set_real_source(p.id, {});
    }
    static bool came_from_real(const std::vector<FetchedItem>& items) {
        // An empty list counts as not real, and that check must come first because front() on an
        // empty vector is undefined.
        return !items.empty() && items.front().platform_item_id.rfind("real-", 0) == 0;
    }
    testing::EnvGuard env_;
};

TEST_F(Registry, KnowsExactlyTheTenPlatformsInOrder) {
    // The sizes must agree before the loop indexes all_platforms() by the length of the
    // hand-written table.
    ASSERT_EQ(all_platforms().size(), std::size(kPlatforms));
    for (size_t i = 0; i < std::size(kPlatforms); ++i) {
        EXPECT_EQ(all_platforms()[i]->id, kPlatforms[i].id);
        EXPECT_EQ(platform_ids()[i], kPlatforms[i].id);
        // Pointers are compared, so a lookup has to return the very descriptor in the list and not
        // an equal copy.
        EXPECT_EQ(find_platform(kPlatforms[i].id), all_platforms()[i]);
        auto f = get_fetcher(kPlatforms[i].id);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->platform(), kPlatforms[i].id);
    }
    // Both temporary fetchers live until the end of the statement, so two different objects cannot
    // share an address here by reuse of freed memory.
    EXPECT_NE(get_fetcher("douyin").get(), get_fetcher("douyin").get());  // a new one on every call
}

TEST_F(Registry, AnUnknownPlatformIsAnInvalidValueNamingIt) {
    // Ids are matched exactly: a capital letter or a trailing space makes an id unknown, just as
    // an empty one is.
    for (const char* id : {"facebook", "", "Bilibili", "bilibili "}) {
        SCOPED_TRACE(id);
        try {
            get_fetcher(id);
            // ADD_FAILURE lets the loop go on to the remaining ids, where FAIL would leave the
            // test at the first one.
            ADD_FAILURE() << "no error";
        } catch (const InvalidValue& e) {
            EXPECT_EQ(std::string(e.what()), std::string("Unsupported platform: ") + id);
        }
        EXPECT_FALSE(is_supported_platform(id));
    }
}

TEST_F(Registry, OnlyAFlagOfExactlyOneChoosesTheRealSource) {
    struct Case {
        const char* value;  // null: unset
        bool real;
    };
    // " 1" and "1 " show that the value is compared without trimming, and "true" that no other
    // spelling of yes is accepted.
    const Case cases[] = {{nullptr, false}, {"0", false}, {"true", false}, {"TRUE", false},
                          {"yes", false},   {" 1", false}, {"1 ", false}, {"", false},
                          {"1", true}};
    for (const auto& p : kPlatforms) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(p.flag) + "=" + (c.value ? c.value : "<unset>"));
            // A new guard in each round undoes the previous value, so no case sees the flag left
            // by another.
            testing::EnvGuard flag;
            if (c.value) flag.set(p.flag, c.value);
            else flag.unset(p.flag);
            auto items = get_fetcher(p.id)->fetch_recent("acct", 2);
            EXPECT_EQ(came_from_real(items), c.real);
            if (!c.real) {
                // The mock returns as many items as the limit asks for and numbers them from 1.
                ASSERT_EQ(items.size(), 2u);
                EXPECT_EQ(items[0].title, std::string("[") + p.id + "] acct 模拟内容 #1");
            }
        }
    }
}

TEST_F(Registry, TheFlagIsReadWhenTheFetcherIsCreated) {
    auto before = get_fetcher("douyin");
    env_.set("DOUYIN_USE_REAL", "1");
    auto after = get_fetcher("douyin");
    // The first fetcher was created while the flag was unset, so it stays on the mock although the
    // flag is now "1". The last check is the reverse: the second fetcher stays real after the flag
    // is gone.
    EXPECT_FALSE(came_from_real(before->fetch_recent("u")));
    EXPECT_TRUE(came_from_real(after->fetch_recent("u")));
    env_.unset("DOUYIN_USE_REAL");
    EXPECT_TRUE(came_from_real(after->fetch_recent("u")));
}

TEST_F(Registry, AnExplicitChoiceOverridesTheFlag) {
    env_.set("DOUYIN_USE_REAL", "1");
    // The second argument wins in both directions: false against a flag of "1" here, true against
    // an unset flag below.
    EXPECT_FALSE(came_from_real(get_fetcher("douyin", false)->fetch_recent("u")));
    env_.unset("DOUYIN_USE_REAL");
    EXPECT_TRUE(came_from_real(get_fetcher("douyin", true)->fetch_recent("u")));
    EXPECT_TRUE(get_fetcher("douyin", true)->use_real());
    EXPECT_EQ(get_fetcher("douyin")->flag(), "DOUYIN_USE_REAL");
}

TEST_F(Registry, APlatformWithoutARealSourceFailsInRealModeAndServesTheMockOnlyWithTheFlagOff) {
    set_real_source("zhihu", [] { return std::unique_ptr<Source>(); });  // the platform has no source yet
    {
        testing::LogCapture log;
        env_.set("ZHIHU_USE_REAL", "1");
        try {
            get_fetcher("zhihu")->fetch_recent("zh1", 1);
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            // A factory that returns null becomes this error, which says that fetching is not
            // supported yet because no real source is connected.
            EXPECT_STREQ(e.what(), "zhihu 平台暂不支持抓取：真实数据源尚未接入");
        }
        // No mock line may appear, which shows that real mode did not quietly fall back to
        // invented items.
        EXPECT_EQ(log.count("mock fetcher"), 0u);
    }
    env_.unset("ZHIHU_USE_REAL");
    // The null factory is still registered, so with the flag off its result must not matter.
    auto items = get_fetcher("zhihu")->fetch_recent("zh1", 1);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].title, "[zhihu] zh1 模拟内容 #1");
}

TEST_F(Registry, TheRealSourceGetsTheLimitItsResultIsCutToItAndItsErrorsReachTheCaller) {
    // The source offers five items for a limit of 3. Three remain after the cut, and "limit=3" in
    // the first proves that the source was told the limit too.
    set_real_source("kuaishou", [] { return std::make_unique<MarkerSource>("kuaishou", 5); });
    auto items = get_fetcher("kuaishou", true)->fetch_recent("k", 3);
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0].published_at, "limit=3");
    // A limit of zero gives an empty list even though the source would return five.
    EXPECT_TRUE(get_fetcher("kuaishou", true)->fetch_recent("k", 0).empty());

    struct Failing : Source {
        std::vector<FetchedItem> fetch_recent(const std::string&, int) override {
            throw std::runtime_error("login required: 请先登录");
        }
    };
    set_real_source("kuaishou", [] { return std::make_unique<Failing>(); });
    try {
        get_fetcher("kuaishou", true)->fetch_recent("k");
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        // The text arrives unchanged, so a login message raised by a source can be shown to the
        // user as it is.
        EXPECT_STREQ(e.what(), "login required: 请先登录");
    }
}

TEST_F(Registry, TheSixLoginPlatformsSayWhenTheyAreMocked) {
    for (const auto& p : kPlatforms) {
        SCOPED_TRACE(p.id);
        testing::LogCapture log;
        get_fetcher(p.id)->fetch_recent("42", 1);
        // One fetch must log exactly one line for the login platforms and none for the other four.
        EXPECT_EQ(log.count(std::string("INFO ") + p.id + ": mock fetcher for uid=42"), p.logs_mock ? 1u : 0u);
    }
}

TEST(PlatformDescriptors, AgreeWithTheirAdapterValuesAndTheLoginFloor) {
    for (const auto* d : all_platforms()) {
        SCOPED_TRACE(d->id);
        EXPECT_EQ(d->adapter.platform, d->id);
        EXPECT_FALSE(d->display_name.empty());
        const login::PlatformLogin* known = login::find_login(d->id);
        // Platforms that need no login must have an entry as well. The pointer is checked before
        // the next line reads through it.
        ASSERT_NE(known, nullptr);
        EXPECT_EQ(known->needs_login, d->needs_login);
    }
    // This lookup answers an unknown id with null, where get_fetcher throws.
    EXPECT_EQ(find_platform("facebook"), nullptr);
}

// Which browser each platform launches is its own choice; written out here so a descriptor that picks
// another recipe changes the command line its fetches or its login tool would start.
TEST(PlatformDescriptors, EachPlatformsBrowsersLaunchWithItsOwnArguments) {
    testing::ScratchRoots roots;
    // With the variable unset, the placement of the window follows the default and not the
    // developer's environment.
    roots.guard().unset("TARNWICKET_OFFSCREEN_BROWSER");
    // The expected cache path lies under the scratch root, which the launch options are expected
    // to use as well.
    const std::string cache = (roots.dir() / "cache" / "chrome-cache").string();
    using Args = std::vector<std::string>;
    const Args offscreen = {"--window-position=-32000,-32000", "--window-size=1280,800",
                            "--disable-renderer-backgrounding", "--disable-backgrounding-occluded-windows",
                            "--disable-background-timer-throttling"};
    const Args factory = {"--disable-blink-features=AutomationControlled", "--no-first-run",
                          "--no-default-browser-check", "--disable-infobars"};
    // The shared recipe comes first and the two extra switches after it. Argument lists are
    // compared as whole vectors, so a changed order fails like a missing switch.
    Args cross_origin = factory;
    cross_origin.insert(cross_origin.end(), {"--disable-web-security", "--allow-running-insecure-content"});
    const Args tool = {"--disable-blink-features=AutomationControlled", "--no-first-run", "--no-default-browser-check"};
    const Args tool_minimal = {"--disable-blink-features=AutomationControlled"};
    struct Row {
        const char* id;
        std::optional<Args> fetch;  // the browser module's browser, off screen; nothing: it never launches one
        std::optional<Args> login;  // the by-hand login tool's browser; nothing: no tool login
    };
    const std::vector<Row> rows = {
        {"bilibili", factory, tool_minimal},   {"xiaohongshu", cross_origin, tool_minimal},
        {"douyin", factory, tool},             {"kuaishou", factory, tool},
        {"weibo", factory, tool},              {"zhihu", factory, tool_minimal},
        {"xiaoyuzhou", std::nullopt, std::nullopt}, {"youtube", factory, tool},
        {"tiktok", factory, tool},             {"cctv", std::nullopt, std::nullopt},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.id);
        const login::PlatformLogin& l = find_platform(r.id)->login;
        // Each platform gets its own cache folder below the shared one, such as
        // chrome-cache/kuaishou, with a size limit of 536870912 bytes, which is 512 MiB.
        const Args common = {"--disk-cache-dir=" + cache + "/" + r.id, "--disk-cache-size=536870912"};
        // A module whose check is VerifyKind::always counts as one that launches no browser. The
        // null test stands first because a platform may have no module at all.
        const bool launches = l.module && l.module->verify != login::VerifyKind::always;
        // This has to stop the test on a mismatch, since the block below reads both r.fetch and
        // l.module.
        ASSERT_EQ(launches, r.fetch.has_value());
        if (r.fetch) {
            // The order is common, off-screen, recipe. For kuaishou that makes 2 + 5 + 4 = 11
            // arguments.
            Args expected = common;
            expected.insert(expected.end(), offscreen.begin(), offscreen.end());
            expected.insert(expected.end(), r.fetch->begin(), r.fetch->end());
            EXPECT_EQ(browser::launch_options_for(l.module->site, r.id, true).arguments, expected);
        }
        ASSERT_EQ(l.cli.kind != login::CliLoginKind::none, r.login.has_value());
        if (r.login) {
            Args expected = common;
            expected.insert(expected.end(), r.login->begin(), r.login->end());
            // Without the third argument no off-screen switches are expected, because a person has
            // to see the window to log in. Kuaishou's login browser thus gets 2 + 3 = 5 arguments.
            EXPECT_EQ(browser::launch_options_for(l.cli.site, r.id).arguments, expected);
        }
    }
}

}  // namespace
}  // namespace tarnwicket::platforms
