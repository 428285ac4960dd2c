// The Douyin user source in real Chromium against the fixture Douyin: lazy loading while scrolling, the
// cap cutting the video/note mix in page order, note detail pages (streamed data, gallery, login wall),
// the nickname and card fallbacks, the three input forms, the stop at twice the cap, and the walls of
// the profile page.
#include <filesystem>
#include <gtest/gtest.h>

#include "browser/launch_options.h"
#include "browser/pool.h"
#include "fetchers/source_errors.h"
#include "platforms/douyin/source.h"
#include "platforms/registry.h"
#include "support/douyin_fixture.h"
#include "support/log_capture.h"
#include "support/login_sites.h"
#include "support/test_env.h"

namespace tarnwicket {
namespace {

namespace fs = std::filesystem;
using fetchers::Article;
using testing::DOUYIN_USER_A;

class DouyinSourceBrowserTest : public ::testing::Test {
protected:
    static inline util::TempDir* profiles = nullptr;

    static void SetUpTestSuite() {
        testing::DouyinFixtureSite login_site;
        profiles = new util::TempDir(fs::temp_directory_path(), "tw-douyin-profile-");
        testing::make_logged_in_profile(profiles->path() / "douyin", login_site.web().url("/set-login"));
    }
    static void TearDownTestSuite() { delete profiles; }

    testing::DouyinFixtureSite site;
    testing::ScratchRoots roots;

    void SetUp() override {
        auto& env = roots.guard();
        env.set("DOUYIN_PROFILE_DIR", (profiles->path() / "douyin").string());
        env.set("TARNWICKET_BROWSER_PATH", "/usr/bin/chromium");
        env.set("TARNWICKET_BROWSER_EXTRA_ARGS", testing::NO_OUTSIDE_BROWSER_ARGS);
        env.set("TARNWICKET_HOST_MAP", site.host_map());
        env.set("TARNWICKET_PAUSE_SCALE", "0.05");
        platforms::douyin::set_downloads_for_tests(false, false);
        // The source asks the pool for the visible Douyin browser; a headless one on the same profile is
        // pooled first, so the source's own factory call hands out that one (no display here).
        browser::get_or_create_browser("douyin", [] {
            auto o = browser::launch_options_for(browser::LaunchSite::platform_factory, "douyin", true);
            return browser::BrowserHandle(cdp::Browser::launch(o));
        });
    }
    void TearDown() override {
        platforms::douyin::set_downloads_for_tests(std::nullopt, std::nullopt);
        browser::quit_all_pooled();
    }

    std::vector<Article> articles_of(const std::string& input, int cap) {
        platforms::douyin::DouyinUserGenerator source;
        source.options().inputs["USER_INPUTS"] = {input};
        source.options().caps["MAX_VIDEOS"] = cap;
        source.options().caps["_run_max_articles"] = cap;
        return source.fetch_articles();
    }
    std::string web(const std::string& path) { return site.web().url(path); }
    int pooled_loads() {
        auto pooled = browser::peek_pooled_browser("douyin");
        return pooled ? (*pooled)->run_script("window.loads || 0").get<int>() : -1;
    }
};

TEST_F(DouyinSourceBrowserTest, CapFourTakesTheFirstFourCardsInPageOrderAndOpensOnlyTheNoteAmongThem) {
    testing::LogCapture logs;
    auto articles = articles_of(DOUYIN_USER_A, 4);

    ASSERT_EQ(articles.size(), 4u);
    const std::vector<std::string> urls = {
        "https://www.douyin.com/video/7301000000000000001?previous_page=app_code_link",
        web("/note/7401000000000000001"), web("/video/7302000000000000002"), web("/video/7303000000000000003")};
    for (size_t i = 0; i < urls.size(); ++i) EXPECT_EQ(articles[i].url, urls[i]) << i;
    EXPECT_EQ(site.web().requests_to("/note/7401000000000000001").size(), 1u);
    EXPECT_TRUE(site.web().requests_to("/note/7402000000000000002").empty());

    // Every batch came in while scrolling (five cards from three batches); two passes without growth
    // ended the loop.
    EXPECT_EQ(logs.count("INFO Using selector: [data-e2e=\"user-post-item\"] (5 items)"), 1u);
    EXPECT_EQ(logs.count("INFO No new posts after 2 attempts, stopping scroll"), 1u);
    EXPECT_EQ(logs.count("INFO Card mix: 3 videos, 1 notes"), 1u);
    EXPECT_EQ(logs.count("INFO Fetching videos from user " + DOUYIN_USER_A.substr(0, 24) + "... (URL: " +
                         web("/user/" + DOUYIN_USER_A) + ")"),
              1u);
    EXPECT_EQ(logs.count("INFO Found 4 videos from " + DOUYIN_USER_A.substr(0, 24)), 1u);
    EXPECT_EQ(logs.count("s to avoid anti-scraping..."), 2u);  // the profile and the one note
    EXPECT_EQ(logs.count("INFO Note 7401000000000000001: 2 photos, desc 18 chars"), 1u);

    const Article& v1 = articles[0];
    EXPECT_EQ(v1.title, "[山间小记] 第一条视频 12:34");
    EXPECT_EQ(v1.author, "山间小记");
    EXPECT_EQ(v1.summary, "第一条视频 12:34");
    EXPECT_EQ(v1.images, std::vector<std::string>{"https://p3-pc.douyinpic.com/cover/v1.jpeg?a=1&b=2"});
    EXPECT_EQ(v1.category, "抖音");
    EXPECT_EQ(v1.is_video, true);
    ASSERT_TRUE(v1.published_at);
    EXPECT_EQ(v1.published_at->utc_offset, std::chrono::minutes(480));

    const Article& n1 = articles[1];
    EXPECT_EQ(n1.title, "[山间小记] 春日笔记");
    EXPECT_EQ(n1.is_video, false);
    EXPECT_EQ(n1.summary, "第一行\n第二行 \"引号\" & <b>");
    ASSERT_TRUE(n1.published_at);
    EXPECT_EQ(fetchers::iso_text(*n1.published_at), "2023-11-15T06:13:20+08:00");
    EXPECT_EQ(n1.images, (std::vector<std::string>{testing::DOUYIN_PHOTO_1, "https:" + testing::DOUYIN_PHOTO_2_RELATIVE}));

    EXPECT_EQ(articles[2].title, "[山间小记] video_7302000000000000002");
    EXPECT_EQ(articles[3].title, "[山间小记] 第三条 视频");  // from p[class*="title"]
    EXPECT_TRUE(articles[3].images.empty());
}

TEST_F(DouyinSourceBrowserTest, TheFetcherTurnsTheWholeMixIntoItems) {
    const auto before = std::chrono::system_clock::now();
    auto items = platforms::get_fetcher("douyin", true)->fetch_recent(DOUYIN_USER_A, 10);
    ASSERT_EQ(items.size(), 5u);

    struct Expected {
        std::string id;
        std::string title;
        std::optional<long long> duration;
        std::string cover;
    };
    const std::vector<Expected> expected = {
        {"7301000000000000001", "第一条视频 12:34", 754, "https://p3-pc.douyinpic.com/cover/v1.jpeg?a=1&b=2"},
        {"7401000000000000001", "春日笔记", std::nullopt, testing::DOUYIN_PHOTO_1},
        {"7302000000000000002", "video_7302000000000000002", 1, "https://p3-pc.douyinpic.com/cover/v2.jpeg"},
        {"7303000000000000003", "第三条 视频", 1, ""},
        // No title on the page: the description's first 50 characters; no gallery: the card's image.
        {"7402000000000000002", testing::DOUYIN_NOTE_2_DESC.substr(0, 150) + "…", std::nullopt,
         "https://p3-pc.douyinpic.com/cover/n2.jpeg"},
    };
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].id);
        EXPECT_EQ(items[i].platform_item_id, expected[i].id);
        EXPECT_EQ(items[i].title, expected[i].title);
        EXPECT_EQ(items[i].duration_sec, expected[i].duration);
        EXPECT_EQ(items[i].cover_url, expected[i].cover);
    }
    EXPECT_EQ(items[1].published_at, "2023-11-15T06:13:20+08:00");
    // createTime 999 is no time: the note carries the fetch time, in Asia/Shanghai like every time here.
    const std::string fetched = items[4].published_at;
    EXPECT_EQ(fetched.substr(fetched.size() - 6), "+08:00");
    EXPECT_GE(fetched, fetchers::iso_text(fetchers::DateTime::shanghai(before)).substr(0, 19));
    EXPECT_EQ(items[4].summary, testing::DOUYIN_NOTE_2_DESC);
}

TEST_F(DouyinSourceBrowserTest, BareIdProfileAddressAndShortLinkReadTheSameUser) {
    const std::string inputs[] = {DOUYIN_USER_A, "https://www.douyin.com/user/" + DOUYIN_USER_A + "?from_tab_name=main",
                                  site.short_links().url("/iUserA/")};
    for (const auto& input : inputs) {
        SCOPED_TRACE(input);
        const size_t opened = site.web().requests_to("/user/" + DOUYIN_USER_A).size();
        auto articles = articles_of(input, 1);
        ASSERT_EQ(articles.size(), 1u);
        EXPECT_EQ(articles[0].title, "[山间小记] 第一条视频 12:34");
        auto seen = site.web().requests_to("/user/" + DOUYIN_USER_A);
        ASSERT_GT(seen.size(), opened);
        EXPECT_EQ(seen.back().method, "GET");
        EXPECT_EQ(seen.back().query, "");  // the canonical profile address, whatever was pasted
    }
}

TEST_F(DouyinSourceBrowserTest, LinksWithoutCardsNoNicknameAndANoteBehindALogin) {
    testing::LogCapture logs;
    auto articles = articles_of(testing::DOUYIN_USER_B, 10);
    ASSERT_EQ(articles.size(), 2u);
    EXPECT_EQ(articles[0].title, "[UserMS4wLjAB] 链接视频一");  // the image's alt text
    EXPECT_EQ(articles[1].title, "[UserMS4wLjAB] video_7502000000000000002");
    EXPECT_EQ(articles[1].url, "https://www.douyin.com/video/7502000000000000002");
    EXPECT_EQ(logs.count("INFO Card mix: 2 videos, 1 notes"), 1u);
    EXPECT_EQ(logs.count("WARNING Note detail blocked by login: " + web("/note/7499000000000000009")), 1u);
    EXPECT_EQ(logs.count("Using selector:"), 0u);
}

TEST_F(DouyinSourceBrowserTest, ScrollingStopsOnceTwiceTheCapIsLoaded) {
    testing::LogCapture logs;
    auto articles = articles_of(testing::DOUYIN_ENDLESS_USER, 3);
    ASSERT_EQ(articles.size(), 3u);
    EXPECT_EQ(articles[2].title, "[无尽的人] 无尽 2");
    // Two cards at first and two more per scroll: the second pass reached six links and ended the loop
    // although the page would go on.
    EXPECT_EQ(logs.count("INFO Reached target (6 >= 6), stopping scroll"), 1u);
    EXPECT_EQ(pooled_loads(), 3);
}

TEST_F(DouyinSourceBrowserTest, ProfileWallsEndInTheirLogLines) {
    struct Wall {
        std::string input;
        std::string line;
    };
    const std::vector<Wall> empty_walls = {
        {testing::DOUYIN_QR_USER, "WARNING Login required — Douyin profile may have expired"},
        {testing::DOUYIN_GONE_USER, "WARNING Profile page redirected to " + web("/")},
        {site.short_links().url("/iVideo/"), "WARNING No video items found with any selector"},
        {site.short_links().url("/iLoop/"), "ERROR Error fetching videos for " +
                                                site.short_links().url("/iLoop/").substr(0, 24) + ": "},
    };
    for (const auto& w : empty_walls) {
        SCOPED_TRACE(w.input);
        testing::LogCapture logs;
        EXPECT_TRUE(articles_of(w.input, 5).empty());
        EXPECT_EQ(logs.count(w.line), 1u);
    }
    // Nothing of the home page's list was taken for the user's.
    EXPECT_TRUE(site.web().requests_to("/video/7999000000000000001").empty());

    // A captcha is no empty success: the fetch fails with the line, and the browser goes back to the pool.
    testing::LogCapture logs;
    try {
        articles_of(testing::DOUYIN_CAPTCHA_USER, 5);
        ADD_FAILURE() << "a captcha page passed as an empty list";
    } catch (const fetchers::SourceBlocked& e) {
        EXPECT_STREQ(e.what(), "Captcha detected, please solve in browser and rerun");
    }
    EXPECT_EQ(logs.count("WARNING Captcha detected, please solve in browser and rerun"), 1u);
    auto pooled = browser::peek_pooled_browser("douyin");
    ASSERT_TRUE(pooled.has_value());
    EXPECT_EQ(articles_of(DOUYIN_USER_A, 1).size(), 1u);
}

}  // namespace
}  // namespace tarnwicket
