// The Xiaohongshu user source in real Chromium against the fixture Xiaohongshu: the profile lazy-loads
// its cards as it is scrolled, each note is read in a tab of its own through the page state and the
// page's elements, and every wall ends the fetch with its own log line.
#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>

#include "browser/pool.h"
#include "cdp/errors.h"
#include "fetchers/adapters.h"
#include "fetchers/source_errors.h"
#include "platforms/xiaohongshu/browser.h"
#include "platforms/xiaohongshu/descriptor.h"
#include "platforms/xiaohongshu/source.h"
#include "support/log_capture.h"
#include "support/source_browser.h"
#include "support/test_env.h"
#include "support/xiaohongshu_fixture.h"

namespace tarnwicket {
namespace {

namespace fs = std::filesystem;
using fetchers::Article;
using platforms::xiaohongshu::XiaohongshuUserGenerator;

// Runs the whole user source in a browser against a local site and checks the results, the log
// lines and the requests the site received. The site and the logged-in profile are made once and
// shared by the suite, while scratch directories, environment and pooled browser are set up for
// each test. Tests fetch either through the generator, which gives full articles, or through the
// descriptor's source, which gives the shorter items. Because the site's request record grows from
// test to test, most visit checks compare counts from before and after a fetch.
class XiaohongshuSourceBrowserTest : public ::testing::Test {
protected:
    // Owned by the suite's set-up and tear-down through a plain pointer. The last test replaces
    // the object, so code here should go through the pointer each time and not keep a reference
    // across tests.
    static inline testing::XiaohongshuFixtureSite* site = nullptr;
    static inline util::TempDir* profiles = nullptr;

    static void SetUpTestSuite() {
        // The site comes first because the profile is logged in against it.
        site = new testing::XiaohongshuFixtureSite();
        profiles = new util::TempDir(fs::temp_directory_path(), "tw-xhs-profile-");
        testing::make_xhs_logged_in_profile(profiles->path() / "xiaohongshu", *site);
    }
    static void TearDownTestSuite() {
        delete profiles;
        delete site;
    }

    testing::ScratchRoots roots;

    void SetUp() override {
        auto& env = roots.guard();
        // A value left in the shell would switch downloads on for tests that expect them off.
        // Tests that want them set the variable themselves, after this has run.
        env.unset("XHS_DOWNLOAD_MEDIA");
        // The host map is asked for anew in each test, which is how a replaced site reaches the
        // next one. A browser is expected in the pool after this call: the last test looks it up
        // before it fetches anything.
        testing::prepare_source_browser(env, "xiaohongshu", profiles->path() / "xiaohongshu", site->host_map());
    }
    // Ends the browser with its pages, so page state such as window.loads starts afresh in the
    // next test.
    void TearDown() override { browser::quit_all_pooled(); }

    // Both caps get the same value, so the run cap overrides nothing and its log line stays out.
    // Tests about the two caps fill in the options themselves.
    static std::vector<Article> articles_of(const std::string& input, int cap) {
        XiaohongshuUserGenerator source;
        source.options().inputs["USER_INPUTS"] = {input};
        source.options().caps["MAX_NOTES"] = cap;
        source.options().caps["_run_max_articles"] = cap;
        return source.fetch_articles();
    }
    // Takes the route through the descriptor, which adds the "real fetch returned" log line and
    // turns a challenge into an exception.
    static std::vector<fetchers::FetchedItem> items_of(const std::string& uid, int limit) {
        return platforms::xiaohongshu::descriptor().make_source()->fetch_recent(uid, limit);
    }
    // Counts since the site was made, not since the test began. Take the difference when an
    // earlier test may have opened the same note.
    static size_t note_page_visits(const std::string& user, const std::string& note_id) {
        return site->server.requests_to(testing::XiaohongshuFixtureSite::note_path(user, note_id)).size();
    }
};

TEST_F(XiaohongshuSourceBrowserTest, ProfileNotesBecomeItemsWithNoteIdsTitlesCoversAndTimes) {
    testing::LogCapture logs;
    // These two times bracket the fetch; an item without a believable date must carry a time
    // between them.
    const auto before = std::chrono::system_clock::now();
    auto items = items_of(testing::XHS_USER, 10);
    const auto after = std::chrono::system_clock::now();

    // Eight cards came in three batches; the card without a title, the one without a note id and the
    // note behind a challenge are dropped.
    EXPECT_EQ(logs.count("INFO Extracted 6 note infos from list page"), 1u);
    // The log numbers cards from 1 and the id list from 0, so Note 2 is ids[1] and Note 6 is
    // ids[5].
    EXPECT_EQ(logs.count("INFO Note 2: No title found, skipping"), 1u);
    EXPECT_EQ(logs.count("Note 6: Cannot extract note ID from " + site->origin() + "/user/profile/" + testing::XHS_USER +
                         "/65a00000000000000000000X?"),
              1u);
    EXPECT_EQ(logs.count("WARNING Detected verification challenge"), 1u);
    // Scroll 1 brings the list to six cards and scroll 2 to eight. Scrolls 3, 4 and 5 find nothing
    // new, which makes 3/3 and ends the loading, as the limit of ten is out of reach.
    EXPECT_EQ(logs.count("INFO Scroll 3: 8 notes (no new 1/3)"), 1u);
    EXPECT_EQ(logs.count("INFO Scroll 5: 8 notes (no new 3/3)"), 1u);
    // Eight cards less the two skipped in the list are six, and the note behind the challenge
    // leaves five.
    EXPECT_EQ(logs.count("INFO xiaohongshu real fetch returned 5 items for uid=" + std::string(testing::XHS_USER)), 1u);

    const auto& ids = testing::xhs_card_note_ids();
    struct Expected {
        std::string id;
        std::string title;
        std::string cover;
        std::string published;  // "" for the fetch time
    };
    // In card order, with the gaps at 1, 5 and 6 being the dropped cards. The cover is the note's
    // first picture or the video's poster.
    const std::vector<Expected> expected = {
        {ids[0], "十二张图的笔记", site->picture("g1"), "2023-11-14T22:13:20+00:00"},
        {ids[2], "一条视频", "", ""},  // a stream address: no cover, and 1400000000 is not believed
        {ids[3], "链接在封面上", site->picture("p4a"), "2024-03-09T16:00:00+00:00"},
        {ids[4], "只有封面的视频", site->picture("poster5"), "2024-01-11T19:06:40+00:00"},
        {ids[7], "原始视频键", "", "2024-03-09T16:00:00+00:00"},
    };
    // Ends the test on a wrong count, since the loop indexes items by the expected list.
    ASSERT_EQ(items.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].id);
        EXPECT_EQ(items[i].platform_item_id, expected[i].id);
        EXPECT_EQ(items[i].url, site->note_url(testing::XHS_USER, expected[i].id));
        EXPECT_EQ(items[i].title, expected[i].title);
        EXPECT_EQ(items[i].cover_url, expected[i].cover);
        if (!expected[i].published.empty()) {
            EXPECT_EQ(items[i].published_at, expected[i].published);
        } else {
            // The fetch time, in UTC.
            const std::string lo = fetchers::iso_text(fetchers::DateTime::utc(std::chrono::floor<std::chrono::seconds>(before)));
            // One second is added because the text holds whole seconds; the lower bound is floored
            // for the same reason.
            const std::string hi = fetchers::iso_text(fetchers::DateTime::utc(after + std::chrono::seconds(1)));
            // The first 19 characters are the date and time down to the second. They have a fixed
            // width, so comparing them as text compares the times.
            EXPECT_GE(items[i].published_at.substr(0, 19), lo.substr(0, 19));
            EXPECT_LE(items[i].published_at.substr(0, 19), hi.substr(0, 19));
            // The last six characters are the offset, which the two comparisons above leave out.
            EXPECT_EQ(items[i].published_at.substr(items[i].published_at.size() - 6), "+00:00");
        }
    }
    // Every note was opened with its access token, the challenge note too; the skipped cards never.
    for (const auto& id : {ids[0], ids[2], ids[3], ids[4], ids[6], ids[7]}) EXPECT_EQ(note_page_visits(testing::XHS_USER, id), 1u) << id;
    // An exact zero, like the exact ones above, holds because this is the first test of the suite
    // to read this user's notes.
    EXPECT_EQ(note_page_visits(testing::XHS_USER, ids[1]), 0u);
    auto seen = site->server.requests_to(testing::XiaohongshuFixtureSite::note_path(testing::XHS_USER, ids[0]));
    ASSERT_EQ(seen.size(), 1u);
    // The token comes with the card's link, so finding it here shows that the link was opened with
    // its query and not rebuilt from the id.
    EXPECT_NE(seen[0].query.find("xsec_token=AB0001tok="), std::string::npos) << seen[0].query;
}

TEST_F(XiaohongshuSourceBrowserTest, NotesAreReadFromPageStateWithPageFallbacks) {
    auto articles = articles_of(testing::XHS_USER, 10);
    ASSERT_EQ(articles.size(), 5u);
    // Articles skip the dropped cards, so their indexes drift from the ids: articles 0 to 4 are
    // ids 0, 2, 3, 4 and 7.
    const auto& ids = testing::xhs_card_note_ids();

    // Photo note: the description of the page state, at most nine of its twelve pictures.
    const Article& photo = articles[0];
    // An article's title has the author in brackets in front; the item made from the same note
    // carries the bare title.
    EXPECT_EQ(photo.title, "[测试博主] 十二张图的笔记");
    EXPECT_EQ(photo.author, "测试博主");
    EXPECT_EQ(photo.category, "Photo");
    EXPECT_EQ(photo.is_video, false);
    ASSERT_EQ(photo.images.size(), 9u);
    EXPECT_EQ(photo.images.front(), site->picture("g1"));
    EXPECT_EQ(photo.images.back(), site->picture("g9"));
    EXPECT_EQ(photo.media.size(), 9u);
    // The summary keeps the line break of the description and ends with the category in brackets,
    // while the content below has <br> in its place.
    EXPECT_EQ(photo.summary, "第一行：今天去了海边，拍了好多照片\n第二行：分享给大家 [Photo]");
    const std::string url0 = site->note_url(testing::XHS_USER, ids[0]);
    // The media count is taken after the cut, so it says 9 for a note with twelve pictures.
    std::string expected_content =
        "<div style=\"background:#f5f5f5;padding:8px 12px;border-radius:4px;margin-bottom:15px;\">\n"
        "<strong>Type:</strong> Photo | <strong>Media Count:</strong> 9\n"
        "</div>\n"
        "<div style=\"margin: 15px 0; line-height: 1.8; font-size: 15px;\">\n"
        "第一行：今天去了海边，拍了好多照片<br>第二行：分享给大家\n"
        "</div>\n"
        "<div style=\"margin-top: 20px;\">\n";
    // The alt text counts from 1, so g1 is Image1. The names of downloaded files count from 0.
    for (int i = 1; i <= 9; ++i)
        expected_content += "<img src=\"" + site->picture("g" + std::to_string(i)) +
                            "\" style=\"max-width: 100%; margin: 10px 0; border-radius: 8px;\" alt=\"Image" +
                            std::to_string(i) + "\" />\n";
    expected_content +=
        "</div>\n"
        "<hr style=\"margin: 20px 0; border: none; border-top: 1px solid #eee;\" />\n"
        "<p style=\"text-align: center; margin: 15px 0;\">\n"
        "<a href=\"" + url0 +
        "\" target=\"_blank\" style=\"color: #ff2442; text-decoration: none; font-weight: bold;\">View Original Note</a>\n"
        "</p>";
    // Compared as a whole, so a change of order, spacing or style in the template shows up here.
    EXPECT_EQ(photo.content, expected_content);

    // Video note: the stream as its one media record, no picture.
    const Article& video = articles[1];
    EXPECT_EQ(video.category, "Video");
    EXPECT_EQ(video.is_video, true);
    EXPECT_EQ(video.media, (std::vector<fetchers::MediaRef>{{"video", site->cdn() + "/stream/v3.mp4"}}));
    EXPECT_TRUE(video.images.empty());
    EXPECT_EQ(video.summary, "一条视频笔记的描述，足够长 [Video]");
    // The count is of media records, and the stream is the only one.
    EXPECT_NE(video.content->find("<strong>Type:</strong> Video | <strong>Media Count:</strong> 1"), std::string::npos);
    EXPECT_NE(video.content->find("<p style=\"color:#666;font-size:14px;\">📹 Video Note</p>"), std::string::npos);
    // With no poster known, the note shows the line of text above in place of a picture.
    EXPECT_EQ(video.content->find("<img"), std::string::npos);

    // A three-character description in the state gives way to the page's; the web host's own
    // picture is no gallery picture and a repeated one counts once.
    const Article& fallback = articles[2];
    EXPECT_EQ(fallback.summary, "页面上写的描述比状态里的长得多\n还有第二行 [Photo]");
    // The order is that of the page, and the first one is also the item's cover in the test
    // before.
    EXPECT_EQ(fallback.images, (std::vector<std::string>{site->picture("p4a"), site->picture("p4b")}));

    // Video without a stream: the player's poster is its picture; the description from the page.
    const Article& poster = articles[3];
    EXPECT_EQ(poster.is_video, true);
    // The record's kind says what the address holds, so it is image although the note itself is a
    // video.
    EXPECT_EQ(poster.media, (std::vector<fetchers::MediaRef>{{"image", site->picture("poster5")}}));
    EXPECT_EQ(poster.summary, "只有封面的视频，描述在页面里 [Video]");
    EXPECT_NE(poster.content->find("<img src=\"" + site->picture("poster5") +
                                   "\" style=\"max-width: 100%; margin: 10px 0; border-radius: 8px;\" alt=\"Video Cover\" />"),
              std::string::npos);

    // Only the origin video key: the video CDN host builds the address.
    EXPECT_EQ(articles[4].media, (std::vector<fetchers::MediaRef>{{"video", site->cdn() + "/pre_post/origin8"}}));
}

TEST_F(XiaohongshuSourceBrowserTest, BareIdAndPastedAddressOpenTheSameProfileThePastedOneVerbatim) {
    const std::string pasted = site->origin() + "/user/profile/" + testing::XHS_SINGLE_USER +
                               "?xsec_token=PASTED%3D&xsec_source=pc_search&tab=note";
    struct Case {
        std::string input;
        std::string opened_query;
    };
    // The site records the query decoded and with its names in alphabetical order. The pasted
    // token PASTED%3D therefore reads PASTED=, and tab, pasted last, stands first. All three
    // parameters must arrive, and a bare id must open the profile with none.
    const std::vector<Case> cases = {
        {testing::XHS_SINGLE_USER, ""},
        {"  " + pasted + "  ", "tab=note&xsec_source=pc_search&xsec_token=PASTED="},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        // Both cases open the same profile on the same site, so the second already finds the first
        // one's request there.
        const size_t seen_before = site->server.requests_to(std::string("/user/profile/") + testing::XHS_SINGLE_USER).size();
        // Made inside the loop, so that each case counts its own lines only.
        testing::LogCapture logs;
        auto articles = articles_of(c.input, 5);
        ASSERT_EQ(articles.size(), 1u);
        // The note's address is the same for both inputs; the pasted query belongs to the profile
        // page alone.
        EXPECT_EQ(articles[0].url, site->note_url(testing::XHS_SINGLE_USER, testing::XHS_SINGLE_NOTE));
        EXPECT_EQ(articles[0].title, "[单条博主] 只有一条");
        EXPECT_EQ(fetchers::iso_text(*articles[0].published_at), "2023-07-22T04:26:40+00:00");
        // The log names the user by id for the pasted address too, so the id was read out of its
        // path.
        EXPECT_EQ(logs.count("INFO Found 1 notes from user " + std::string(testing::XHS_SINGLE_USER)), 1u);
        auto opened = site->server.requests_to(std::string("/user/profile/") + testing::XHS_SINGLE_USER);
        // Exactly one more: the profile is loaded once per fetch, with no second visit to a
        // cleaned-up address.
        ASSERT_EQ(opened.size(), seen_before + 1);
        EXPECT_EQ(opened.back().query, c.opened_query);
    }
}

TEST_F(XiaohongshuSourceBrowserTest, ANoteThatRedirectsIsLoggedAndStillRead) {
    testing::LogCapture logs;
    auto articles = articles_of(testing::XHS_MOVED_USER, 5);
    // The expected side is the bare note id, and the other side is the full address the browser
    // ended on.
    EXPECT_EQ(logs.count(std::string("WARNING Page redirected: expected ") + testing::XHS_MOVED_NOTE + ", got " + site->origin() +
                         "/explore/" + testing::XHS_MOVED_TO_NOTE),
              1u);
    ASSERT_EQ(articles.size(), 1u);
    // The card's address stays the item's; the page it landed on is what was read.
    EXPECT_EQ(articles[0].url, site->note_url(testing::XHS_MOVED_USER, testing::XHS_MOVED_NOTE));
    // This description belongs to the note that was redirected to, which shows that reading went
    // on after the warning.
    EXPECT_EQ(articles[0].summary, "转到这里的笔记写的描述 [Photo]");
    EXPECT_EQ(articles[0].images, (std::vector<std::string>{site->picture("m1")}));
}

TEST_F(XiaohongshuSourceBrowserTest, CardsAreCutToTheCapBeforeTheyAreRead) {
    testing::LogCapture logs;
    const auto& ids = testing::xhs_card_note_ids();
    // Earlier tests have opened this note, so its count is not zero to begin with.
    const size_t third_before = note_page_visits(testing::XHS_USER, ids[2]);
    auto articles = articles_of(testing::XHS_USER, 2);
    // Two cards kept: the first note and the card without a title, which no later card replaces.
    ASSERT_EQ(articles.size(), 1u);
    EXPECT_EQ(articles[0].url, site->note_url(testing::XHS_USER, ids[0]));
    // The third card has a title and could have filled the gap; no new visit shows that the cut
    // came first.
    EXPECT_EQ(note_page_visits(testing::XHS_USER, ids[2]), third_before);
    EXPECT_EQ(logs.count("INFO Run cap (--max"), 0u);  // the run cap equals MAX_NOTES here
    // One scroll brought the second batch: six cards, at least twice the cap.
    auto pooled = browser::peek_pooled_browser("xiaohongshu");
    ASSERT_TRUE(pooled.has_value());
    // The profile page is still open in the pooled browser, so its own counter can be read: the
    // first batch and one more. A third load would mean the scrolling ran on past what the cap
    // needs.
    EXPECT_EQ((*pooled)->run_script("window.loads").get<int>(), 2);
}

TEST_F(XiaohongshuSourceBrowserTest, SmallerRunCapOverridesMaxNotesAndStopsScrollingOnceEnoughAreLoaded) {
    testing::LogCapture logs;
    XiaohongshuUserGenerator source;
    source.options().inputs["USER_INPUTS"] = {testing::XHS_USER};
    source.options().caps["MAX_NOTES"] = 20;
    // The smaller of the two caps wins, here 4 over 20. The override is logged because the two
    // differ.
    source.options().caps["_run_max_articles"] = 4;
    auto articles = source.fetch_articles();
    EXPECT_EQ(logs.count("INFO Run cap (--max 4) overrides MAX_NOTES=20"), 1u);
    // Six is the card count after the second batch, enough for a cap of 4, so the last two cards
    // are not loaded.
    EXPECT_EQ(logs.count("INFO Loaded enough notes (6 >= 4)"), 1u);
    // The six cards are cut to four, and the second of those has no title, which leaves three.
    EXPECT_EQ(logs.count("INFO Extracted 3 note infos from list page"), 1u);
    EXPECT_EQ(articles.size(), 3u);
    // Logged although this user has a video note among the four cards: the setting is reported on
    // its own, not per note.
    EXPECT_EQ(logs.count("INFO Video download is DISABLED (DOWNLOAD_MEDIA=False)"), 1u);
}

TEST_F(XiaohongshuSourceBrowserTest, WithDownloadsOnOnlyStoredPicturesAreWritten) {
    // Upper case here and lower case in the next test: both must switch downloads on.
    roots.guard().set("XHS_DOWNLOAD_MEDIA", "TRUE");
    testing::LogCapture logs;
    auto articles = articles_of(testing::XHS_SINGLE_USER, 5);
    ASSERT_EQ(articles.size(), 1u);
    EXPECT_EQ(logs.count("INFO Video download is ENABLED (DOWNLOAD_MEDIA=True)"), 1u);
    // A stored picture is named by note id and index, and the index starts at 0.
    const fs::path stored = platforms::xiaohongshu::MEDIA_DOWNLOAD_DIR() / (std::string(testing::XHS_SINGLE_NOTE) + "_0.jpg");
    ASSERT_TRUE(fs::exists(stored));
    // The full size of the body shows that the file was written to its end and not merely created.
    EXPECT_EQ(fs::file_size(stored), 2048u);
    EXPECT_FALSE(fs::exists(platforms::xiaohongshu::MEDIA_DOWNLOAD_DIR() / (std::string(testing::XHS_SINGLE_NOTE) + "_1.jpg")));
    // Both pictures are the note's media; only the stored one is shown.
    EXPECT_EQ(articles[0].images, (std::vector<std::string>{site->picture("s1"), site->picture("s2")}));
    const std::string& html = *articles[0].content;
    EXPECT_NE(html.find("<img src=\"" + site->picture("s1") +
                        "\" style=\"max-width: 100%; margin: 10px 0; border-radius: 8px;\" alt=\"Image1\" />"),
              std::string::npos)
        << html;
    // A picture that was not stored must not appear in the content, even though it stays in the
    // list of images above.
    EXPECT_EQ(html.find(site->picture("s2")), std::string::npos) << html;
}

TEST_F(XiaohongshuSourceBrowserTest, WithDownloadsOnVideosGoByStreamAndPicturesByIndexedName) {
    roots.guard().set("XHS_DOWNLOAD_MEDIA", "true");
    // Filled by the replaced downloader in the order of the calls. It is declared before the
    // source, so it outlives the function that refers to it.
    std::vector<std::pair<std::string, std::string>> asked;  // (url, name:kind)
    XiaohongshuUserGenerator source;
    // Stands in for the real download, so no media is fetched and each request can be compared. An
    // empty result is how a download reports failure.
    source.set_downloader_for_tests([&](const std::string& url, const std::string& name, const std::string& kind) {
        asked.emplace_back(url, name + ":" + kind);
        return std::optional<fs::path>();  // every download fails
    });
    source.options().inputs["USER_INPUTS"] = {testing::XHS_USER};
    // Only MAX_NOTES is set here. Four cards are kept, the untitled second one drops out, and
    // three articles remain.
    source.options().caps["MAX_NOTES"] = 4;
    testing::LogCapture logs;
    auto articles = source.fetch_articles();
    ASSERT_EQ(articles.size(), 3u);
    const auto& ids = testing::xhs_card_note_ids();
    std::vector<std::pair<std::string, std::string>> expected;
    // The limit of nine applies before downloading, so g10 to g12 are not asked for. Picture g1
    // goes with index 0, giving a name such as id_0.
    for (int i = 0; i < 9; ++i)
        expected.emplace_back(site->picture("g" + std::to_string(i + 1)), ids[0] + "_" + std::to_string(i) + ":image");
    // A note has one video, so its name is the bare id without an index.
    expected.emplace_back(site->cdn() + "/stream/v3.mp4", ids[2] + ":video");
    expected.emplace_back(site->picture("p4a"), ids[3] + "_0:image");
    expected.emplace_back(site->picture("p4b"), ids[3] + "_1:image");
    // Order counts as well: notes follow the cards, and pictures follow their place in the note.
    EXPECT_EQ(asked, expected);
    EXPECT_EQ(logs.count("INFO Downloading video from: " + site->cdn() + "/stream/v3.mp4..."), 1u);
    // A failed video leaves a visible message in the content, while failed pictures are left out
    // without one.
    EXPECT_NE(articles[1].content->find("<p style=\"color:#856404;\">Video download failed</p>"), std::string::npos);
    // No picture was stored, so the photo notes show none (and have no cover).
    EXPECT_EQ(articles[0].content->find("<img"), std::string::npos);
}

TEST_F(XiaohongshuSourceBrowserTest, WallsEndTheFetchWithTheirLogLines) {
    struct Case {
        std::string uid;
        std::vector<std::string> lines;
        bool raises;  // a challenge fails the fetch; the other walls give an empty list
    };
    const std::string web = site->origin();
    // The two homepage walls differ in where they land, /explore or the root of the site. Each
    // line must appear exactly once, and a text without its level, as in the second case, matches
    // part of a line.
    const std::vector<Case> cases = {
        {"w-explore",
         {"WARNING Redirected to homepage! User ID w-explore may be invalid or login required",
          "WARNING Expected: " + web + "/user/profile/w-explore", "WARNING Actual: " + web + "/explore?source=profile"},
         false},
        {"w-home", {"WARNING Redirected to homepage! User ID w-home may be invalid or login required", "Actual: " + web + "/"}, false},
        {"w-captcha", {"WARNING Detected verification challenge, please solve manually"}, true},
        {"w-qr", {"WARNING Not logged in or session expired"}, false},
        {"w-title", {"WARNING Not on user profile page! Page title: 发现 - 推荐"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uid);
        testing::LogCapture logs;
        // Caught by hand and not with EXPECT_THROW, because the message is checked too.
        if (c.raises) {
            try {
                items_of(c.uid, 10);
                // Reached only if nothing was thrown, which would make a challenge look like a
                // user without notes.
                ADD_FAILURE() << "the challenge passed for an empty result";
            } catch (const fetchers::SourceBlocked& e) {
                // The same words as in the log line, but without the level.
                EXPECT_STREQ(e.what(), "Detected verification challenge, please solve manually");
            }
        } else {
            EXPECT_TRUE(items_of(c.uid, 10).empty());
            // The walls that do not raise still end as a normal fetch, with a count of zero in the
            // log.
            EXPECT_EQ(logs.count("INFO xiaohongshu real fetch returned 0 items for uid=" + c.uid), 1u);
        }
        for (const auto& line : c.lines) EXPECT_EQ(logs.count(line), 1u) << line;
        // The wall has to be noticed before the cards are read; otherwise the summary line of the
        // list would appear, even with a count of 0.
        EXPECT_EQ(logs.count("Extracted"), 0u);
        // The pooled browser was handed back either way.
        auto pooled = browser::peek_pooled_browser("xiaohongshu");
        ASSERT_TRUE(pooled.has_value());
    }
}

TEST_F(XiaohongshuSourceBrowserTest, BrowserLostWhileReadingNotesFailsTheFetch) {
    // Nothing has been fetched yet, so this is the browser that SetUp left in the pool, and the
    // same one the fetch below will use.
    auto pooled = browser::peek_pooled_browser("xiaohongshu");
    ASSERT_TRUE(pooled.has_value());
    auto pid = pooled->pid();
    ASSERT_TRUE(pid.has_value());
    // A plain copy for the handler, which runs on the server's side during the fetch and captures
    // it by value.
    const pid_t victim = *pid;
    const auto& ids = testing::xhs_card_note_ids();
    // The third note's page takes the browser down as it is asked for.
    const std::string path = testing::XiaohongshuFixtureSite::note_path(testing::XHS_USER, ids[3]);
    // Replaces the fixture's page for ids[3]. The notes ids[0] and ids[2] are read before it, so
    // the browser dies in the middle of the list.
    site->server.handle(path, [victim](const httplib::Request&, httplib::Response& res) {
        ::kill(victim, SIGKILL);
        res.set_content("<html><body>gone</body></html>", "text/html");
    });
    const size_t next_before = note_page_visits(testing::XHS_USER, ids[4]);
    testing::LogCapture logs;
    // The error has to leave the fetch. Treated as one unreadable note, it would be skipped and
    // the fetch would return a short list as if it were complete.
    EXPECT_THROW(articles_of(testing::XHS_USER, 10), cdp::BrowserGone);
    // No note after it was tried and skipped as unreadable.
    EXPECT_EQ(logs.count("Error reading note"), 0u);
    // The note after the fatal one must see no request, which shows that the loop stopped at once.
    EXPECT_EQ(note_page_visits(testing::XHS_USER, ids[4]), next_before);
    // Restore the page for the other tests.
    delete site;
    // A new object drops the handler that kills the browser, along with the requests recorded so
    // far. The next SetUp takes its host map from this one.
    site = new testing::XiaohongshuFixtureSite();
}

}  // namespace
}  // namespace tarnwicket
