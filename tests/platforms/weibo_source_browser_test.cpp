// The Weibo user source in real Chromium against the fixture Weibo: a lazily loaded profile read to
// the end, every kind of post card (text, pictures, video, the older layout, empty), cards without a
// post of this site skipped, the scroll loop's stop rules, the author's three sources, and the walls
// (passport login, the web host's login page, the home page, the visitor check), each ending in its
// log line and an empty result; with downloads on, every post page is visited and only a video the
// page fetched from Weibo's media hosts is saved.
#include <csignal>
#include <filesystem>
#include <thread>
#include <gtest/gtest.h>

#include "browser/pool.h"
#include "fetchers/adapters.h"
#include "net/chrome_client.h"
#include "platforms/registry.h"
#include "platforms/weibo/source.h"
#include "support/log_capture.h"
#include "support/login_sites.h"
#include "support/source_browser.h"
#include "support/test_env.h"
#include "support/weibo_fixture.h"
#include "util/files.h"
#include "util/text.h"

namespace tarnwicket {
namespace {

namespace fs = std::filesystem;
using fetchers::Article;
using fetchers::FetchedItem;

class WeiboSourceBrowserTest : public ::testing::Test {
protected:
    static inline testing::WeiboFixtureSite* site = nullptr;
    static inline util::TempDir* profiles = nullptr;

    static void SetUpTestSuite() {
        site = new testing::WeiboFixtureSite();
        profiles = new util::TempDir(fs::temp_directory_path(), "tw-weibo-profile-");
        testing::make_logged_in_profile(profiles->path() / "weibo", site->web.url("/set-login-cookies"));
    }
    static void TearDownTestSuite() {
        delete profiles;
        delete site;
    }

    testing::ScratchRoots roots;

    void SetUp() override {
        auto& env = roots.guard();
        platforms::weibo::set_download_videos_for_tests(false);
        testing::prepare_source_browser(env, "weibo", profiles->path() / "weibo", site->host_map().dump());
    }
    void TearDown() override {
        platforms::weibo::set_download_videos_for_tests(std::nullopt);
        browser::quit_all_pooled();
    }

    std::vector<Article> articles_of(const std::string& input, int cap) {
        platforms::weibo::WeiboUserGenerator source;
        source.options().inputs["USER_INPUTS"] = {input};
        source.options().caps["MAX_POSTS"] = cap;
        source.options().caps["_run_max_articles"] = cap;
        return source.fetch_articles();
    }
    std::vector<FetchedItem> items_of(const std::string& uid, int limit) {
        auto fetcher = platforms::get_fetcher("weibo", true);
        return fetcher->fetch_recent(uid, limit);
    }
    std::string web(const std::string& path) const { return site->web_origin() + path; }
};

TEST_F(WeiboSourceBrowserTest, LazyProfileBecomesItemsWithThePostIdsTitlesCoversAndLengths) {
    testing::LogCapture logs;
    auto items = items_of("1234567890", 10);

    // Nine cards arrived in three batches; the advertisement and the other site's link are no posts.
    EXPECT_EQ(logs.count("INFO Fetching posts from user 1234567890 (URL: " + web("/u/1234567890") + ")"), 1u);
    EXPECT_EQ(logs.count("INFO Using selector: article (9 items)"), 1u);
    EXPECT_EQ(logs.count("INFO Found 7 posts from 1234567890"), 1u);
    EXPECT_EQ(logs.count("INFO Current URL: " + web("/u/1234567890")), 1u);
    EXPECT_EQ(logs.count("s to avoid anti-scraping..."), 1u);
    ASSERT_EQ(items.size(), 7u);

    struct Expected {
        std::string id;
        std::string title;
        std::optional<long long> duration;
        std::string cover;
    };
    const std::vector<Expected> expected = {
        {"PaA1bC", "第一条微博：加粗 & \"引号\" 'single'\n第二行文字，这一条的正文超过五十个字，所以标题会被...", std::nullopt,
         "https://wx2.sinaimg.cn/large/one.jpg"},
        {"PbB2cD", "[3 张图片]", std::nullopt, "https://wx3.sinaimg.cn/large/a.jpg"},
        {"PcC3dE", "[视频]", 1, ""},
        {"PeE5fG", "一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十", std::nullopt,
         ""},
        {"PfF6gH", "十二张图", std::nullopt, "https://wx1.sinaimg.cn/large/p1.jpg"},
        {"PgG7hI", "旧版正文", std::nullopt, ""},
        {"PhH8iJ", "post_PhH8iJ", std::nullopt, ""},
    };
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].id);
        EXPECT_EQ(items[i].platform_item_id, expected[i].id);
        EXPECT_EQ(items[i].url, web("/1234567890/" + expected[i].id));
        EXPECT_EQ(items[i].title, expected[i].title);
        EXPECT_EQ(items[i].duration_sec, expected[i].duration);
        EXPECT_EQ(items[i].cover_url, expected[i].cover);
        // The fetch time in Shanghai: the profile shows no times the source reads.
        EXPECT_EQ(items[i].published_at.substr(items[i].published_at.size() - 6), "+08:00");
    }
}

TEST_F(WeiboSourceBrowserTest, CardsCarryAuthorTextPicturesVideoAndTheBody) {
    auto articles = articles_of(web("/u/1234567890?is_all=1"), 10);
    ASSERT_EQ(articles.size(), 7u);

    const Article& first = articles[0];
    EXPECT_EQ(first.author, "测试微博");
    EXPECT_EQ(first.title, "[测试微博] 第一条微博：加粗 & \"引号\" 'single'\n第二行文字，这一条的正文超过五十个字，所以标题会被...");
    EXPECT_EQ(first.summary,
              "第一条微博：加粗 & \"引号\" 'single'\n第二行文字，这一条的正文超过五十个字，所以标题会被截断并加上省略号，后面还有更多更多的内容");
    EXPECT_EQ(first.category, "微博");
    EXPECT_EQ(first.is_video, false);
    EXPECT_TRUE(first.media.empty());
    EXPECT_EQ(first.images, (std::vector<std::string>{"https://wx2.sinaimg.cn/large/one.jpg"}));
    EXPECT_NE(first.content->find("<p>第一条微博：加粗 &amp; &quot;引号&quot; &#x27;single&#x27;<br>第二行文字，"),
              std::string::npos);

    // Pictures: thumbnails as large pictures, the repeat once, no avatar, emoticon, icon or other host.
    EXPECT_EQ(articles[1].images,
              (std::vector<std::string>{"https://wx3.sinaimg.cn/large/a.jpg", "https://wx3.sinaimg.cn/large/b.jpg",
                                        "https://wx4.sinaimg.cn/large/c.jpg"}));
    EXPECT_EQ(articles[1].summary, "[3 张图片]");

    // The video post links its player page, protocol-relative link completed.
    const std::string player = "https://localhost:" + std::to_string(site->web.port()) + "/show?fid=1034:4f5e6d";
    EXPECT_EQ(articles[2].is_video, true);
    EXPECT_EQ(articles[2].media, (std::vector<fetchers::MediaRef>{{"video", player}}));
    EXPECT_NE(articles[2].content->find("<p>📹 <a href=\"" + player + "\">查看视频</a></p>"), std::string::npos);

    // Twelve pictures listed, nine shown.
    ASSERT_EQ(articles[4].images.size(), 12u);
    EXPECT_EQ(articles[4].images[11], "https://wx1.sinaimg.cn/large/p12.jpg");
    size_t shown = 0;
    for (size_t pos = articles[4].content->find("<img "); pos != std::string::npos;
         pos = articles[4].content->find("<img ", pos + 1))
        ++shown;
    EXPECT_EQ(shown, 9u);

    EXPECT_EQ(articles[6].summary, "post_PhH8iJ");
    EXPECT_NE(articles[6].content->find("<a href=\"" + web("/1234567890/PhH8iJ") + "\" style=\"color:#ff8200\">"),
              std::string::npos);
}

TEST_F(WeiboSourceBrowserTest, AuthorFromTitleElseNameElementElseTheUserId) {
    struct Case {
        std::string uid;
        std::string author;
    };
    const std::vector<Case> cases = {
        {"2000000001", "无尽"},
        {"2000000002", "页面上的名字"},
        {"2000000003", "User2000000003"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uid);
        auto articles = articles_of(c.uid, 1);
        ASSERT_EQ(articles.size(), 1u);
        EXPECT_EQ(articles[0].author, c.author);
        EXPECT_EQ(articles[0].title.rfind("[" + c.author + "] ", 0), 0u);
    }
}

TEST_F(WeiboSourceBrowserTest, ScrollingStopsAtTwiceTheCapOrAfterTwoPassesWithoutNewPosts) {
    struct Case {
        std::string uid;
        int cap;
        int loads;       // batches the page had shown when the source stopped (-1: not looked at)
        int last_pass;   // the last scroll pass the source made
        size_t posts;
    };
    const std::vector<Case> cases = {
        // Endless: 3 links at first, 3 more per scroll; twice the cap is reached at 6 and at 12.
        {"2000000001", 3, 2, 1, 3},
        {"2000000001", 6, 4, 3, 6},
        // Never grows: the first pass counts 2, then two passes without growth end it.
        {"2000000002", 10, -1, 3, 2},
        // Nine cards in three batches: 5 and 8 post links, then two passes without growth.
        {"1234567890", 10, 3, 4, 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uid + " cap " + std::to_string(c.cap));
        testing::LogCapture logs;
        auto articles = articles_of(c.uid, c.cap);
        EXPECT_EQ(articles.size(), c.posts);
        EXPECT_EQ(logs.count("DEBUG Scroll " + std::to_string(c.last_pass) + ":"), 1u);
        EXPECT_EQ(logs.count("DEBUG Scroll " + std::to_string(c.last_pass + 1) + ":"), 0u);
        if (c.loads >= 0) {
            auto pooled = browser::peek_pooled_browser("weibo");
            ASSERT_TRUE(pooled.has_value());
            EXPECT_EQ((*pooled)->run_script("window.loads").get<int>(), c.loads);
        }
    }
}

TEST_F(WeiboSourceBrowserTest, WallsEndInTheirLogLineAndAnEmptyResult) {
    struct Case {
        std::string uid;
        std::string line;
        std::string landed_on;
    };
    const std::vector<Case> cases = {
        {"4001", "WARNING Redirected to login — Weibo profile may have expired", site->passport_origin() + "/sso/signin"},
        {"4002", "WARNING Redirected to login — Weibo profile may have expired", web("/login.php")},
        {"4003", "WARNING No post items found with any selector", web("/")},
        {"4004", "WARNING Redirected to login — Weibo profile may have expired", site->passport_origin() + "/visitor/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uid);
        testing::LogCapture logs;
        auto items = items_of(c.uid, 10);
        EXPECT_TRUE(items.empty());
        EXPECT_EQ(logs.count(c.line), 1u);
        EXPECT_EQ(logs.count("INFO Current URL: " + c.landed_on), 1u);
        EXPECT_EQ(logs.count("INFO Found 0 posts from " + c.uid), 1u);
        EXPECT_EQ(logs.count("INFO weibo real fetch returned 0 items for uid=" + c.uid), 1u);
    }
}

TEST_F(WeiboSourceBrowserTest, WithoutAProfileTheFetchFailsWithTheLoginCommand) {
    roots.guard().set("WEIBO_PROFILE_DIR", (roots.dir() / "no-such-profile").string());
    browser::quit_all_pooled();
    try {
        items_of("1234567890", 10);
        ADD_FAILURE() << "fetched without a profile";
    } catch (const fetchers::SourceNotReady& e) {
        const std::string text = e.what();
        EXPECT_EQ(text.rfind("weibo not ready: Profile not found at ", 0), 0u) << text;
        EXPECT_NE(text.find(". Run: tarnwicket-login-weibo --login"), std::string::npos) << text;
    }
    // The source on its own logs the reason and gives nothing.
    testing::LogCapture logs;
    EXPECT_TRUE(articles_of("1234567890", 10).empty());
    EXPECT_EQ(logs.count("ERROR Profile not found at "), 1u);
}

TEST_F(WeiboSourceBrowserTest, ABrowserLostMidwayFailsTheRunInsteadOfPassingForFewerPosts) {
    auto pooled = browser::peek_pooled_browser("weibo");
    ASSERT_TRUE(pooled.has_value());
    const auto pid = pooled->pid();
    ASSERT_TRUE(pid.has_value());
    // The endless profile keeps the source scrolling for a while; the browser dies under it.
    std::thread killer([p = *pid] {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        ::kill(p, SIGKILL);
    });
    bool gone = false;
    try {
        articles_of("2000000001", 50);
    } catch (const cdp::BrowserGone&) {
        gone = true;
    }
    killer.join();
    EXPECT_TRUE(gone);
}

std::string header_of(const testing::SeenRequest& r, const std::string& name) {
    for (const auto& [k, v] : r.headers)
        if (util::iequals(k, name)) return v;
    return {};
}

TEST_F(WeiboSourceBrowserTest, DownloadsSaveTheVideoEachPostPagePlaysFromWeibosMediaHosts) {
    platforms::weibo::set_download_videos_for_tests(true);
    const fs::path folder = platforms::weibo::download_folder_for("1234567890");
    EXPECT_EQ(folder, roots.dir() / "cache" / "downloads" / "weibo" / "1234567890");
    util::write_file_atomic(folder / "PgG7hI.mp4", "downloaded before");

    testing::LogCapture logs;
    auto articles = articles_of("1234567890", 10);
    ASSERT_EQ(articles.size(), 7u);

    // The video post's stream, whole, and nothing else: a refused stream, a stream too small to be a
    // video and one from another host leave no file (not even a partial one).
    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator(folder)) files.push_back(entry.path().filename().string());
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{"PcC3dE.mp4", "PgG7hI.mp4"}));
    EXPECT_EQ(fs::file_size(folder / "PcC3dE.mp4"), testing::WeiboFixtureSite::VIDEO_BYTES);
    EXPECT_EQ(util::read_file(folder / "PgG7hI.mp4"), "downloaded before");
    EXPECT_EQ(logs.count("INFO Downloading weibo video PcC3dE.mp4 ..."), 1u);
    EXPECT_EQ(logs.count("INFO Downloaded: PcC3dE.mp4 (0.3 MB)"), 1u);
    EXPECT_EQ(logs.count("WARNING HTTP 403"), 1u);
    EXPECT_EQ(logs.count("INFO Downloading weibo video PeE5fG.mp4 ..."), 1u);
    EXPECT_EQ(logs.count("Downloading weibo video PfF6gH.mp4"), 0u);

    // The stream was asked for as Chrome, from the post page, with the browser's cookies.
    std::vector<testing::SeenRequest> as_chrome;
    for (const auto& r : site->cdn.requests_to("/o0/PcC3dE.mp4"))
        if (header_of(r, "User-Agent") == net::CHROME_USER_AGENT) as_chrome.push_back(r);
    ASSERT_EQ(as_chrome.size(), 1u);
    EXPECT_EQ(header_of(as_chrome[0], "Referer"), web("/1234567890/PcC3dE"));
    const std::string cookies = header_of(as_chrome[0], "Cookie");
    EXPECT_TRUE(util::contains(cookies, "SUB=fixture-sub")) << cookies;
    EXPECT_TRUE(util::contains(cookies, "SUBP=fixture-subp")) << cookies;
    // The kept video's page was not visited; the other host's stream only the page itself fetched.
    EXPECT_TRUE(site->web.requests_to("/1234567890/PgG7hI").empty());
    for (const auto& r : site->passport.requests_to("/o0/elsewhere.mp4"))
        EXPECT_NE(header_of(r, "User-Agent"), net::CHROME_USER_AGENT);
    EXPECT_EQ(site->web.requests_to("/1234567890/PfF6gH").size(), 1u);

    // Every other post page was visited in turn; the browser stays on the last one.
    auto pooled = browser::peek_pooled_browser("weibo");
    ASSERT_TRUE(pooled.has_value());
    EXPECT_EQ(pooled->url(), web("/1234567890/PhH8iJ"));
}

}  // namespace
}  // namespace tarnwicket
