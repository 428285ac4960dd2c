// The YouTube channel source through YouTubeFetcher in real mode, with a stand-in extractor first on
// PATH printing what yt-dlp's flat listing (`--flat-playlist --dump-single-json`) prints for a
// channel's videos tab: the playlist's `uploader`/`channel` and its `entries`, each with the
// documented fields `id`, `title`, `description`, `thumbnail`, `duration` and `upload_date`.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "fetchers/adapters.h"
#include "platforms/registry.h"
#include "platforms/youtube/source.h"
#include "support/fake_extractor.h"
#include "support/log_capture.h"
#include "support/test_env.h"
#include "util/files.h"

namespace tarnwicket::platforms::youtube {
namespace {

using nlohmann::json;

constexpr const char* WEB = "http://127.0.0.1:9";  // never contacted: the stand-in answers by address

// Fields in "extra" overwrite the defaults, so {"title", nullptr} leaves a title that is null, not
// one that is absent.
json entry(const std::string& id, json extra = json::object()) {
    json e = {{"_type", "url"}, {"ie_key", "Youtube"}, {"id", id}, {"url", "https://www.youtube.com/watch?v=" + id},
              {"title", "Title " + id}};
    e.update(extra);
    return e;
}

// The uploader and the channel get different texts, so a test can tell which of the two a result
// was taken from.
json listing(json entries, const std::string& uploader = "Chan Name") {
    return {{"_type", "playlist"}, {"id", "UCxxxxxxxxxxxxxxxxxxxxxx"}, {"title", uploader + " - Videos"},
            {"uploader", uploader}, {"channel", uploader + " (channel)"}, {"entries", std::move(entries)}};
}

// Eleven-character ids, as YouTube's are.
std::string vid(int n) {
    // Pads with underscores: vid(1) is "vid1" and seven of them, vid(20) is "vid20" and six. The
    // number may have at most eight digits, because a longer one would make the unsigned
    // subtraction wrap round.
    std::string s = "vid" + std::to_string(n);
    return s + std::string(11 - s.size(), '_');
}

class YouTubeSource : public ::testing::Test {
protected:
    YouTubeSource() {
        env_.set("PATH", extractor_.path_variable());
        env_.set("YOUTUBE_USE_REAL", "1");
        env_.set("TARNWICKET_HOST_MAP", json{{"youtube.web", WEB}, {"youtube.thumbnail", WEB}}.dump());
    }
    // Uses the registered fetcher, so the flag, the extractor call and the conversion to items are
    // covered together.
    std::vector<fetchers::FetchedItem> fetch(const std::string& uid, int limit = 10) {
        return platforms::get_fetcher("youtube")->fetch_recent(uid, limit);
    }
    testing::EnvGuard env_;
    testing::FakeExtractor extractor_;
};

TEST_F(YouTubeSource, EveryInputFormListsItsChannelPageWithTheFlatListingOptions) {
    struct Case {
        std::string input;
        std::string page;
    };
    // A handle gets an "@" if it has none, an id starting with UC goes under /channel/, and a full
    // address is passed on unchanged, even with its public host.
    const std::vector<Case> cases = {
        {"@handle", std::string(WEB) + "/@handle/videos"},
        {"UC1234567890abcdefghijkl", std::string(WEB) + "/channel/UC1234567890abcdefghijkl/videos"},
        {"https://www.youtube.com/@full/videos", "https://www.youtube.com/@full/videos"},
        {"handle", std::string(WEB) + "/@handle/videos"},  // stored by address recognition without '@'
    };
    for (const auto& c : cases) extractor_.answer(c.page, listing({entry(vid(1))}).dump());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto items = fetch(c.input);
        ASSERT_EQ(items.size(), 1u);
        EXPECT_EQ(items[0].platform_item_id, vid(1));
        const auto call = extractor_.calls().back();
        // The whole argument list is compared, order included. The range stays at 1-20 although
        // the limit here is 10, so the limit is applied to the listing afterwards. The "--" ends
        // the options, so whatever follows is taken as an address.
        EXPECT_EQ(call, (std::vector<std::string>{"--flat-playlist", "--playlist-items", "1-20", "--dump-single-json",
                                                   "--quiet", "--no-warnings", "--skip-download", "--proxy", "",
                                                   "--", c.page}));
    }
}

TEST_F(YouTubeSource, TwentyListedAtMostAndTheFirstLimitInListingOrder) {
    json entries = json::array();
    for (int i = 1; i <= 20; ++i) entries.push_back(entry(vid(i)));
    extractor_.answer(std::string(WEB) + "/@many/videos", listing(entries).dump());
    struct Case {
        int limit;
        size_t expected;
    };
    // A limit of 30 cannot give more than the 20 that are listed, 5 cuts the list short, and 20 is
    // the boundary where both agree.
    for (const Case c : {Case{30, 20}, Case{5, 5}, Case{20, 20}}) {
        SCOPED_TRACE(c.limit);
        auto items = fetch("@many", c.limit);
        ASSERT_EQ(items.size(), c.expected);
        // The ids were numbered from 1 and the items count from 0, hence the added one.
        for (size_t i = 0; i < items.size(); ++i) EXPECT_EQ(items[i].platform_item_id, vid(static_cast<int>(i) + 1));
    }
}

TEST_F(YouTubeSource, EntriesBecomeItemsWithLengthDateCoverAndTitle) {
    // Five entries go in and three items come out. The last two have no id, and without one there
    // is neither an item id nor a watch address to build.
    extractor_.answer(std::string(WEB) + "/@chan/videos",
                      listing({entry(vid(1), {{"duration", 3725}, {"upload_date", "20240115"},
                                              {"thumbnail", "https://i.ytimg.com/vi/x/maxres.jpg"}}),
                               entry(vid(2), {{"duration", 65.6}, {"description", "Talk at 12:34 about things"}}),
                               entry(vid(3), {{"title", nullptr}}),  // no title, no length, no date
                               json::object(),                         // an empty entry is skipped
                               json{{"title", "no id"}}})
                          .dump());
    // The times around the fetch bracket the publish time of the third entry, which has no date
    // and falls back to the time of the fetch.
    const auto before = fetchers::DateTime::utc(std::chrono::system_clock::now());
    auto items = fetch("@chan");
    const auto after = fetchers::DateTime::utc(std::chrono::system_clock::now());
    ASSERT_EQ(items.size(), 3u);

    EXPECT_EQ(items[0].title, "Title " + vid(1));
    EXPECT_EQ(items[0].url, std::string(WEB) + "/watch?v=" + vid(1));
    EXPECT_EQ(items[0].duration_sec, 3725);
    // The listing gives only a day, 20240115, so the time is midnight UTC.
    EXPECT_EQ(items[0].published_at, "2024-01-15T00:00:00+00:00");
    EXPECT_EQ(items[0].cover_url, "https://i.ytimg.com/vi/x/maxres.jpg");

    // The fraction is cut off, not rounded: 65.6 gives 65.
    EXPECT_EQ(items[1].duration_sec, 65);  // the entry's own length wins over the 12:34 in the summary
    // With no thumbnail in the entry, the address is built from the mapped thumbnail host and the
    // video id.
    EXPECT_EQ(items[1].cover_url, std::string(WEB) + "/vi/" + vid(2) + "/hqdefault.jpg");

    // The title is null here, so the id stands in for it.
    EXPECT_EQ(items[2].title, vid(3));
    EXPECT_EQ(items[2].duration_sec, 1);  // a video of unknown length
    // The lower bound may compare the full text with a cut one, because a longer text with the
    // same beginning sorts after it. The upper bound needs both sides cut to seconds, or an item
    // from the same second would seem too late.
    EXPECT_GE(items[2].published_at, fetchers::iso_text(before).substr(0, 19));
    EXPECT_LE(items[2].published_at.substr(0, 19), fetchers::iso_text(after).substr(0, 19));
    EXPECT_EQ(items[2].published_at.substr(items[2].published_at.size() - 6), "+00:00");
}

TEST(YouTubeLengthText, HoursOnlyWhenThereAreAny) {
    struct Case {
        json duration;
        std::string text;
    };
    // Fractions are cut, so 65.9 is still 01:05. Zero is a known length and gives 00:00, null
    // gives "Unknown", and a value that is not a number gives an empty text.
    for (const auto& c : std::vector<Case>{{3725, "01:02:05"}, {65, "01:05"}, {65.9, "01:05"}, {0, "00:00"},
                                           {nullptr, "Unknown"}, {"soon", ""}}) {
        SCOPED_TRACE(c.duration.dump());
        EXPECT_EQ(length_text(c.duration), c.text);
    }
}

TEST(YouTubeEntryArticle, ContentCarriesThumbnailChannelLengthAndWatchLink) {
    testing::EnvGuard env({{"TARNWICKET_HOST_MAP", json{{"youtube.web", WEB}}.dump()}});
    const auto now = fetchers::DateTime::utc(std::chrono::system_clock::now());
    // The description of 600 characters is longer than both limits: the content keeps 500 and adds
    // "...", while the summary keeps 200 and adds nothing.
    auto a = entry_article(entry("abcdefghijk", {{"duration", 65}, {"description", std::string(600, 'd')},
                                                 {"thumbnail", "T.jpg"}}),
                           "Chan", now);
    ASSERT_TRUE(a);
    const std::string url = std::string(WEB) + "/watch?v=abcdefghijk";
    EXPECT_EQ(*a->content, "\n<div style=\"margin-bottom: 20px;\">\n    <a href=\"" + url +
                               "\">\n        <img src=\"T.jpg\" style=\"max-width: 100%; height: auto;\" />\n"
                               "    </a>\n</div>\n<p><strong>Channel:</strong> Chan</p>\n"
                               "<p><strong>Duration:</strong> 01:05</p>\n<p>" +
                               std::string(500, 'd') + "...</p>\n<p><a href=\"" + url +
                               "\">Watch on YouTube</a></p>\n");
    EXPECT_EQ(a->summary, std::string(200, 'd'));
    // The channel name in brackets belongs to the article title; the fetched items above carry the
    // plain title.
    EXPECT_EQ(a->title, "[Chan] Title abcdefghijk");
    EXPECT_EQ(a->category, "Video");

    auto bare = entry_article(entry("abcdefghijk"), "Chan", now);
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->summary, "Video by Chan");
    // The empty line is where the description paragraph would be, so this also checks that no
    // empty paragraph is written.
    EXPECT_NE(bare->content->find("<p><strong>Duration:</strong> Unknown</p>\n\n<p><a href="), std::string::npos);
    // An unknown length stays unset in the article. The value 1 seen on a fetched item is put in
    // after this step.
    EXPECT_FALSE(bare->duration_sec);
}

TEST_F(YouTubeSource, ChannelNameFallsBackFromUploaderToChannelToTheInput) {
    // Built by removing one name at a time: the first listing has only "channel" left, the second
    // has neither name.
    json with_channel = listing({entry(vid(1))});
    with_channel.erase("uploader");
    json with_neither = with_channel;
    with_neither.erase("channel");
    extractor_.answer(std::string(WEB) + "/@a/videos", with_channel.dump());
    extractor_.answer(std::string(WEB) + "/@b/videos", with_neither.dump());
    // The generators are used directly because the author is read from the article they return.
    // The last fallback is the input as typed, with its "@".
    YouTubeChannelGenerator a;
    a.options().inputs["CHANNELS"] = {"@a"};
    YouTubeChannelGenerator b;
    b.options().inputs["CHANNELS"] = {"@b"};
    EXPECT_EQ(a.fetch_articles().at(0).author, "Chan Name (channel)");
    EXPECT_EQ(b.fetch_articles().at(0).author, "@b");
}

// What the platform puts in the way (a bot check, a missing channel, an answer that is no listing,
// no extractor at all) is a failed fetch with the extractor's own words, never an empty success.
TEST_F(YouTubeSource, WallsAndBrokenListingsFailTheFetchWithTheReason) {
    struct Case {
        std::string name;
        int exit_code;
        std::string out;
        std::string err;
        std::string error;
    };
    // The first two cases fail by exit code and pass on the extractor's error text without its
    // final newline. The third exits with 0 but prints HTML, so a good exit code alone is not
    // taken for a listing.
    const std::vector<Case> cases = {
        {"bot", 1, "", "ERROR: [youtube:tab] @bot: Sign in to confirm you\u2019re not a bot\n",
         "Error fetching channel @bot: ERROR: [youtube:tab] @bot: Sign in to confirm you\u2019re not a bot"},
        {"gone", 1, "", "ERROR: [youtube:tab] @gone: HTTP Error 404: Not Found\n",
         "Error fetching channel @gone: ERROR: [youtube:tab] @gone: HTTP Error 404: Not Found"},
        {"garbled", 0, "<html>consent</html>", "", "Error fetching channel @garbled: yt-dlp printed no listing"},
    };
    for (const auto& c : cases)
        extractor_.answer(std::string(WEB) + "/@" + c.name + "/videos", c.out, c.exit_code, c.err);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::LogCapture log;
        try {
            fetch("@" + c.name);
            ADD_FAILURE() << "no error";
        } catch (const fetchers::SourceFailed& e) {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
        // The same text has to be in the log as in the exception, and the capture made for each
        // case keeps their lines apart.
        EXPECT_TRUE(log.contains("ERROR " + c.error));
    }

    util::TempDir empty(std::filesystem::temp_directory_path(), "tw-no-ytdlp-");
    testing::EnvGuard no_extractor({{"PATH", empty.path().string()}});
    try {
        fetch("@bot");
        ADD_FAILURE() << "no error";
    } catch (const fetchers::SourceFailed& e) {
        EXPECT_EQ(std::string(e.what()), "yt-dlp is not installed: YouTube channels cannot be listed");
    }
}

TEST_F(YouTubeSource, AChannelWithoutVideosIsAnEmptySuccess) {
    // The listing is valid and its "entries" is an empty array, so there is no failure to report,
    // only an information line in the log.
    extractor_.answer(std::string(WEB) + "/@quiet/videos", listing(json::array()).dump());
    testing::LogCapture log;
    EXPECT_TRUE(fetch("@quiet").empty());
    EXPECT_TRUE(log.contains("INFO No videos found for channel: @quiet"));
}

TEST_F(YouTubeSource, WithTheFlagOffTheMockAnswersAndTheExtractorIsNotRun) {
    env_.set("YOUTUBE_USE_REAL", "0");
    auto items = fetch("@chan", 2);
    EXPECT_EQ(items.size(), 2u);
    EXPECT_TRUE(extractor_.calls().empty());
}

}  // namespace
}  // namespace tarnwicket::platforms::youtube
