// The TikTok user source through TikTokFetcher in real mode, with a stand-in extractor first on PATH
// printing what yt-dlp's flat listing (`--flat-playlist --dump-single-json`) prints for a user page:
// `entries` with the documented fields `id`, `url`, `webpage_url`, `title`, `description`,
// `thumbnail`, `duration`, `view_count`, `like_count` and `timestamp`.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "fetchers/adapters.h"
#include "platforms/registry.h"
#include "platforms/tiktok/source.h"
#include "support/fake_extractor.h"
#include "support/log_capture.h"
#include "support/test_env.h"
#include "util/files.h"

namespace tarnwicket::platforms::tiktok {
namespace {

using nlohmann::json;

constexpr const char* WEB = "http://127.0.0.1:9";  // never contacted: the stand-in answers by address

// Wraps the entries in the outer object of a user listing, so that a test spells out only the
// entries it is about.
json listing(json entries) {
    return {{"_type", "playlist"}, {"id", "MS4wLjABAAAA"}, {"title", "name"}, {"entries", std::move(entries)}};
}

class TikTokSource : public ::testing::Test {
protected:
    TikTokSource() {
        env_.set("PATH", extractor_.path_variable());
        env_.set("TIKTOK_USE_REAL", "1");
        env_.set("TARNWICKET_HOST_MAP", json{{"tiktok.web", WEB}}.dump());
    }
    std::vector<fetchers::FetchedItem> fetch(const std::string& uid, int limit = 10) {
        // A new fetcher is made on each call, and the flag set by the fixture puts it in real mode
        // without an explicit choice.
        return platforms::get_fetcher("tiktok")->fetch_recent(uid, limit);
    }
    testing::EnvGuard env_;
    testing::FakeExtractor extractor_;
};

TEST_F(TikTokSource, NameWithOrWithoutAtListsTheSameUserPage) {
    const std::string page = std::string(WEB) + "/@name";
    extractor_.answer(page, listing({{{"id", "7301"}, {"url", "https://www.tiktok.com/@name/video/7301"}}}).dump());
    // All leading at signs are removed and one is put back, so "@@name" also asks for /@name. One
    // registered answer therefore serves the three spellings.
    for (const std::string uid : {"@name", "name", "@@name"}) {
        SCOPED_TRACE(uid);
        auto items = fetch(uid);
        ASSERT_EQ(items.size(), 1u);
        EXPECT_EQ(items[0].platform_item_id, "7301");
        // The range 1-20 is asked for although the limit is 10; the limit is applied to the result
        // later. The "--" ends the options, so the page address cannot be read as one.
        EXPECT_EQ(extractor_.calls().back(),
                  (std::vector<std::string>{"--flat-playlist", "--playlist-items", "1-20", "--dump-single-json",
                                            "--quiet", "--no-warnings", "--skip-download", "--proxy", "", "--", page}));
    }
}

TEST_F(TikTokSource, UrlTitleDateAndLengthFallBackInTheirOrder) {
    // Five entries go in and three items come out: an entry without an id is dropped, even one
    // that has a title, and the others are kept in order.
    extractor_.answer(
        std::string(WEB) + "/@name",
        listing({{{"id", "1001"}, {"url", "https://www.tiktok.com/@name/video/1001"}, {"title", "Own title"},
                  {"timestamp", 1705314600}, {"duration", 15}, {"thumbnail", "https://p16.example/t1.jpeg"}},
                 {{"id", "1002"}, {"webpage_url", "https://www.tiktok.com/@name/video/1002?lang=en"},
                  {"description", std::string(150, 'x')}},
                 {{"id", "1003"}},  // neither url nor webpage_url: the user's video address
                 {{"title", "no id"}},
                 json::object()})
            .dump());
    // Taken before the fetch and cut to 19 characters, as in "2024-01-15T10:30:00", which leaves
    // whole seconds without fraction or offset.
    const auto before = fetchers::iso_text(fetchers::DateTime::utc(std::chrono::system_clock::now())).substr(0, 19);
    auto items = fetch("name");
    ASSERT_EQ(items.size(), 3u);

    EXPECT_EQ(items[0].url, "https://www.tiktok.com/@name/video/1001");
    EXPECT_EQ(items[0].title, "Own title");
    // The timestamp is in Unix seconds and is written out in UTC: 1705314600 is 10:30 on that day.
    EXPECT_EQ(items[0].published_at, "2024-01-15T10:30:00+00:00");
    EXPECT_EQ(items[0].duration_sec, 15);
    EXPECT_EQ(items[0].cover_url, "https://p16.example/t1.jpeg");

    EXPECT_EQ(items[1].url, "https://www.tiktok.com/@name/video/1002?lang=en");
    EXPECT_EQ(items[1].platform_item_id, "1002");
    EXPECT_EQ(items[1].title, std::string(100, 'x'));  // the description's first 100 characters
    EXPECT_EQ(items[1].duration_sec, 1);               // a video of unknown length
    EXPECT_EQ(items[1].cover_url, "");                 // no thumbnail, no cover
    // An entry without a timestamp is dated with the time of the fetch. Both texts have the same
    // layout and are in UTC, so comparing them as text compares the times.
    EXPECT_GE(items[1].published_at.substr(0, 19), before);

    EXPECT_EQ(items[2].url, std::string(WEB) + "/@name/video/1003");
    EXPECT_EQ(items[2].platform_item_id, "1003");
    // With neither title nor description, the id serves as the title.
    EXPECT_EQ(items[2].title, "1003");
}

TEST_F(TikTokSource, TwentyListedAtMostAndTheFirstLimitInListingOrder) {
    json entries = json::array();
    // The ids are 5001 to 5020, a full listing of the size the extractor is asked for.
    for (int i = 1; i <= 20; ++i) entries.push_back({{"id", std::to_string(5000 + i)}});
    extractor_.answer(std::string(WEB) + "/@many", listing(entries).dump());
    // A limit of 30 cannot give more than the 20 listed; a limit of 5 gives 5001 to 5005.
    for (const auto& [limit, expected] : std::vector<std::pair<int, size_t>>{{30, 20}, {5, 5}}) {
        SCOPED_TRACE(limit);
        auto items = fetch("many", limit);
        ASSERT_EQ(items.size(), expected);
        for (size_t i = 0; i < items.size(); ++i) EXPECT_EQ(items[i].platform_item_id, std::to_string(5001 + i));
    }
}

TEST(TikTokEntryArticle, ContentLinesWithCountsAndDescription) {
    // The time is passed in as the date for entries that have none, so entry_article can be called
    // without the fetcher.
    const auto now = fetchers::DateTime::utc(std::chrono::system_clock::now());
    // The length is cut, not rounded: 15.7 gives 15 both in the text and in duration_sec. Counts
    // are grouped by thousands, so 1234567 is shown as 1,234,567.
    auto a = entry_article({{"id", "9"}, {"url", "U"}, {"thumbnail", "T"}, {"duration", 15.7}, {"view_count", 1234567},
                            {"like_count", 8901}, {"description", "hello <b>world</b>"}},
                           "name", now);
    ASSERT_TRUE(a);
    EXPECT_EQ(*a->content,
              "<div style=\"margin-bottom: 20px;\"><a href=\"U\"><img src=\"T\" style=\"max-width: 100%; height: auto;\" "
              "/></a></div>\n<p><strong>User:</strong> @name</p>\n<p><strong>Duration:</strong> 15s</p>\n"
              "<p><strong>Views:</strong> 1,234,567 | <strong>Likes:</strong> 8,901</p>\n<p>hello <b>world</b></p>\n"
              "<p><a href=\"U\">Watch on TikTok</a></p>");
    // The article title carries the user in brackets, while the titles of fetched items in the
    // test above do not.
    EXPECT_EQ(a->title, "[@name] hello <b>world</b>");
    EXPECT_EQ(a->author, "@name");
    EXPECT_EQ(a->summary, "hello <b>world</b>");
    EXPECT_EQ(a->duration_sec, 15);

    // Picture, counts and description lose their whole line when the entry lacks them, but the
    // length line stays and says Unknown.
    auto bare = entry_article({{"id", "9"}, {"url", "U"}}, "name", now);
    ASSERT_TRUE(bare);
    EXPECT_EQ(*bare->content,
              "<p><strong>User:</strong> @name</p>\n<p><strong>Duration:</strong> Unknown</p>\n"
              "<p><a href=\"U\">Watch on TikTok</a></p>");
    // Without a description the summary is made from the user name, while the title falls back to
    // the id.
    EXPECT_EQ(bare->summary, "Video by @name");
    EXPECT_EQ(bare->title, "[@name] 9");
}

// What TikTok puts in the way (a blocked address, a private account, an answer that is no listing, no
// extractor) is a failed fetch with the reason, never an empty success.
TEST_F(TikTokSource, WallsAndBrokenListingsFailTheFetchWithTheReason) {
    struct Case {
        std::string user;
        int exit_code;
        // What the extractor prints on standard output; the next field is its standard error.
        std::string out;
        std::string err;
        std::string error;
    };
    // A failing exit takes its reason from standard error, without the final line break and with
    // the user's name put in front. The "garbled" user has exit code 0 but output that is not
    // JSON, so success of the process alone does not make a listing.
    const std::vector<Case> cases = {
        {"blocked", 1, "", "ERROR: [tiktok:user] blocked: Your IP address is blocked from accessing this post\n",
         "Error fetching user @blocked: ERROR: [tiktok:user] blocked: Your IP address is blocked from accessing this "
         "post"},
        {"private", 1, "", "ERROR: [tiktok:user] private: This account is private\n",
         "Error fetching user @private: ERROR: [tiktok:user] private: This account is private"},
        {"garbled", 0, "Please wait...", "", "Error fetching user @garbled: yt-dlp printed no listing"},
    };
    for (const auto& c : cases) extractor_.answer(std::string(WEB) + "/@" + c.user, c.out, c.exit_code, c.err);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.user);
        testing::LogCapture log;
        try {
            fetch(c.user);
            ADD_FAILURE() << "no error";
        } catch (const fetchers::SourceFailed& e) {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
        // The same text must also be logged as an error, so the log and the exception tell one
        // story.
        EXPECT_TRUE(log.contains("ERROR " + c.error));
    }
    util::TempDir empty(std::filesystem::temp_directory_path(), "tw-no-ytdlp-");
    testing::EnvGuard no_extractor({{"PATH", empty.path().string()}});
    // Only the exception type is checked here. The answer registered for "blocked" plays no part,
    // because no extractor is there to give it.
    EXPECT_THROW(fetch("blocked"), fetchers::SourceFailed);
}

TEST_F(TikTokSource, AUserWithoutVideosIsAnEmptySuccess) {
    // An empty entries array is still a valid listing, which is what separates this case from the
    // "garbled" one above.
    extractor_.answer(std::string(WEB) + "/@quiet", listing(json::array()).dump());
    testing::LogCapture log;
    EXPECT_TRUE(fetch("quiet").empty());
    // The log line is what tells this empty result from a fetch that was never made.
    EXPECT_TRUE(log.contains("INFO No videos found for user: @quiet"));
}

}  // namespace
}  // namespace tarnwicket::platforms::tiktok
