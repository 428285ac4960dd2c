// The Douyin user source in real Chromium against the fixture Douyin: lazy loading while scrolling, the
// cap cutting the video/note mix in page order, note detail pages (streamed data, gallery, login wall),
// the nickname and card fallbacks, the three input forms, the stop at twice the cap, and the walls of
// the profile page.
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <gtest/gtest.h>

#include "browser/pool.h"
#include "cdp/errors.h"
#include "fetchers/source_errors.h"
#include "platforms/douyin/download.h"
#include "platforms/douyin/source.h"
#include "platforms/registry.h"
#include "support/douyin_fixture.h"
#include "support/log_capture.h"
#include "support/login_sites.h"
#include "support/source_browser.h"
#include "support/test_env.h"
#include "util/files.h"
#include "util/process.h"
#include "util/text.h"

namespace tarnwicket {
namespace {

namespace fs = std::filesystem;
using fetchers::Article;
using testing::DOUYIN_USER_A;

// One logged-in profile serves the whole suite, while the site, the scratch roots and the pooled
// browser are set up anew for each test. Request counts and downloaded files therefore never carry
// over from one test to the next.
class DouyinSourceBrowserTest : public ::testing::Test {
protected:
    static inline util::TempDir* profiles = nullptr;

    // Logging in takes a real browser run, so it is done once here. The login site ends with this
    // function; only the profile directory outlives it, until TearDownTestSuite deletes it.
    static void SetUpTestSuite() {
        testing::DouyinFixtureSite login_site;
        profiles = new util::TempDir(fs::temp_directory_path(), "tw-douyin-profile-");
        testing::make_logged_in_profile(profiles->path() / "douyin", login_site.web().url("/set-login"));
    }
    static void TearDownTestSuite() { delete profiles; }

    testing::DouyinFixtureSite site;
    testing::ScratchRoots roots;

    // Downloads are forced off before anything is fetched, so the tests about lists need no media.
    // The download test switches them on again after this has run.
    void SetUp() override {
        auto& env = roots.guard();
        platforms::douyin::set_downloads_for_tests(false, false);
        testing::prepare_source_browser(env, "douyin", profiles->path() / "douyin", site.host_map());
    }
    // nullopt takes the override away instead of setting a value, so later suites see the normal
    // setting. The browsers quit here because TearDown runs before the members are destroyed: the
    // site and the roots are still there while Chromium shuts down.
    void TearDown() override {
        platforms::douyin::set_downloads_for_tests(std::nullopt, std::nullopt);
        browser::quit_all_pooled();
    }

    // Runs the source the way a fetch does, with the same number for its own cap and for the cap
    // of the run. The generator is new in every call, so what two calls share is the pooled
    // browser and the files on disk.
    std::vector<Article> articles_of(const std::string& input, int cap) {
        platforms::douyin::DouyinUserGenerator source;
        source.options().inputs["USER_INPUTS"] = {input};
        source.options().caps["MAX_VIDEOS"] = cap;
        source.options().caps["_run_max_articles"] = cap;
        return source.fetch_articles();
    }
    std::string web(const std::string& path) { return site.web().url(path); }
    // Reads the load counter of the page left open in the pooled browser. 0 means that the page
    // keeps no counter, -1 that no browser is in the pool, so a lost browser cannot be mistaken
    // for a page that loaded nothing.
    int pooled_loads() {
        auto pooled = browser::peek_pooled_browser("douyin");
        return pooled ? (*pooled)->run_script("window.loads || 0").get<int>() : -1;
    }
};

// The page holds five cards: video, note, video, video, note. The cap has to cut this mixed list
// before the notes are opened. Cutting after it, or taking videos first, would request the second
// note's page or change the order checked below.
TEST_F(DouyinSourceBrowserTest, CapFourTakesTheFirstFourCardsInPageOrderAndOpensOnlyTheNoteAmongThem) {
    testing::LogCapture logs;
    auto articles = articles_of(DOUYIN_USER_A, 4);

    ASSERT_EQ(articles.size(), 4u);
    // The first card carries a full address, which is kept with its query; the others come out
    // under the site's own address.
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
    // The note counts here too: 3 videos and 1 note make 4, the number after the cut, although
    // five cards were found.
    EXPECT_EQ(logs.count("INFO Found 4 videos from " + DOUYIN_USER_A.substr(0, 24)), 1u);
    EXPECT_EQ(logs.count("s to avoid anti-scraping..."), 2u);  // the profile and the one note
    // The length is in characters, not bytes: 8 Chinese characters, the line break and 9 ASCII
    // characters make 18, while the same text takes 34 bytes in UTF-8.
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
    // The second photo's address has no scheme in the page; the source puts "https:" in front so
    // that it can be used outside the page.
    EXPECT_EQ(n1.images, (std::vector<std::string>{testing::DOUYIN_PHOTO_1, "https:" + testing::DOUYIN_PHOTO_2_RELATIVE}));

    EXPECT_EQ(articles[2].title, "[山间小记] video_7302000000000000002");
    EXPECT_EQ(articles[3].title, "[山间小记] 第三条 视频");  // from p[class*="title"]
    EXPECT_TRUE(articles[3].images.empty());
}

// The same user through the registry's fetcher: items lose the "[nickname] " prefix that the
// articles' titles carry. A cap of 10 is above the five cards, so this time both notes are opened.
TEST_F(DouyinSourceBrowserTest, TheFetcherTurnsTheWholeMixIntoItems) {
    // Taken before the fetch, as the lower bound for the one publication time that falls back to
    // the time of fetching.
    const auto before = std::chrono::system_clock::now();
    auto items = platforms::get_fetcher("douyin", true)->fetch_recent(DOUYIN_USER_A, 10);
    ASSERT_EQ(items.size(), 5u);

    struct Expected {
        std::string id;
        std::string title;
        std::optional<long long> duration;
        std::string cover;
    };
    // Durations come from the list title: 12:34 is 12 * 60 + 34 = 754 seconds. A video without a
    // length in its title gets 1 and a note gets none, which keeps the two kinds apart. In the
    // last title, substr counts bytes: 150 bytes are 50 characters of three bytes each.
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
    // Both texts are ISO times with the same offset, so comparing them as strings compares the
    // times. The cut to 19 characters leaves whole seconds; a fetch within the same second still
    // passes, because a longer string with an equal beginning sorts after it.
    EXPECT_GE(fetched, fetchers::iso_text(fetchers::DateTime::shanghai(before)).substr(0, 19));
    EXPECT_EQ(items[4].summary, testing::DOUYIN_NOTE_2_DESC);
}

TEST_F(DouyinSourceBrowserTest, BareIdProfileAddressAndShortLinkReadTheSameUser) {
    const std::string inputs[] = {DOUYIN_USER_A, "https://www.douyin.com/user/" + DOUYIN_USER_A + "?from_tab_name=main",
                                  site.short_links().url("/iUserA/")};
    for (const auto& input : inputs) {
        SCOPED_TRACE(input);
        // The site keeps its requests across the loop, so the count from before the call shows
        // that the last entry seen below belongs to this input and not to the previous one.
        const size_t opened = site.web().requests_to("/user/" + DOUYIN_USER_A).size();
        auto articles = articles_of(input, 1);
        ASSERT_EQ(articles.size(), 1u);
        EXPECT_EQ(articles[0].title, "[山间小记] 第一条视频 12:34");
        auto seen = site.web().requests_to("/user/" + DOUYIN_USER_A);
        ASSERT_GT(seen.size(), opened);
        // Expanding the short link may also touch the profile page, with a HEAD. The browser's GET
        // has to come after it, so the last request is the one to look at.
        EXPECT_EQ(seen.back().method, "GET");
        EXPECT_EQ(seen.back().query, "");  // the canonical profile address, whatever was pasted
    }
}

// The page offers two videos and a note as plain links. The mix is counted before the note is
// opened, so the log still says 1 note, while the login wall leaves two articles. Without a
// nickname the author is "User" and the first 8 characters of the id.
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

// A cap of 3 sets the target at 2 * 3 = 6 links. The page starts with 2, has 4 after the first
// scroll and 6 after the second, where the loop ends; the list is then cut to the first three.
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

// Two kinds of wall: the four in the table give an empty list and one log line each, while a
// captcha throws. A caller can tell "nothing there" from "refused" only by that difference.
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
        // A capture per input, so that the count of 1 is not met by a line from an earlier round.
        testing::LogCapture logs;
        EXPECT_TRUE(articles_of(w.input, 5).empty());
        EXPECT_EQ(logs.count(w.line), 1u);
    }
    // Nothing of the home page's list was taken for the user's.
    EXPECT_TRUE(site.web().requests_to("/video/7999000000000000001").empty());

    // A captcha is no empty success: the fetch fails with the line, and the browser goes back to the pool.
    testing::LogCapture logs;
    // Caught by hand because the message matters as well as the type: it has to be the same text
    // as the log line. An exception of another type is not caught here and fails the test.
    try {
        articles_of(testing::DOUYIN_CAPTCHA_USER, 5);
        ADD_FAILURE() << "a captcha page passed as an empty list";
    } catch (const fetchers::SourceBlocked& e) {
        EXPECT_STREQ(e.what(), "Captcha detected, please solve in browser and rerun");
    }
    EXPECT_EQ(logs.count("WARNING Captcha detected, please solve in browser and rerun"), 1u);
    auto pooled = browser::peek_pooled_browser("douyin");
    ASSERT_TRUE(pooled.has_value());
    // The browser that met the captcha is still usable: the next fetch reads an ordinary profile.
    EXPECT_EQ(articles_of(DOUYIN_USER_A, 1).size(), 1u);
}

// The first video is already in hand when the browser dies at the note that follows it. Returning
// that one article would look like a complete fetch, so the loss has to come out as BrowserGone.
TEST_F(DouyinSourceBrowserTest, ABrowserThatDiesUnderTheSourceFailsTheRunInsteadOfGivingAShortList) {
    auto pooled = browser::peek_pooled_browser("douyin");
    ASSERT_TRUE(pooled.has_value());
    // The process id is read now and copied into the handler, which runs while the source is busy
    // with the browser.
    const auto pid = pooled->pid();
    ASSERT_TRUE(pid.has_value());
    // The browser is killed while it asks for the first note's page.
    site.web().handle("/note/7401000000000000001", [pid](const httplib::Request&, httplib::Response& res) {
        ::kill(*pid, SIGKILL);
        res.set_content("<html><body>too late</body></html>", "text/html");
    });
    EXPECT_THROW(articles_of(DOUYIN_USER_A, 10), cdp::BrowserGone);
}

// A file of generated media: `ffmpeg -f lavfi` with the given arguments.
std::string generated_media(const fs::path& dir, const std::string& name, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"ffmpeg", "-y", "-loglevel", "error"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back((dir / name).string());
    auto r = util::run_process(argv);
    // Stops here with ffmpeg's own message; otherwise a missing file would only show up later as a
    // puzzling download failure.
    if (r.exit_code != 0) throw std::runtime_error("ffmpeg failed: " + r.err);
    std::ifstream in(dir / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// ffprobe prints one line per stream, in file order. "video\naudio\n" becomes "video audio " and
// then, trimmed, "video audio", so one comparison checks the number, kinds and order of the
// streams.
std::string stream_kinds(const fs::path& file) {
    auto r = util::run_process({"ffprobe", "-v", "error", "-show_entries", "stream=codec_type", "-of", "csv=p=0",
                                file.string()});
    std::string kinds = r.out;
    for (char& c : kinds)
        if (c == '\n') c = ' ';
    return util::trim(kinds);
}

// Four posts cover the outcomes: 7601 has both streams and is muxed, 7602 has only video, 7603 is
// refused with a 403, and 7701 is a note whose second photo is missing. A failed download costs
// neither the article nor the posts after it.
TEST_F(DouyinSourceBrowserTest, VideosAreCapturedAndMuxedAndNotePhotosSavedWithoutChangingTheItems) {
    util::TempDir media(fs::temp_directory_path(), "tw-douyin-media-");
    const std::string video = generated_media(media.path(), "v.mp4", {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25",
                                                                       "-t", "2", "-an", "-c:v", "mpeg4"});
    const std::string audio = generated_media(media.path(), "a.mp4", {"-f", "lavfi", "-i", "sine=frequency=440:duration=2",
                                                                       "-vn", "-c:a", "aac"});
    ASSERT_GT(video.size(), 10000u);
    ASSERT_GT(audio.size(), 10000u);
    site.serve_downloads(video, audio);
    platforms::douyin::set_downloads_for_tests(true, true);

    testing::LogCapture logs;
    auto articles = articles_of(testing::DOUYIN_DOWNLOAD_USER, 10);
    ASSERT_EQ(articles.size(), 4u);
    EXPECT_EQ(articles[0].title, "[下载的人] 下载视频 7601");  // downloads change no Article
    EXPECT_EQ(articles[0].content->find("Local Path"), std::string::npos);

    const fs::path dir = platforms::douyin::user_download_dir(testing::DOUYIN_DOWNLOAD_USER);
    EXPECT_EQ(stream_kinds(dir / "7601.mp4"), "video audio");
    // The streams are first saved under hidden names and removed once the mux has worked.
    EXPECT_FALSE(fs::exists(dir / ".7601.video.mp4"));
    EXPECT_FALSE(fs::exists(dir / ".7601.audio.mp4"));
    EXPECT_EQ(stream_kinds(dir / "7602.mp4"), "video");
    EXPECT_FALSE(fs::exists(dir / "7603.mp4"));
    EXPECT_FALSE(fs::exists(dir / ".7603.video.mp4"));
    EXPECT_TRUE(logs.contains("INFO Downloaded + muxed: 7601.mp4 ("));
    EXPECT_EQ(logs.count("WARNING No audio stream captured — output will be silent"), 1u);
    EXPECT_TRUE(logs.contains("INFO Downloaded (video only): 7602.mp4 ("));
    EXPECT_TRUE(logs.contains("WARNING Video stream of 7603 failed (HTTP 403)"));
    // Only the CDN's streams were taken, never the look-alike on the web host, with the page's cookies.
    auto asked = site.cdn().requests_to("/obj/media-video-7601.mp4");
    ASSERT_EQ(asked.size(), 2u);  // the page's own request, then the download
    const auto& download = asked.back();
    // The download is a separate request that has to look like the page's own: the post's page as
    // Referer, a desktop browser's name, and the login cookie from the profile.
    EXPECT_EQ(download.headers.find("Referer")->second, web("/video/7601"));
    EXPECT_EQ(download.headers.find("User-Agent")->second,
              "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/122.0.0.0 "
              "Safari/537.36");
    EXPECT_NE(download.headers.find("Cookie")->second.find("sessionid=fixture-sess"), std::string::npos);
    EXPECT_EQ(site.web().requests_to("/decoy/media-video-7601.mp4").size(), 1u);  // the page's request only

    const fs::path photos = dir / "notes" / "7701";
    std::ifstream first(photos / "01.webp", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(first), {}), "RIFF0000WEBPVP8 photo");
    // A 404 leaves no file, and the photo saved before it stays.
    EXPECT_FALSE(fs::exists(photos / "02.png"));
    EXPECT_EQ(logs.count("WARNING img 2 HTTP 404"), 1u);
    EXPECT_EQ(logs.count("INFO Note 7701 photos -> " + photos.string()), 1u);
    EXPECT_EQ(site.cdn().requests_to("/tos-cn-i-0813/oPhotoOne~tplv-dy-aweme-images:q75.webp").back()
                  .headers.find("Referer")->second,
              web("/note/7701"));

    // A second run keeps what is there.
    testing::LogCapture again;
    articles_of(testing::DOUYIN_DOWNLOAD_USER, 10);
    EXPECT_EQ(again.count("INFO Already downloaded: 7601.mp4"), 1u);
    EXPECT_EQ(site.cdn().requests_to("/obj/media-video-7601.mp4").size(), 2u);
    size_t photo_downloads = 0;  // the browser shows the photo on the note page too
    for (const auto& r : site.cdn().requests_to("/tos-cn-i-0813/oPhotoOne~tplv-dy-aweme-images:q75.webp"))
        if (r.headers.find("User-Agent")->second == platforms::douyin::DESKTOP_CHROME_USER_AGENT) ++photo_downloads;
    EXPECT_EQ(photo_downloads, 1u);

    // Without ffmpeg on the search path the two streams stay as they came, and no half file is left.
    fs::remove(dir / "7601.mp4");
    // With an empty directory as PATH no program is found by name, so ffprobe is out of reach as
    // well. That is why the files are compared byte by byte from here on.
    util::TempDir empty_path(fs::temp_directory_path(), "tw-douyin-nopath-");
    roots.guard().set("PATH", empty_path.path().string());
    testing::LogCapture unmuxed;
    articles_of(testing::DOUYIN_DOWNLOAD_USER, 1);
    EXPECT_TRUE(unmuxed.contains("WARNING ffmpeg mux failed; keeping raw streams "));
    EXPECT_FALSE(fs::exists(dir / "7601.mp4"));
    // A file that cannot be opened reads as an empty string, which cannot equal the generated
    // media, so a missing stream fails the comparison too.
    auto bytes_of = [](const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    EXPECT_EQ(bytes_of(dir / ".7601.video.mp4"), video);
    EXPECT_EQ(bytes_of(dir / ".7601.audio.mp4"), audio);
}

}  // namespace
}  // namespace tarnwicket
