// The remote duration probe: real ffprobe reading generated media over HTTP from a loopback server,
// the output rule, the per-URL memory of results and failures, and the article walk.
#include <gtest/gtest.h>

#include "app/media_hooks.h"
#include "media/duration_probe.h"
#include "support/media_fakes.h"
#include "support/page_server.h"
#include "support/test_env.h"
#include "util/files.h"

namespace tarnwicket::media {
namespace {

namespace fs = std::filesystem;

// Ties go to the even neighbour, so 12.5 gives 12 and 13.5 gives 14, while 12.500001 is past the
// tie and gives 13. Surrounding whitespace is ignored.
TEST(ProbeOutput, DigitsAndPointsRoundedHalfToEven) {
    struct Case {
        const char* out;
        std::optional<long long> seconds;
    };
    // A length that rounds to zero counts as unknown, as 0.4 shows. An exponent, a sign or a
    // second point rejects the whole text, so 1e3 is not read as 1000.
    for (const auto& c : std::vector<Case>{{"12.5", 12},
                                           {"13.5", 14},
                                           {"12.500001\n", 13},
                                           {"  7.2 \n", 7},
                                           {"3600", 3600},
                                           {"N/A", std::nullopt},
                                           {"0.4", std::nullopt},
                                           {"0", std::nullopt},
                                           {"-5", std::nullopt},
                                           {"1e3", std::nullopt},
                                           {"1.2.3", std::nullopt},
                                           {"", std::nullopt}})
        EXPECT_EQ(parse_probe_output(c.out), c.seconds) << c.out;
}

// Serves one generated 3-second clip from memory and gives each test an empty probe memory, so
// request counts on the server show when ffprobe really ran.
class RemoteProbe : public ::testing::Test {
protected:
    void SetUp() override {
        fs::path clip = roots.dir() / "clip.mp4";
        testing::make_small_video(clip, 3.0);
        bytes = *util::read_file(clip);
        server.handle("/v/clip.mp4", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(bytes, "video/mp4");
        });
    }

    testing::ScratchRoots roots;
    testing::PageServer server;
    std::string bytes;
    testing::FreshState<ProbeState> probe;
};

TEST_F(RemoteProbe, MeasuresLoopbackMediaWithTheGivenAgentAndRemembersIt) {
    // The measurements below need a real ffprobe; without one each probe would just answer
    // nothing.
    ASSERT_TRUE(is_available());
    const std::string url = server.url("/v/clip.mp4");
    EXPECT_EQ(probe_duration_seconds(url, std::string("TestAgent/1.0")), 3);
    auto seen = server.requests_to("/v/clip.mp4");
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front().headers.find("User-Agent")->second, "TestAgent/1.0");
    // The count is taken, not assumed to be 1, because ffprobe may open the same URL more than
    // once while reading it.
    const size_t requests = seen.size();
    // No agent is passed this time, yet the result still comes from memory: the URL alone is the
    // key.
    EXPECT_EQ(probe_duration_seconds(url), 3);
    EXPECT_EQ(server.requests_to("/v/clip.mp4").size(), requests);
}

TEST_F(RemoteProbe, AFailureIsRememberedAndCostsOneRun) {
    // No handler is registered for this path, so the server answers 404.
    const std::string url = server.url("/v/missing.mp4");
    EXPECT_EQ(probe_duration_seconds(url), std::nullopt);
    const size_t after_first = server.requests_to("/v/missing.mp4").size();
    EXPECT_GE(after_first, 1u);
    EXPECT_TRUE(probe_cache_has(url));
    EXPECT_EQ(probe_duration_seconds(url), std::nullopt);
    EXPECT_EQ(server.requests_to("/v/missing.mp4").size(), after_first);
    EXPECT_EQ(probe_duration_seconds(""), std::nullopt);
}

TEST_F(RemoteProbe, TheDefaultAgentIsSentWithoutAHint) {
    probe_duration_seconds(server.url("/v/clip.mp4"));
    auto seen = server.requests_to("/v/clip.mp4");
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front().headers.find("User-Agent")->second, DEFAULT_PROBE_USER_AGENT);
}

TEST_F(RemoteProbe, ArticleWalkMediaThenContentThenSummary) {
    const std::string good = server.url("/v/clip.mp4");
    const std::string bad = server.url("/v/gone.mp4");
    fetchers::Article a;
    // The picture URL serves a playable video. If the walk probed entries of type image it would
    // get 3 seconds here, and only the request list would tell.
    server.handle("/v/picture.mp4", [this](const httplib::Request&, httplib::Response& res) {
        res.set_content(bytes, "video/mp4");
    });
    // In the media list a failure does not end the walk: the bad video is tried first, then the
    // audio entry gives the 3 seconds.
    a.media = {{"image", server.url("/v/picture.mp4")}, {"video", bad}, {"audio", good}};
    EXPECT_EQ(probe_duration_from_article(a, "douyin"), 3);
    // The platform's agent went to the media host.
    auto seen = server.requests_to("/v/gone.mp4");
    ASSERT_FALSE(seen.empty());
    EXPECT_NE(seen.front().headers.find("User-Agent")->second.find("iPhone"), std::string::npos);
    EXPECT_TRUE(server.requests_to("/v/picture.mp4").empty());

    // A failing URL in the content ends the walk: the summary is not looked at.
    fetchers::Article b;
    // The upper-case extension and the query string check that such a link is still recognised as
    // media, and that the full URL is the key in memory.
    b.content = "<p>watch <a href=\"" + server.url("/v/broken.MP4?x=1") + "\">here</a></p>";
    b.summary = "also " + good;
    // The first walk left the good URL in memory. Without a fresh state the check below, that it
    // was not probed, could not hold.
    probe.renew();
    EXPECT_EQ(probe_duration_from_article(b, "bilibili"), std::nullopt);
    EXPECT_FALSE(probe_cache_has(good));
    EXPECT_TRUE(probe_cache_has(server.url("/v/broken.MP4?x=1")));

    fetchers::Article c;
    // The URL has to end at the space, or the trailing text would become part of the request.
    c.summary = "episode: " + good + " (3s)";
    EXPECT_EQ(probe_duration_from_article(c, "xiaoyuzhou"), 3);
}

TEST_F(RemoteProbe, TheArticleConversionProbesAVideoWithoutALength) {
    app::install_media_hooks();
    fetchers::Article a;
    a.url = "https://www.douyin.com/video/1";
    a.title = "[c] t";
    a.is_video = true;
    // The article carries no duration, so the 3 seconds in the item can only come from the
    // installed probe.
    a.media = {{"video", server.url("/v/clip.mp4")}};
    auto item = fetchers::article_to_item(a, [](const std::string&) { return std::string("1"); }, "douyin");
    EXPECT_EQ(item.duration_sec, 3);
    // The probe hook is global to the process; it is emptied so that later conversions do not go
    // out to probe.
    fetchers::set_remote_duration_probe({});
}

// The limit works out at 5000. The loop stores u0 to u4998, which is 4999 entries, and u4999 fills
// the memory. The next new key drops the oldest 1250 and is then added, leaving 3751.
TEST(ProbeCache, TheEntryAfterTheLimitEvictsTheOldestQuarter) {
    testing::FreshState<ProbeState> probe;
    for (size_t i = 0; i + 1 < MAX_PROBE_CACHE_SIZE; ++i) remember_probe_result("u" + std::to_string(i), 1);
    // This key is already present, so its value is replaced and the size does not grow.
    remember_probe_result("u4998", 2);
    EXPECT_EQ(probe_cache_size(), MAX_PROBE_CACHE_SIZE - 1);
    remember_probe_result("u4999", 1);
    EXPECT_EQ(probe_cache_size(), MAX_PROBE_CACHE_SIZE);
    // A remembered failure takes up an entry just as a length does.
    remember_probe_result("new", std::nullopt);
    EXPECT_EQ(probe_cache_size(), MAX_PROBE_CACHE_SIZE - 1250 + 1);
    EXPECT_FALSE(probe_cache_has("u0"));
    EXPECT_FALSE(probe_cache_has("u1249"));
    EXPECT_TRUE(probe_cache_has("u1250"));
    EXPECT_TRUE(probe_cache_has("new"));
}

TEST(ProbeLocation, PathThenFfprobeBinElseOff) {
    testing::ScratchRoots roots;
    testing::EnvGuard env;
    // The scratch directory holds no ffprobe, so the search of PATH fails and the variable
    // decides.
    env.set("PATH", roots.dir().string());
    env.set("FFPROBE_BIN", "/usr/bin/ffprobe");
    testing::FreshState<ProbeState> probe;
    EXPECT_EQ(ffprobe_path(), "/usr/bin/ffprobe");
    env.unset("FFPROBE_BIN");
    EXPECT_EQ(ffprobe_path(), "/usr/bin/ffprobe") << "the location is settled once";
    // The location is kept in the probe state, so a change in the environment counts only after a
    // renewal.
    probe.renew();
    EXPECT_FALSE(is_available());
    fetchers::Article a;
    a.media = {{"video", "http://127.0.0.1:9/x.mp4"}};
    EXPECT_EQ(probe_duration_from_article(a, "douyin"), std::nullopt);
    // With probing off nothing is remembered, not even a failure, so the URL can still be measured
    // once ffprobe is found.
    EXPECT_EQ(probe_cache_size(), 0u);
    env.set("PATH", "/usr/bin:/bin");
    probe.renew();
    EXPECT_EQ(ffprobe_path(), "/usr/bin/ffprobe");
}

}  // namespace
}  // namespace tarnwicket::media
