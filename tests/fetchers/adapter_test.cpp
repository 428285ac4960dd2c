// The two shared adapter shapes (user-list and single-input) driving an Article source: the run
// options they set, the not-ready error, conversion with or without the platform name, trimming, and
// the item-id rules of the value table.
#include <memory>
#include <stdexcept>
#include <gtest/gtest.h>

#include "fetchers/adapters.h"
#include "platforms/registry.h"
#include "shell/hosts.h"
#include "support/log_capture.h"
#include "support/test_env.h"

namespace tarnwicket::fetchers {
namespace {

using fetchers::Article;
using fetchers::RunOptions;

// The platform's own adapter values, from its descriptor.
const AdapterValues& values_of(const char* platform) { return platforms::find_platform(platform)->adapter; }

// A source that hands back prepared Articles and remembers the options it was run with.
struct SourceLog {
    // Counts calls of make_source, so a test can tell "no source was made" from "a source was made
    // but not run".
    int made = 0;
    std::vector<RunOptions> runs;
};

// The adapter makes and drops its sources itself, so a test never holds one. What the source saw
// has to survive in the shared SourceLog. options_ comes from the ArticleSource base and is read
// at the moment of the run.
class FakeSource : public fetchers::ArticleSource {
public:
    FakeSource(std::shared_ptr<SourceLog> log, std::vector<Article> articles, bool fail)
        : log_(std::move(log)), articles_(std::move(articles)), fail_(fail) {}
    std::vector<Article> fetch_articles() override {
        // Recorded before the failure check, so a run that throws still leaves its options behind;
        // SourceErrorsPassUnchanged reads MAX_POSTS from such a run.
        log_->runs.push_back(options_);
        if (fail_) throw std::runtime_error("page layout changed");
        return articles_;
    }

private:
    std::shared_ptr<SourceLog> log_;
    std::vector<Article> articles_;
    bool fail_;
};

// Marked as a video but given no length, so conversion has to fall back: to the probe's 33 when a
// platform name was passed on, otherwise to the placeholder 1. That difference is how the tests
// see whether the name arrived.
Article video(const std::string& url, const std::string& title) {
    Article a;
    a.url = url;
    a.title = title;
    a.is_video = true;
    return a;
}

class AdapterTest : public ::testing::Test {
protected:
    std::shared_ptr<SourceLog> source_log = std::make_shared<SourceLog>();
    // One "platform url" entry per probe call, in call order; empty means the probe was not asked.
    std::vector<std::string> probed;

    void SetUp() override {
        // The pair is an availability check and the measuring function. The second captures this,
        // so the probe must not outlive the fixture; TearDown puts an empty one in its place.
        fetchers::set_remote_duration_probe(
            {[] { return true; }, [this](const Article& a, const std::string& platform) -> std::optional<long long> {
                 probed.push_back(platform + " " + a.url);
                 return 33;
             }});
    }
    void TearDown() override { fetchers::set_remote_duration_probe({}); }

    // Leaving ready empty leaves readiness unset, which is how the single-input tests run. With
    // fail set, the source throws instead of returning articles.
    SourceBinding binding(std::vector<Article> articles, std::optional<std::pair<bool, std::string>> ready = {},
                          bool fail = false) {
        SourceBinding b;
        // A local copy of the pointer lets the lambda below capture it by value, so the log lives
        // as long as any binding or source that uses it.
        auto log = source_log;
        b.make_source = [log, articles, fail] {
            ++log->made;
            return std::make_unique<FakeSource>(log, articles, fail);
        };
        // Checked here because the lambda dereferences the optional on each call; it may be
        // installed only when there is an answer to give.
        if (ready) b.readiness = [ready] { return *ready; };
        b.login_command = [] { return "tarnwicket-login douyin --login"; };
        return b;
    }
};

TEST_F(AdapterTest, UserListSetsInputsAndCapsConvertsWithPlatformAndDoesNotTrim) {
    testing::LogCapture logs;
    // Three articles against a limit of 2: the surplus one shows whether the adapter cuts the
    // list. The second link has a note path instead of a video path and must still yield its last
    // segment as the id.
    ArticleAdapter adapter(values_of("douyin"),
                           binding({video("https://www.douyin.com/video/7301?from=feed", "[达人] 第一条"),
                                    video("https://www.douyin.com/note/7302", "[达人] 第二条"),
                                    video("https://www.douyin.com/video/7303", "[达人] 第三条")},
                                   std::pair<bool, std::string>{true, "Ready"}));
    auto items = adapter.fetch_recent("MS4wLjAB", 2);

    ASSERT_EQ(source_log->runs.size(), 1u);
    const RunOptions& run = source_log->runs[0];
    EXPECT_EQ(run.input("USER_INPUTS"), std::vector<std::string>{"MS4wLjAB"});
    EXPECT_EQ(run.cap("MAX_VIDEOS"), 2);
    EXPECT_EQ(run.cap("_run_max_articles"), 2);

    ASSERT_EQ(items.size(), 3u);  // the source honoured the cap itself; the adapter keeps everything
    // The query is cut before the last path segment is taken: /video/7301?from=feed gives 7301.
    EXPECT_EQ(items[0].platform_item_id, "7301");
    EXPECT_EQ(items[1].platform_item_id, "7302");
    EXPECT_EQ(items[0].title, "第一条");
    EXPECT_EQ(items[0].duration_sec, 33);  // the platform name reached the conversion's probe
    EXPECT_EQ(probed.front(), "douyin https://www.douyin.com/video/7301?from=feed");
    EXPECT_EQ(logs.count("INFO douyin real fetch: uid=MS4wLjAB limit=2"), 1u);
    EXPECT_EQ(logs.count("INFO douyin real fetch returned 3 items for uid=MS4wLjAB"), 1u);
}

TEST_F(AdapterTest, UserListNotReadyFailsWithTheLoginCommandAndMakesNoSource) {
    ArticleAdapter adapter(values_of("douyin"),
                           binding({}, std::pair<bool, std::string>{false, "未检测到登录 profile，请先扫码登录"}));
    try {
        adapter.fetch_recent("u1", 10);
        // FAIL returns from the test instead of throwing, so the handler below can't swallow it.
        FAIL() << "expected the not-ready error";
    } catch (const SourceNotReady& e) {
        // The text is put together from the platform, the readiness reason and the login command:
        // "douyin not ready: <reason>. Run: <command>".
        EXPECT_STREQ(e.what(),
                     "douyin not ready: 未检测到登录 profile，请先扫码登录. Run: tarnwicket-login douyin --login");
    }
    // Zero proves the order: readiness is asked first, and a refusal ends the fetch before
    // make_source is called.
    EXPECT_EQ(source_log->made, 0);
}

TEST_F(AdapterTest, SourceErrorsPassUnchanged) {
    ArticleAdapter adapter(values_of("weibo"), binding({}, std::pair<bool, std::string>{true, "Ready"}, true));
    // The inner handler checks the text and throws again, so that the outer macro can check that
    // the error still gets out of fetch_recent.
    EXPECT_THROW(
        {
            try {
                adapter.fetch_recent("123", 5);
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "page layout changed");
                throw;
            }
        },
        std::runtime_error);
    // The cap was set before the source failed. Weibo's own cap is called MAX_POSTS where Douyin's
    // is MAX_VIDEOS, so the name comes from the platform's value table.
    EXPECT_EQ(source_log->runs.at(0).cap("MAX_POSTS"), 5);
}

TEST_F(AdapterTest, SingleInputTrimsToLimitAndPassesThePlatformOnlyWhereTheTableSays) {
    testing::LogCapture logs;
    // The binding has no readiness check here, and the fetch goes ahead without one.
    ArticleAdapter youtube(values_of("youtube"),
                           binding({video("https://www.youtube.com/watch?v=dQw4w9WgXcQ", "[Chan] one"),
                                    video("https://www.youtube.com/watch?v=aaaaaaaaaaa", "[Chan] two"),
                                    video("https://www.youtube.com/watch?v=bbbbbbbbbbb", "[Chan] three")}));
    auto items = youtube.fetch_recent("UC123", 2);
    // The source returned three articles in spite of the cap, so here the adapter itself cuts to
    // the limit, unlike the user-list shape.
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].platform_item_id, "dQw4w9WgXcQ");
    EXPECT_EQ(items[0].duration_sec, 1);  // no platform name: no probe, the placeholder
    EXPECT_TRUE(probed.empty());
    const RunOptions& run = source_log->runs.at(0);
    EXPECT_EQ(run.input("CHANNELS"), std::vector<std::string>{"UC123"});
    EXPECT_EQ(run.cap("_run_max_articles"), 2);
    EXPECT_EQ(run.caps.size(), 1u);  // YouTube's source has no own cap to set
    EXPECT_EQ(logs.count("INFO youtube real fetch: channel=UC123 limit=2"), 1u);
    EXPECT_EQ(logs.count("INFO youtube returned 2 items"), 1u);

    // Both adapters write to the same source_log, so this run is entry 1 and YouTube's stays entry
    // 0.
    ArticleAdapter pod(values_of("xiaoyuzhou"),
                       binding({video("https://www.xiaoyuzhoufm.com/episode/64a1b2c3d4?s=1", "[Pod] ep")}));
    auto eps = pod.fetch_recent("5e28", 10);
    EXPECT_EQ(eps.at(0).platform_item_id, "64a1b2c3d4");
    // This platform's table entry does pass the name on, so the probe's 33 replaces the
    // placeholder. probed was empty until now, which makes this its first entry.
    EXPECT_EQ(eps.at(0).duration_sec, 33);
    EXPECT_EQ(probed.at(0), "xiaoyuzhou https://www.xiaoyuzhoufm.com/episode/64a1b2c3d4?s=1");
    EXPECT_EQ(source_log->runs.at(1).cap("MAX_EPISODES"), 10);
}

TEST_F(AdapterTest, SingleInputShapesTheInput) {
    testing::EnvGuard env;
    // The expected column address below is built with shell::host_url, so the map is loaded with
    // the variable unset before any address is made.
    env.unset("TARNWICKET_HOST_MAP");
    shell::load_host_map();
    ArticleAdapter tiktok(values_of("tiktok"), binding({}));
    // Both leading @ signs go, not just the first: "@@dancer" becomes "dancer".
    tiktok.fetch_recent("@@dancer", 3);
    EXPECT_EQ(source_log->runs.at(0).input("USERS"), std::vector<std::string>{"dancer"});

    ArticleAdapter cctv(values_of("cctv"), binding({}));
    // A bare column name is put into a page address on the cctv.video host, while input that is
    // already an address goes through unchanged.
    cctv.fetch_recent("whgc", 4);
    cctv.fetch_recent("https://tv.cctv.com/lm/xwlb/", 4);
    // Entries 1 and 2, because the TikTok run above took entry 0.
    EXPECT_EQ(source_log->runs.at(1).input("COLUMN_URLS"),
              std::vector<std::string>{shell::host_url("cctv.video", "/zixun/whgc/index.shtml")});
    EXPECT_EQ(source_log->runs.at(2).input("COLUMN_URLS"), std::vector<std::string>{"https://tv.cctv.com/lm/xwlb/"});
    EXPECT_EQ(source_log->runs.at(1).cap("MAX_VIDEOS"), 4);
    // CCTV gets its own MAX_VIDEOS but not the general run cap, so the option must be absent, not
    // merely zero.
    EXPECT_FALSE(source_log->runs.at(1).cap("_run_max_articles").has_value());
}

TEST(AdapterIdRules, EachRuleAndItsFallback) {
    struct Case {
        IdRule rule;
        std::string url;
        std::string id;
    };
    const std::vector<Case> cases = {
        {IdRule::last_path_segment, "https://www.douyin.com/user/abc?from=share#top", "abc"},
        {IdRule::last_path_segment, "https://www.xiaohongshu.com/explore/65a1//", "65a1"},
        {IdRule::last_path_segment, "https://weibo.com", "https://weibo.com"},
        {IdRule::last_path_segment, "https://weibo.com/?q=1", "https://weibo.com/?q=1"},
        {IdRule::bv_or_av, "https://www.bilibili.com/video/BV1xx411c7mD/?spm_id_from=333", "BV1xx411c7mD"},
        {IdRule::bv_or_av, "https://www.bilibili.com/video/av170001?p=2", "av170001"},
        {IdRule::bv_or_av, "https://www.bilibili.com/read/cv1", "https://www.bilibili.com/read/cv1"},
        {IdRule::episode_id, "https://www.xiaoyuzhoufm.com/episode/6543abc_x", "6543abc"},
        {IdRule::episode_id, "https://www.xiaoyuzhoufm.com/podcast/1", "https://www.xiaoyuzhoufm.com/podcast/1"},
        {IdRule::youtube_video_id, "https://www.youtube.com/watch?feature=x&v=dQw4w9WgXcQ", "dQw4w9WgXcQ"},
        {IdRule::youtube_video_id, "https://youtu.be/dQw4w9WgXcQ?t=3", "dQw4w9WgXcQ"},
        {IdRule::youtube_video_id, "https://www.youtube.com/watch?v=short", "https://www.youtube.com/watch?v=short"},
        {IdRule::tiktok_video_id, "https://www.tiktok.com/@a/video/7301234567890?lang=en", "7301234567890"},
        {IdRule::tiktok_video_id, "https://www.tiktok.com/@a", "https://www.tiktok.com/@a"},
        {IdRule::cctv_video_id, "https://tv.cctv.com/2024/01/15/VIDEabc123XYZ.shtml", "VIDEabc123XYZ"},
        {IdRule::cctv_video_id, "https://tv.cctv.com/2024/01/15/ARTIabc.shtml", "https://tv.cctv.com/2024/01/15/ARTIabc.shtml"},
    };
    testing::EnvGuard env;
    env.unset("TARNWICKET_HOST_MAP");
    shell::load_host_map();
    for (const auto& c : cases) EXPECT_EQ(extract_item_id(c.rule, c.url), c.id) << c.url;
}

}  // namespace
}  // namespace tarnwicket::fetchers
