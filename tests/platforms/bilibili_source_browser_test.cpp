// The Bilibili uploader source in real Chromium against the fixture uploader site: lazy loading while
// scrolling up to the end of the list, the title sources and the paid mark, link forms, lengths from
// the card or the view API, av videos, the fallback to bare links, and the stop at twice the cap.
#include <filesystem>
#include <gtest/gtest.h>

#include "browser/pool.h"
#include "platforms/bilibili/adapter.h"
#include "platforms/bilibili/source.h"
#include "support/log_capture.h"
#include "support/source_browser.h"
#include "support/test_env.h"
#include "support/bilibili_source_fixture.h"

namespace tarnwicket {
namespace {

namespace fs = std::filesystem;
using fetchers::FetchedItem;
using fetchers::Article;

// The fixture site and a logged-in browser profile are built once for the suite and shared, while
// scratch directories, environment settings and the pooled browser are renewed for each test.
// Tests may therefore rely on the login, but not on a page left open by an earlier test.
class BilibiliSourceBrowserTest : public ::testing::Test {
protected:
    // Raw pointers, so creation and deletion happen at the suite hooks and not during static
    // initialisation or program exit.
    static inline testing::BilibiliFixtureSite* site = nullptr;
    static inline util::TempDir* profiles = nullptr;

    static void SetUpTestSuite() {
        site = new testing::BilibiliFixtureSite();
        profiles = new util::TempDir(fs::temp_directory_path(), "tw-bili-profile-");
        // The login is made against the running site, so the site has to exist before the profile
        // is filled.
        testing::make_logged_in_profile(profiles->path() / "bilibili", *site);
    }
    static void TearDownTestSuite() {
        // Torn down in reverse order of creation.
        delete profiles;
        delete site;
    }

    testing::ScratchRoots roots;

    void SetUp() override {
        // Chromium keeps its cookie database in one of these two places depending on its version.
        // Without it the login did not persist, and stopping here is clearer than odd failures
        // later.
        ASSERT_TRUE(fs::exists(profiles->path() / "bilibili" / "Default" / "Cookies") ||
                    fs::exists(profiles->path() / "bilibili" / "Default" / "Network" / "Cookies"));
        auto& env = roots.guard();
        // Keeps ordinary tests from starting downloads. The switch is not a fixture member, so
        // TearDown has to clear it; a test that wants downloads turns it on in its own body, after
        // this call.
        platforms::bilibili::set_download_videos_for_tests(false);
        testing::prepare_source_browser(env, "bilibili", profiles->path() / "bilibili", site->host_map());
    }
    void TearDown() override {
        platforms::bilibili::set_download_videos_for_tests(std::nullopt);
        // Runs before the fixture's members are destroyed, so the browser is gone before the
        // scratch directories are, and the next test starts with a new one on the shared profile.
        browser::quit_all_pooled();
    }

    // Runs the generator for a single uploader. Both caps get the same value, so the outcome does
    // not depend on which of the two is the tighter one.
    std::vector<Article> articles_of(const std::string& mid, int cap) {
        platforms::bilibili::BilibiliUPGenerator source;
        source.options().inputs["UP_MIDS"] = {mid};
        source.options().caps["MAX_VIDEOS_DAILY"] = cap;
        source.options().caps["_run_max_articles"] = cap;
        return source.fetch_articles();
    }
    // Builds the address a site-relative link resolves to; links the cards give in full keep their
    // public host instead.
    std::string web(const std::string& path) const { return site->origin() + path; }
};

TEST_F(BilibiliSourceBrowserTest, LazyLoadedUploaderPageBecomesCleanItems) {
    testing::LogCapture logs;
    auto items = platforms::bilibili::BilibiliSource().fetch_recent("1001", 10);

    // All three batches arrived, so the page was scrolled until the end of the list showed.
    ASSERT_EQ(items.size(), 7u);
    EXPECT_EQ(logs.count("INFO Using .bili-video-card"), 1u);
    // The gain is counted from zero, not from the links already present before scrolling, hence 5
    // (+5).
    EXPECT_EQ(logs.count("INFO Scroll 1: 5 (+5)"), 1u);
    EXPECT_EQ(logs.count("INFO Scroll 2:"), 0u);  // the end-of-list text stopped the second pass
    EXPECT_EQ(logs.count("INFO Daily mode: fetching up to 10 videos per UP"), 1u);
    EXPECT_EQ(logs.count("INFO bilibili real fetch: mid=1001 limit=10"), 1u);
    EXPECT_EQ(logs.count("INFO bilibili real fetch returned 7 items for mid=1001"), 1u);

    struct Expected {
        std::string id;
        std::string title;
        std::optional<long long> duration;
        std::string cover;
    };
    // In list order. The first length is 1:02:03 on the card, 3600 + 120 + 3 = 3723. An absent
    // length is an accepted outcome: av170001 is not looked up at all, and BV1ee411E7ee is looked
    // up without yielding one.
    const std::vector<Expected> expected = {
        {"BV1aa411A7aa", "第一条 视频 标题", 3723, "https://i0.hdslb.com/bfs/archive/c1.jpg"},
        {"BV1bb411B7bb", "会员专享 第二条", 754, "https://i0.hdslb.com/bfs/archive/c2.jpg"},
        {"BV1cc411C7cc", "BV1cc411C7cc", 754, "https://i0.hdslb.com/bfs/archive/c3.jpg"},
        {"BV1dd411D7dd", "没有时长的视频", 321, "https://i0.hdslb.com/bfs/archive/c4.jpg"},
        {"av170001", "老视频 av 号", std::nullopt, "https://i0.hdslb.com/bfs/archive/c5.jpg"},
        {"BV1ee411E7ee", "充电 第六条", std::nullopt, "https://i0.hdslb.com/bfs/archive/c6.jpg"},
        {"BV1gg411G7gg", "BV1gg411G7gg", 245, "https://i0.hdslb.com/bfs/archive/c7.jpg"},
    };
    // Indexing items is covered by the size assertion above, which ends the test unless there are
    // exactly seven.
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].id);
        EXPECT_EQ(items[i].platform_item_id, expected[i].id);
        // Item addresses are rebuilt from the id on the site's origin, whatever form the card's
        // link had: the first card links to the public host with a query string, yet its item ends
        // in /video/BV1aa411A7aa/.
        EXPECT_EQ(items[i].url, web("/video/" + expected[i].id + "/"));
        EXPECT_EQ(items[i].title, expected[i].title);
        EXPECT_EQ(items[i].duration_sec, expected[i].duration);
        EXPECT_EQ(items[i].cover_url, expected[i].cover);
        EXPECT_FALSE(items[i].published_at.empty());
    }

    // Only BV videos without a length from the card asked the view API, with its headers.
    auto asked = site->server.requests_to("/x/web-interface/view");
    std::vector<std::string> queries;
    for (const auto& r : asked) queries.push_back(r.query);
    // Comparing the whole list also fixes the order and rules out repeated lookups.
    EXPECT_EQ(queries, (std::vector<std::string>{"bvid=BV1dd411D7dd", "bvid=BV1ee411E7ee"}));
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked[0].headers.find("Referer")->second, web("/video/BV1dd411D7dd/"));
}

TEST_F(BilibiliSourceBrowserTest, CardsCarryNameStatisticsPaidMarkAndAbsoluteLinks) {
    auto articles = articles_of("1001", 10);
    ASSERT_EQ(articles.size(), 7u);
    const Article& first = articles[0];
    // Unlike the items of fetch_recent, an article keeps the card's link as it is, tracking query
    // included.
    EXPECT_EQ(first.url, "https://www.bilibili.com/video/BV1aa411A7aa/?spm_id_from=333.999.0.0");
    EXPECT_EQ(first.title, "[测试UP主] 第一条 视频 标题");
    EXPECT_EQ(first.author, "测试UP主");
    EXPECT_EQ(first.category, "Video");
    EXPECT_EQ(first.duration_sec, 3723);
    EXPECT_EQ(first.is_video, true);
    // The uploader prefix belongs to the title only, and the view count stays the page's own text
    // instead of becoming a number.
    EXPECT_EQ(first.summary, "第一条 视频 标题 | Views: 1.2万 | 1:02:03");
    const std::string url1 = first.url;
    // Compared as a whole, so a change in markup, spacing or line breaks shows here.
    EXPECT_EQ(first.content,
              "<div style=\"margin-bottom: 20px;\"><a href=\"" + url1 +
                  "\"><img src=\"https://i0.hdslb.com/bfs/archive/c1.jpg\" style=\"max-width: 100%; height: auto;\" "
                  "/></a></div>\n"
                  "<p><strong>UP Master:</strong> 测试UP主</p>\n"
                  "<p><strong>Views:</strong> 1.2万 | <strong>Danmaku:</strong> 345 | <strong>Duration:</strong> "
                  "1:02:03</p>\n"
                  "<p><a href=\"" + url1 + "\">Watch Video</a></p>");

    EXPECT_EQ(articles[1].url, web("/video/BV1bb411B7bb"));  // site-relative: the web host in front
    EXPECT_NE(articles[1].content->find("<p><strong>⚠️ Paid Content</strong></p>"), std::string::npos);
    EXPECT_NE(articles[5].content->find("<p><strong>⚠️ Paid Content</strong></p>"), std::string::npos);
    // The unpaid first card is the counter-check: the mark must not appear on every article.
    EXPECT_EQ(articles[0].content->find("Paid Content"), std::string::npos);
    EXPECT_EQ(articles[4].url, "https://www.bilibili.com/video/av170001/");
    EXPECT_EQ(articles[4].duration_sec, std::nullopt);
    // A card without a length simply drops that part of the summary, although fetch_recent reports
    // 321 seconds for this same video.
    EXPECT_EQ(articles[3].summary, "没有时长的视频 | Views: 88");
}

TEST_F(BilibiliSourceBrowserTest, PaidVideosAreNotDownloaded) {
    platforms::bilibili::set_download_videos_for_tests(true);
    testing::LogCapture logs;
    // A cap of two takes exactly one free video and one paid one, in that order.
    auto articles = articles_of("1001", 2);
    ASSERT_EQ(articles.size(), 2u);
    EXPECT_NE(articles[1].content->find("<p><em>Paid content cannot be downloaded</em></p>"), std::string::npos);
    // Matched without a level or trailing dots, so a start message for the paid video at another
    // level would be caught too.
    EXPECT_EQ(logs.count("Downloading video BV1bb411B7bb"), 0u);
    // Shows that downloading was really switched on; without it the absence of a paid download
    // would prove nothing. Only the start is checked, not whether the download succeeds.
    EXPECT_EQ(logs.count("INFO Downloading video BV1aa411A7aa..."), 1u);
    EXPECT_EQ(articles[0].content->find("Paid content cannot be downloaded"), std::string::npos);
}

TEST_F(BilibiliSourceBrowserTest, PageWithoutCardLayoutFallsBackToItsVideoLinks) {
    testing::LogCapture logs;
    auto articles = articles_of("1002", 3);
    EXPECT_EQ(logs.count("INFO Falling back to direct links"), 1u);
    ASSERT_EQ(articles.size(), 3u);  // at most cap-many links, repeats included
    EXPECT_EQ(articles[0].title, "[链接UP] 链接一");
    EXPECT_EQ(articles[1].title, "[链接UP] 链接一的标题");  // aria-label
    EXPECT_EQ(articles[2].title, "[链接UP] 链接二");
    EXPECT_EQ(articles[0].url, web("/video/BV1ff411F7ff"));
    // The first two links lead to the same video but have different titles, and both are kept.
    EXPECT_EQ(articles[1].url, web("/video/BV1ff411F7ff"));

    // Raising the limit from 3 to 4 brings in the next link on the page, again without merging the
    // repeated one.
    auto items = platforms::bilibili::BilibiliSource().fetch_recent("1002", 4);
    ASSERT_EQ(items.size(), 4u);
    EXPECT_EQ(items[3].title, "BV1hh411H7hh");  // a bare link with nothing but its text
    EXPECT_EQ(items[3].duration_sec, 77);
    EXPECT_EQ(items[0].cover_url, "https://i0.hdslb.com/bfs/archive/f1.jpg");
}

TEST_F(BilibiliSourceBrowserTest, LimitFiveStopsScrollingAtTenLinks) {
    testing::LogCapture logs;
    auto articles = articles_of("1003", 5);
    ASSERT_EQ(articles.size(), 5u);
    EXPECT_EQ(logs.count("INFO Using .small-item"), 1u);
    // The fixture numbers its titles from 0, so the fifth article is number 4; links loaded beyond
    // the cap are dropped from the result.
    EXPECT_EQ(articles[4].title, "[无尽UP] 无尽 4");

    // The pooled browser still shows the page: two scrolls loaded two more batches, then 12 links
    // (at least twice the cap) stopped the loop although the page would go on.
    auto pooled = browser::peek_pooled_browser("bilibili");
    // Has to be read inside the test, since TearDown closes the pooled browsers.
    ASSERT_TRUE(pooled.has_value());
    // The initial batch plus one for each of the two scrolls.
    EXPECT_EQ((*pooled)->run_script("window.loads").get<int>(), 3);
    EXPECT_EQ((*pooled)->run_script("document.querySelectorAll(\"a[href*='/video/']\").length").get<int>(), 12);
    // Eight links are still below 2 × 5 = 10, so a second scroll follows; it brings 12 and ends
    // the loop.
    EXPECT_EQ(logs.count("INFO Scroll 1: 8 (+8)"), 1u);
}

TEST_F(BilibiliSourceBrowserTest, UnknownUploaderGivesNothing) {
    testing::LogCapture logs;
    auto articles = articles_of("4040", 5);  // the fixture answers 404: no cards, no links
    // A page that yields nothing gives an empty list and a log line, not an exception.
    EXPECT_TRUE(articles.empty());
    EXPECT_EQ(logs.count("No videos found for UP 4040"), 1u);
}

}  // namespace
}  // namespace tarnwicket
