// Subtitle parsing (the four formats and the time rule), file discovery in the subtitle cache, and the
// two extractor runs (with the platform's login cookies, then without) against the fake extractor.
#include <gtest/gtest.h>

#include <fstream>

#include "media/audio.h"
#include "media/subtitles.h"
#include "shell/config.h"
#include "support/log_capture.h"
#include "support/media_fakes.h"
#include "support/test_env.h"

namespace tarnwicket::media {
namespace {

namespace fs = std::filesystem;
using testing::FakeExtractorOnPath;
using testing::ScratchRoots;

void write(const fs::path& p, const std::string& text) {
    std::ofstream f(p, std::ios::binary);
    f << text;
}

struct ParserCase {
    const char* name;
    const char* file_name;
    std::string content;
    std::vector<TranscriptSegment> segments;
    std::string text;
    std::string language;
};

class SubtitleParsing : public ::testing::TestWithParam<ParserCase> {
protected:
    ScratchRoots roots;
};

TEST_P(SubtitleParsing, GivesTheSegmentsTextAndLanguage) {
    const auto& c = GetParam();
    fs::path f = roots.dir() / c.file_name;
    write(f, c.content);
    auto r = parse_subtitle_file(f);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->segments, c.segments);
    EXPECT_EQ(r->text, c.text);
    EXPECT_EQ(r->language, c.language);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, SubtitleParsing,
    ::testing::Values(
        ParserCase{"bilibili_body", "BV1.zh.json",
                   R"({"body":[{"from":1.5,"to":3,"content":"  你好 "},{"to":4,"content":""},{"from":4}]})",
                   {{1.5, 3.0, "你好"}, {0, 4.0, ""}, {4.0, 0, ""}}, "你好  ", "zh"},
        ParserCase{"bilibili_without_body", "BV2.json", R"({"font_size":0.4})", {}, "", "zh"},
        ParserCase{"json3_events", "v1.en.json3",
                   R"({"events":[{"tStartMs":0,"dDurationMs":1200,"segs":[{"utf8":"Hello "},{"utf8":"there"}]},)"
                   R"({"tStartMs":1200,"dDurationMs":500,"segs":[{"utf8":"\n"}]},)"
                   R"({"tStartMs":1700,"dDurationMs":300,"segs":[{"utf8":" bye "},{"x":1}]},{"tStartMs":2000}]})",
                   {{0, 1.2, "Hello there"}, {1.7, 2.0, "bye"}}, "Hello there bye", "auto"},
        ParserCase{"json3_null_duration", "v2.en.json3",
                   R"({"events":[{"tStartMs":1500,"dDurationMs":null,"segs":[{"utf8":"x"}]}]})", {{1.5, 1.5, "x"}},
                   "x", "auto"},
        ParserCase{"json3_without_events", "v3.json3", R"({"wireMagic":"pb3"})", {}, "", "auto"},
        ParserCase{"vtt_tags_and_lines", "v4.en.vtt",
                   "WEBVTT\r\n\r\n00:00:01.000 --> 00:00:02.500\r\n<c>Hello</c> world\r\n\r\n"
                   "00:01:00.250 --> 00:01:02.000\n<b>two</b>\nlines\n\n"
                   "00:02:00.000 --> 00:02:01.000 align:start\nsettings do not match\n\n"
                   "01:00.000 --> 01:01.000\nno hours do not match\n\n"
                   "00:03:00.000 --> 00:03:01.000\n<i></i>\n",
                   {{1.0, 2.5, "Hello world"}, {60.25, 62.0, "two\nlines"}, {180.0, 181.0, ""}},
                   "Hello world two\nlines ", "auto"},
        ParserCase{"srt_blocks", "v5.zh.srt",
                   "\n1\n00:01:02,500 --> 00:01:04,000\na\nb\n\n2\n00:01:05,000 --> 00:01:06,000\n\n"
                   "3\nnot a time line\nc\n\n4\n00:00:07,000 --> 00:00:08,000 --> 9\nd\n\n"
                   "5\n1:02 --> 3\n  e  \n",
                   {{62.5, 64.0, "a b"}, {62.0, 3.0, "e"}}, "a b e", "auto"}),
    [](const ::testing::TestParamInfo<ParserCase>& i) { return std::string(i.param.name); });

TEST(SubtitleTime, ThreeTwoAndOneParts) {
    struct Case {
        const char* in;
        double out;
    };
    for (const auto& c : std::vector<Case>{{"01:02:03,5", 3723.5}, {"02:03.25", 123.25}, {"7.5", 7.5}, {"00:00:00.000", 0}})
        EXPECT_DOUBLE_EQ(time_to_seconds(c.in), c.out) << c.in;
    for (const char* bad : {"a:00:01", "00:0x:01", "1:2:3:4", "", "00:00:zz"})
        EXPECT_THROW(time_to_seconds(bad), std::invalid_argument) << bad;
}

TEST(SubtitleParsingFailures, BadFilesGiveNothingAndAreLogged) {
    ScratchRoots roots;
    testing::LogCapture logs;
    struct Case {
        const char* file;
        const char* content;
    };
    for (const auto& c : std::vector<Case>{{"a.json", "{not json"},
                                           {"b.json3", "[1,2]"},
                                           {"c.srt", "1\n00:00:aa,000 --> 00:00:01,000\nx\n"},
                                           {"d.json", R"({"body":[{"from":"soon","content":"x"}]})"}}) {
        write(roots.dir() / c.file, c.content);
        EXPECT_FALSE(parse_subtitle_file(roots.dir() / c.file).has_value()) << c.file;
    }
    EXPECT_EQ(logs.count("Failed to parse subtitle: "), 4u);
    write(roots.dir() / "e.ass", "[Script Info]");
    EXPECT_FALSE(parse_subtitle_file(roots.dir() / "e.ass").has_value());
    EXPECT_EQ(logs.count("Failed to parse subtitle: "), 4u);
}

TEST(SubtitleDiscovery, Json3ComesBeforeVttWhateverTheListingOrder) {
    ScratchRoots roots;
    fs::path dir = subtitle_cache_dir();
    write(dir / "vid9.en.vtt", "WEBVTT\n\n00:00:01.000 --> 00:00:02.000\nfrom vtt\n");
    write(dir / "vid9.en.json3", R"({"events":[{"tStartMs":0,"dDurationMs":1000,"segs":[{"utf8":"from json3"}]}]})");
    write(dir / "vid9.en.srt", "1\n00:00:01,000 --> 00:00:02,000\nfrom srt\n");
    write(dir / "other.en.json3", "{}");
    auto files = find_subtitle_files(dir, "vid9");
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(files[0].filename(), "vid9.en.json3");
    EXPECT_EQ(files[1].filename(), "vid9.en.vtt");
    EXPECT_EQ(files[2].filename(), "vid9.en.srt");

    // Files left by an earlier run are found again without any extractor.
    FakeExtractorOnPath fake("nothing");
    auto r = get_subtitle("https://www.youtube.com/watch?v=vid9", "vid9", "xiaoyuzhou");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->text, "from json3");
}

TEST(SubtitleDiscovery, AnIdThatIsNotAFileNameStaysInsideTheCache) {
    ScratchRoots roots;
    FakeExtractorOnPath fake("cookie-run-fails");
    auto r = get_subtitle("https://www.bilibili.com/video/x", "../../escape%(id)s", "");
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(fake.runs().size(), 1u);
    auto files = testing::list_dir(subtitle_cache_dir());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].find('/'), std::string::npos);
    EXPECT_EQ(files[0].find('%'), std::string::npos);
    EXPECT_EQ(files[0].rfind("_", 0), 0u);  // the dots that led upwards became underscores
}

class SubtitleDownload : public ::testing::Test {
protected:
    void SetUp() override {
        set_browser_cookie_reader([this](const std::string& platform) -> std::optional<std::vector<cdp::Cookie>> {
            asked.push_back(platform);
            if (!logged_in) return std::nullopt;
            cdp::Cookie c;
            c.name = "SESSDATA";
            c.value = "abc123";
            c.domain = ".bilibili.com";
            c.path = "/";
            c.session = true;
            return std::vector<cdp::Cookie>{c};
        });
    }
    void TearDown() override { set_browser_cookie_reader({}); }

    static bool has_arg(const std::vector<std::string>& run, const std::string& a) {
        return std::find(run.begin(), run.end(), a) != run.end();
    }
    std::vector<std::string> cookie_files_left() const {
        std::vector<std::string> out;
        for (const auto& n : testing::list_dir(shell::temp_root()))
            if (n.rfind(COOKIE_FILE_PREFIX, 0) == 0) out.push_back(n);
        return out;
    }

    ScratchRoots roots;
    std::vector<std::string> asked;
    bool logged_in = true;
};

TEST_F(SubtitleDownload, LoginCookiesFindTheBilibiliSubtitleAndTheCookieFileIsGone) {
    FakeExtractorOnPath fake("bilibili-login-subs");
    testing::LogCapture logs;
    auto r = get_subtitle("https://www.bilibili.com/video/BV1xx411c7mD", "BV1xx411c7mD", "bilibili");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->text, "大家好 欢迎收看");
    EXPECT_EQ(r->language, "zh");
    ASSERT_EQ(r->segments.size(), 2u);
    EXPECT_EQ(r->segments[0], (TranscriptSegment{0.5, 2.25, "大家好"}));

    auto runs = fake.runs();
    ASSERT_EQ(runs.size(), 1u);
    const auto& run = runs[0];
    for (const char* a : {"--skip-download", "--write-subs", "--write-auto-subs", "--quiet", "--no-warnings",
                          "--ignore-no-formats-error", "--cookies"})
        EXPECT_TRUE(has_arg(run, a)) << a;
    EXPECT_TRUE(has_arg(run, "zh-Hans,zh-CN,zh,en"));
    EXPECT_TRUE(has_arg(run, "json3/vtt/srt"));
    EXPECT_TRUE(has_arg(run, (subtitle_cache_dir() / "BV1xx411c7mD").string()));
    EXPECT_EQ(run.back(), "https://www.bilibili.com/video/BV1xx411c7mD");
    EXPECT_NE(fake.cookies_of_run(1).find(".bilibili.com\tTRUE\t/\tFALSE\t"), std::string::npos);
    EXPECT_NE(fake.cookies_of_run(1).find("\tSESSDATA\tabc123"), std::string::npos);
    EXPECT_TRUE(logs.contains("subtitle found via bilibili login cookies: "));
    EXPECT_TRUE(cookie_files_left().empty());
}

TEST_F(SubtitleDownload, WithoutALoginTheCookieLessRunStillHappens) {
    logged_in = false;
    FakeExtractorOnPath fake("bilibili-login-subs");
    EXPECT_FALSE(get_subtitle("https://www.bilibili.com/video/BV2", "BV2", "bilibili").has_value());
    ASSERT_EQ(fake.runs().size(), 1u);
    EXPECT_FALSE(has_arg(fake.runs()[0], "--cookies"));
    EXPECT_EQ(asked, std::vector<std::string>{"bilibili"});
}

TEST_F(SubtitleDownload, AFailedCookieRunFallsThroughToTheCookieLessRun) {
    FakeExtractorOnPath fake("cookie-run-fails");
    auto r = get_subtitle("https://www.bilibili.com/video/BV3", "BV3", "bilibili");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->text, "hello");
    auto runs = fake.runs();
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_TRUE(has_arg(runs[0], "--cookies"));
    EXPECT_FALSE(has_arg(runs[1], "--cookies"));
    EXPECT_TRUE(cookie_files_left().empty());
}

TEST_F(SubtitleDownload, XiaoyuzhouAndAnEmptyPlatformGoStraightToTheCookieLessRun) {
    for (const char* platform : {"xiaoyuzhou", ""}) {
        FakeExtractorOnPath fake("nothing");
        EXPECT_FALSE(get_subtitle("https://www.xiaoyuzhoufm.com/episode/e1", std::string("e1") + platform, platform));
        ASSERT_EQ(fake.runs().size(), 1u) << platform;
        EXPECT_FALSE(has_arg(fake.runs()[0], "--cookies"));
    }
    EXPECT_TRUE(asked.empty());
}

TEST_F(SubtitleDownload, ExtractorErrorsAndAMissingExtractorGiveNothing) {
    {
        FakeExtractorOnPath fake("fail");
        EXPECT_FALSE(get_subtitle("https://www.bilibili.com/video/BV4", "BV4", "bilibili").has_value());
        EXPECT_EQ(fake.runs().size(), 2u);
        EXPECT_TRUE(cookie_files_left().empty());
    }
    testing::EnvGuard env;
    env.set("PATH", roots.dir().string());
    testing::LogCapture logs;
    EXPECT_FALSE(get_subtitle("https://www.bilibili.com/video/BV4", "BV4", "bilibili").has_value());
    EXPECT_TRUE(logs.contains("WARNING media extractor (yt-dlp) not available"));
}

}  // namespace
}  // namespace tarnwicket::media
