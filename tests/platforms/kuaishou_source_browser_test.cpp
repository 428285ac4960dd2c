// The Kuaishou user source in real Chromium on a logged-in fixture profile against the fixture
// Kuaishou on loopback: a lazily loading profile whose cards carry no video links (scrolling stops
// after the second pass), ids from the covers' cache keys, titles from caption, alt or id, the cap,
// the stop rules of a profile whose cards are links, the older layouts, the input forms, the walls
// Kuaishou puts up instead of a profile, and the video downloads through the video pages' traffic.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "browser/pool.h"
#include "cdp/browser.h"
#include "fetchers/source_errors.h"
#include "net/chrome_client.h"
#include "platforms/kuaishou/source.h"
#include "platforms/registry.h"
#include "support/kuaishou_fixture.h"
#include "support/log_capture.h"
#include "support/login_sites.h"
#include "support/source_browser.h"
#include "support/test_env.h"
#include "util/files.h"

namespace tarnwicket::platforms::kuaishou {
namespace {

namespace fs = std::filesystem;
using fetchers::Article;
using fetchers::FetchedItem;

testing::KuaishouFixtureSite* site = nullptr;
util::TempDir* profiles = nullptr;

class KuaishouSourceBrowser : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        site = new testing::KuaishouFixtureSite();
        profiles = new util::TempDir(fs::temp_directory_path(), "tw-kuaishou-profiles-");
        testing::make_logged_in_profile(profiles->path() / "kuaishou", site->web.url("/set-login-cookies"));
    }
    static void TearDownTestSuite() {
        delete profiles;
        delete site;
    }

    void SetUp() override {
        auto& env = roots_.guard();
        env.set("KUAISHOU_USE_REAL", "1");
        set_download_videos_for_tests(false);
        testing::prepare_source_browser(env, "kuaishou", profiles->path() / "kuaishou", site->host_map());
    }
    void TearDown() override {
        set_download_videos_for_tests(std::nullopt);
        browser::quit_all_pooled();
    }

    std::vector<FetchedItem> fetch(const std::string& uid, int limit) {
        return platforms::get_fetcher("kuaishou")->fetch_recent(uid, limit);
    }
    std::vector<Article> articles_of(const std::string& input, int cap) {
        KuaishouUserGenerator source;
        source.options().inputs["USER_INPUTS"] = {input};
        source.options().caps["MAX_VIDEOS"] = cap;
        source.options().caps["_run_max_articles"] = cap;
        return source.fetch_articles();
    }
    // What the pooled browser's page says now.
    nlohmann::json page_value(const std::string& script) {
        auto pooled = browser::peek_pooled_browser("kuaishou");
        if (!pooled) throw std::runtime_error("no pooled Kuaishou browser");
        return (*pooled)->run_script(script);
    }
    std::string web(const std::string& path) const { return site->web_origin() + path; }

    testing::ScratchRoots roots_;
};

TEST_F(KuaishouSourceBrowser, LazyProfileBecomesItemsWithTheCoversIds) {
    testing::LogCapture logs;
    const auto before = std::chrono::system_clock::now();
    auto items = fetch("3xlazy", 10);

    struct Expected {
        std::string id;
        std::string title;
        std::string cover;
        long long duration;
    };
    // The card whose cover names no video is skipped; the fourth and fifth batches never load.
    const std::vector<Expected> expected = {
        {"3xaaa111", "第一条 快手视频", "https://p1.a.yximgs.com/upic/a.jpg?clientCacheKey=3xaaa111.jpg&di=1", 1},
        {"3xbbb222", "封面标题二", "https://p2.a.yximgs.com/upic/b.jpg?clientCacheKey=3xbbb222.jpg", 1},
        {"3xccc333", "video_3xccc333", "https://p3.a.yximgs.com/upic/c.jpg?clientCacheKey=3xccc333.webp", 1},
        {"3xeee555", "合集 1:05 精彩", "https://p4.a.yximgs.com/upic/e.jpg?clientCacheKey=3xeee555.jpg", 65},
        {"3xfff666", "他说\"好\" src=\"https://evil.example/x.jpg\" <加粗>",
         "https://p4.a.yximgs.com/upic/f.jpg?clientCacheKey=3xfff666.jpg", 1},
        {"3xggg777", "最后一条", "https://p5.a.yximgs.com/upic/g.jpg?clientCacheKey=3xggg777.jpg", 1},
    };
    ASSERT_EQ(items.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].id);
        EXPECT_EQ(items[i].platform_item_id, expected[i].id);
        EXPECT_EQ(items[i].url, web("/short-video/" + expected[i].id));
        EXPECT_EQ(items[i].title, expected[i].title);
        EXPECT_EQ(items[i].cover_url, expected[i].cover);
        EXPECT_EQ(items[i].duration_sec, expected[i].duration);
    }
    // Cards show no time: every item is published at the fetch time, in Shanghai.
    const auto after = std::chrono::system_clock::now();
    const std::string earliest = fetchers::iso_text(fetchers::DateTime::shanghai(before));
    const std::string latest = fetchers::iso_text(fetchers::DateTime::shanghai(after));
    for (const auto& item : items) {
        SCOPED_TRACE(item.published_at);
        EXPECT_EQ(item.published_at.substr(item.published_at.size() - 6), "+08:00");
        EXPECT_GE(item.published_at.substr(0, 19), earliest.substr(0, 19));
        EXPECT_LE(item.published_at.substr(0, 19), latest.substr(0, 19));
    }

    // No card is a link, so the second scroll without new links ended the loop: two scrolls, three
    // batches shown of five.
    EXPECT_EQ(page_value("window.scrolls").get<int>(), 2);
    EXPECT_EQ(page_value("window.loads").get<int>(), 3);
    EXPECT_EQ(logs.count("INFO Using selector: .photo-card (7 items)"), 1u);
    EXPECT_EQ(logs.count("INFO Fetching videos from user 3xlazy (URL: " + web("/profile/3xlazy") + ")"), 1u);
    EXPECT_EQ(logs.count("INFO Found 6 videos from 3xlazy"), 1u);
    EXPECT_EQ(logs.count("INFO Current URL: " + web("/profile/3xlazy")), 1u);
    EXPECT_EQ(logs.count("INFO kuaishou real fetch returned 6 items for uid=3xlazy"), 1u);
}

TEST_F(KuaishouSourceBrowser, ArticlesCarryAuthorSummaryCategoryImagesAndBody) {
    auto articles = articles_of("3xlazy", 2);
    ASSERT_EQ(articles.size(), 2u);  // the skipped card does not count towards the cap
    const Article& a = articles[0];
    const std::string url = web("/short-video/3xaaa111");
    EXPECT_EQ(a.url, url);
    EXPECT_EQ(a.title, "[快手测试号] 第一条 快手视频");
    EXPECT_EQ(a.author, "快手测试号");
    EXPECT_EQ(a.summary, "第一条 快手视频");
    EXPECT_EQ(a.category, "快手");
    EXPECT_EQ(a.is_video, true);
    EXPECT_EQ(a.duration_sec, std::nullopt);
    ASSERT_TRUE(a.published_at.has_value());
    EXPECT_EQ(a.published_at->utc_offset, std::chrono::minutes(480));
    EXPECT_EQ(a.images, (std::vector<std::string>{"https://p1.a.yximgs.com/upic/a.jpg?clientCacheKey=3xaaa111.jpg&di=1"}));
    EXPECT_EQ(a.content, card_content("快手测试号", url, a.images[0], "第一条 快手视频"));
    EXPECT_EQ(articles[1].title, "[快手测试号] 封面标题二");
}

TEST_F(KuaishouSourceBrowser, ScrollingStopsAtTwiceTheCapAtEightPassesOrWhenLinksStopGrowing) {
    struct Case {
        std::string uid;
        int cap;
        int scrolls;   // scroll passes made
        size_t items;
    };
    const std::vector<Case> cases = {
        {"3xlinks", 3, 1, 3},    // 4 links, then 8 >= 6 after the first pass
        {"3xlinks", 10, 4, 10},  // 4 + 4 per pass: 20 links after the fourth
        {"3xlinks", 40, 8, 36},  // 80 never reached: eight passes, 36 cards
        {"3xfour", 10, 3, 4},    // 4, then unchanged twice
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uid + " cap " + std::to_string(c.cap));
        auto articles = articles_of(c.uid, c.cap);
        EXPECT_EQ(page_value("window.scrolls").get<int>(), c.scrolls);
        EXPECT_EQ(articles.size(), c.items);
    }
}

TEST_F(KuaishouSourceBrowser, OlderLayoutsAndNameElementsInTheirOrder) {
    struct Case {
        std::string uid;
        std::string author;
        std::string selector_line;  // empty: no cards at all
    };
    const std::vector<Case> cases = {
        {"3xsel1", "旧版名字", "INFO Using selector: [class*=\"photo-card\"] (1 items)"},
        {"3xsel2", "标题名字", "INFO Using selector: .card-container (1 items)"},
        {"3xsel3", "纯标题", "INFO Using selector: .feed-card (1 items)"},
        {"3xnoname99", "User3xnoname", "INFO Using selector: .photo-card (1 items)"},  // a blank h1 is no name
        {"3xempty", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uid);
        testing::LogCapture logs;
        auto articles = articles_of(c.uid, 5);
        if (c.selector_line.empty()) {
            EXPECT_TRUE(articles.empty());
            EXPECT_EQ(logs.count("WARNING No video items found with any selector"), 1u);
            continue;
        }
        EXPECT_EQ(logs.count(c.selector_line), 1u);
        ASSERT_EQ(articles.size(), 1u);
        EXPECT_EQ(articles[0].author, c.author);
        EXPECT_EQ(articles[0].title.rfind("[" + c.author + "] ", 0), 0u) << articles[0].title;
    }
}

TEST_F(KuaishouSourceBrowser, BareIdProfileAddressAndShortLinkOpenTheSameProfile) {
    const std::vector<std::string> inputs = {
        "3xlazy",
        "https://www.kuaishou.com/profile/3xlazy?fid=0&cc=share_copylink&shareType=PROFILE",
        site->short_links.url("/f/lazy"),
    };
    for (const auto& input : inputs) {
        SCOPED_TRACE(input);
        testing::LogCapture logs;
        auto articles = articles_of(input, 3);
        EXPECT_EQ(logs.count("INFO Fetching videos from user 3xlazy (URL: " + web("/profile/3xlazy") + ")"), 1u);
        EXPECT_EQ(logs.count("INFO Current URL: " + web("/profile/3xlazy")), 1u);
        ASSERT_EQ(articles.size(), 3u);
        EXPECT_EQ(articles[0].url, web("/short-video/3xaaa111"));
    }
    // The browser asked for the profile without the share query every time (the short link's HEAD
    // request followed its redirect with it).
    size_t opened = 0;
    for (const auto& r : site->web.requests_to("/profile/3xlazy")) {
        if (r.method == "HEAD") continue;
        ++opened;
        EXPECT_EQ(r.query, "");
    }
    EXPECT_GE(opened, inputs.size());
}

TEST_F(KuaishouSourceBrowser, WallsEndInTheirLogLines) {
    struct Case {
        std::string uid;
        std::string line;
        bool fails;  // the fetch fails instead of giving nothing
    };
    const std::vector<Case> cases = {
        {"3xcaptcha", "WARNING Captcha detected, please solve in browser and rerun", true},
        {"3xqr", "WARNING Login required — Kuaishou profile may have expired", false},
        {"3xpassport", "WARNING Login required — Kuaishou profile may have expired", false},
        {"3xhome", "WARNING Profile page of 3xhome redirected to " + web("/"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uid);
        testing::LogCapture logs;
        if (c.fails) {
            try {
                fetch(c.uid, 10);
                ADD_FAILURE() << "a captcha must fail the fetch";
            } catch (const fetchers::SourceBlocked& e) {
                EXPECT_EQ(std::string(e.what()), "Captcha detected, please solve in browser and rerun");
            }
        } else {
            EXPECT_TRUE(fetch(c.uid, 10).empty());
        }
        EXPECT_EQ(logs.count(c.line), 1u);
        EXPECT_FALSE(logs.contains("No video items found"));
    }
    // A caption mentioning 验证 without any "verify" on the page is no captcha.
    auto items = fetch("3xverifytext", 10);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].title, "手机验证码怎么收");
}

TEST_F(KuaishouSourceBrowser, ABrowserLostMidwayFailsTheRunInsteadOfPassingForFewerVideos) {
    auto pooled = browser::peek_pooled_browser("kuaishou");
    ASSERT_TRUE(pooled.has_value());
    const auto pid = pooled->pid();
    ASSERT_TRUE(pid.has_value());
    // The endless linked profile keeps the source scrolling for eight passes; the browser dies under it.
    std::thread killer([p = *pid] {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        ::kill(p, SIGKILL);
    });
    bool gone = false;
    try {
        articles_of("3xlinks", 40);
    } catch (const cdp::BrowserGone&) {
        gone = true;
    }
    killer.join();
    EXPECT_TRUE(gone);
}

// The requests the impersonating client made to the CDN (the browser's own carry its user agent).
std::vector<testing::SeenRequest> client_requests(const std::string& path) {
    std::vector<testing::SeenRequest> out;
    for (const auto& r : site->cdn.requests_to(path)) {
        auto ua = r.headers.find("User-Agent");
        if (ua != r.headers.end() && ua->second == net::CHROME_USER_AGENT) out.push_back(r);
    }
    return out;
}

TEST_F(KuaishouSourceBrowser, VideosDownloadFromTheAddressTheVideoPageFetches) {
    util::TempDir folder(fs::temp_directory_path(), "tw-kuaishou-dl-");
    auto pooled = browser::peek_pooled_browser("kuaishou");
    ASSERT_TRUE(pooled.has_value());
    struct Case {
        std::string id;
        std::string line;
        bool saved;
    };
    const std::vector<Case> cases = {
        {"3xdlok", "INFO Downloaded: 3xdlok.mp4 (0.0 MB)", true},
        {"3xdlok", "INFO Already downloaded: 3xdlok.mp4", true},
        {"3xdl403", "WARNING HTTP 403", false},
        {"3xdlsmall", "WARNING Downloaded file too small (0.00 MB)", false},
        // Played from the web host: same host name as the CDN, another port.
        {"3xdlweb", "WARNING No video CDN url captured for 3xdlweb", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id + ": " + c.line);
        testing::LogCapture logs;
        auto saved = download_video(*pooled, web("/short-video/" + c.id), folder.path());
        EXPECT_EQ(logs.count(c.line), 1u);
        EXPECT_EQ(saved.has_value(), c.saved);
        EXPECT_EQ(fs::exists(folder.path() / (c.id + ".mp4")), c.saved);
        if (c.saved) {
            EXPECT_EQ(fs::file_size(folder.path() / (c.id + ".mp4")), 20000u);
        }
        EXPECT_FALSE(fs::exists(folder.path() / (c.id + ".mp4.part")));
    }
    // One transfer of the whole video, as Chrome, from the video page with the browser's cookies; the
    // second time the file on disk served.
    const auto asked = client_requests("/v/3xdlok.mp4");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].query, "tag=1");
    EXPECT_EQ(asked[0].headers.find("Referer")->second, web("/short-video/3xdlok"));
    EXPECT_NE(asked[0].headers.find("Cookie")->second.find("passToken=fixture-pass"), std::string::npos);
    EXPECT_EQ(asked[0].headers.count("Range"), 0u);
    // Addresses that are no video page are not opened.
    EXPECT_FALSE(download_video(*pooled, web("/profile/3xlazy"), folder.path()).has_value());
    EXPECT_FALSE(download_video(*pooled, web("/short-video/../x"), folder.path()).has_value());
}

TEST_F(KuaishouSourceBrowser, WithDownloadsOnEveryVideoOfTheFetchIsSaved) {
    set_download_videos_for_tests(true);
    auto articles = articles_of("3xdl", 10);
    ASSERT_EQ(articles.size(), 2u);
    for (const char* id : {"3xdla", "3xdlb"}) {
        SCOPED_TRACE(id);
        const fs::path file = user_download_dir("3xdl") / (std::string(id) + ".mp4");
        EXPECT_EQ(fs::exists(file) ? fs::file_size(file) : 0u, 20000u);
    }
    EXPECT_EQ(user_download_dir("3xdl").parent_path().filename(), "kuaishou");
    // The pooled browser stays on the last video page.
    EXPECT_EQ(page_value("location.pathname").get<std::string>(), "/short-video/3xdlb");
}

}  // namespace
}  // namespace tarnwicket::platforms::kuaishou
