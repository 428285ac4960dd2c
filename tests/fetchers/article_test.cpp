// The Article record's conversion into a FetchedItem (title, duration chain, video rule, cover, publish
// time), lazy image URLs and the Chinese publish-time forms.
#include <chrono>
#include <map>
#include <stdexcept>
#include <gtest/gtest.h>

#include <date/date.h>

#include "fetchers/article.h"

namespace tarnwicket::fetchers {
namespace {

using namespace std::chrono;

// Stands in for a platform's id rule: the item id then equals the address, so the tables can check
// both against one value.
std::string whole_url(const std::string& u) { return u; }

// A UTC instant from its calendar fields.
system_clock::time_point utc_at(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int sec = 0, int ms = 0) {
    date::sys_days day{date::year{y} / date::month{mo} / date::day{d}};
    return system_clock::time_point{day.time_since_epoch() + hours(h) + minutes(mi) + seconds(sec) +
                                    milliseconds(ms)};
}

// The defaults matter: no duration means unknown, and no is_video means not known to be a video,
// which differs from a plain false only in what was stated. Both have table rows.
Article make(const std::string& title, std::optional<std::string> summary = std::nullopt,
             std::optional<std::string> content = std::nullopt, std::optional<long long> duration = std::nullopt,
             std::optional<bool> is_video = std::nullopt) {
    Article a;
    a.url = "https://example.com/post/1";
    a.title = title;
    a.summary = std::move(summary);
    a.content = std::move(content);
    a.duration_sec = duration;
    a.is_video = is_video;
    return a;
}

// The input article with the title, length and cover expected of it; name goes into the failure
// trace.
struct ConversionCase {
    const char* name;
    Article article;
    std::string title;
    std::optional<long long> duration;
    std::string cover;
};

TEST(ArticleToItem, TitleDurationAndCoverRules) {
    // Lengths are minutes and seconds, or hours too: 12:34 is 12*60+34 = 754 and 1:02:03 is
    // 3600+120+3 = 3723. An own length counts only above zero, yet a labelled "Duration : 0" in
    // the content is kept as 0. A video left without a length gets 1. For the cover, the first img
    // tag alone decides, and of its src and data-src the one written later wins, even when empty.
    const std::vector<ConversionCase> cases = {
        {"prefix removed, length from summary", make("[Creator] Title", "Title | 12:34"), "Title", 754, ""},
        {"hours in the summary", make("[UP] Long", "1:02:03"), "Long", 3723, ""},
        {"a time of day in the summary reads as minutes", make("x", "posted 10:30 today"), "x", 630, ""},
        {"own length wins over the summary", make("x", "1:00", std::nullopt, 42), "x", 42, ""},
        {"own length 0 falls back to the summary", make("x", "2:00", std::nullopt, 0), "x", 120, ""},
        {"negative own length falls back to the summary", make("x", "0:07", std::nullopt, -5), "x", 7, ""},
        {"video without any length gets the placeholder", make("x", std::nullopt, std::nullopt, 0, true), "x", 1, ""},
        {"not known as video: no length", make("x", std::nullopt, std::nullopt, 0), "x", std::nullopt, ""},
        {"is_video false is not a video", make("x", std::nullopt, std::nullopt, std::nullopt, false), "x",
         std::nullopt, ""},
        {"labelled length in seconds", make("x", std::nullopt, "<p><strong>Duration:</strong> 95s</p>"), "x", 95, ""},
        {"labelled length with tags before the value",
         make("x", std::nullopt, "<p><strong>duration</strong> <span><b>1:02:03</b></span></p>"), "x", 3723, ""},
        {"labelled length of bare digits", make("x", std::nullopt, "<strong>Duration :</strong>\n 0</p>"), "x", 0, ""},
        {"label without </strong is not read", make("x", std::nullopt, "<p>Duration: 1:30</p>"), "x", std::nullopt, ""},
        {"content .mp4 marks a video", make("x", std::nullopt, "<a href=\"https://cdn/v.mp4?x=1\">v</a>"), "x", 1, ""},
        {".mp4 inside a word is no marker", make("x", std::nullopt, "<p>file.mp4x</p>"), "x", std::nullopt, ""},
        {"video tag marks a video", make("x", std::nullopt, "<VIDEO src=\"blob:1\"></VIDEO>"), "x", 1, ""},
        {"CDN stream path marks a video", make("x", std::nullopt, "<p>https://sns.xhscdn.com/stream/abc</p>"), "x", 1,
         ""},
        {"tos-cn-ve marks a video", make("x", std::nullopt, "<p>tos-cn-ve-15/abc</p>"), "x", 1, ""},
        {"type marker in strong", make("x", std::nullopt, "<strong>Type:</strong> 视频"), "x", 1, ""},
        {"plain type marker", make("x", std::nullopt, "<p>type : video</p>"), "x", 1, ""},
        {"plain type marker needs a word end", make("x", std::nullopt, "<p>Type: Videos</p>"), "x", std::nullopt, ""},
        {"prefix without a blank stays whole", make("[no blank]x"), "[no blank]x", std::nullopt, ""},
        {"only the first prefix goes", make("[A] [B] c"), "[B] c", std::nullopt, ""},
        {"cover: the later data-src wins", make("x", std::nullopt, R"(<img src="B" data-src="A">)"), "x", std::nullopt,
         "A"},
        {"cover: the later src wins", make("x", std::nullopt, R"(<img data-src="A" src="B">)"), "x", std::nullopt, "B"},
        {"cover: first img tag only",
         make("x", std::nullopt, R"(<IMG alt="a" SRC="first.jpg"><img src="second.jpg">)"), "x", std::nullopt,
         "first.jpg"},
        {"cover: single quotes are not read", make("x", std::nullopt, "<img src='B'>"), "x", std::nullopt, ""},
        {"cover: img needs a blank after it", make("x", std::nullopt, R"(<imgx src="B">)"), "x", std::nullopt, ""},
        {"cover: escaped characters read as the address has them",
         make("x", std::nullopt, R"(<img src="https://p/c.jpeg?a=1&amp;b=&#x27;2&#x27;&amp;amp;">)"), "x", std::nullopt,
         "https://p/c.jpeg?a=1&b='2'&amp;"},
        {"cover: an empty src is the first tag's value", make("x", std::nullopt, R"(<img src=""><img src="B">)"), "x",
         std::nullopt, ""},
        {"cover: an empty src written last wins", make("x", std::nullopt, R"(<img data-src="A" src="">)"), "x",
         std::nullopt, ""},
        {"cover: an empty data-src before a src", make("x", std::nullopt, R"(<img data-src="" src="B">)"), "x",
         std::nullopt, "B"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // No platform name is passed, so no row can reach the remote probe and the placeholder 1
        // stays visible.
        auto item = article_to_item(c.article, whole_url);
        EXPECT_EQ(item.title, c.title);
        EXPECT_EQ(item.duration_sec, c.duration);
        EXPECT_EQ(item.cover_url, c.cover);
        EXPECT_EQ(item.url, c.article.url);
        // whole_url returned the address unchanged, so the id must match it exactly.
        EXPECT_EQ(item.platform_item_id, c.article.url);
    }
}

TEST(ArticleToItem, PublishTimeIdAndUrl) {
    Article a = make("[C] t");
    a.url = "https://example.com/user/abc?x=1";
    // The time in this text may be read as a length, but it must not end up as the publish time,
    // and the summary itself must come through unaltered.
    a.summary = "说到 12:34 的时候";
    // The marker prefix shows that the id comes from the function passed in, and that it receives
    // the full address with its query.
    auto item = article_to_item(a, [](const std::string& u) { return "id-of:" + u; });
    // An article without a publish time gives an empty text, not a made-up date.
    EXPECT_EQ(item.published_at, "");
    EXPECT_EQ(item.summary, "说到 12:34 的时候");
    EXPECT_EQ(item.platform_item_id, "id-of:https://example.com/user/abc?x=1");
    EXPECT_EQ(item.url, "https://example.com/user/abc?x=1");

    // 2024-01-15 02:30:00 UTC is 10:30 in Shanghai.
    const auto instant = utc_at(2024, 1, 15, 2, 30);
    a.published_at = DateTime::shanghai(instant);
    EXPECT_EQ(article_to_item(a, whole_url).published_at, "2024-01-15T10:30:00+08:00");
    // A fraction is printed with six digits, so 120 microseconds become .000120; whole seconds, as
    // in the case before, print no fraction at all.
    a.published_at = DateTime::utc(instant + microseconds(120));
    EXPECT_EQ(article_to_item(a, whole_url).published_at, "2024-01-15T02:30:00.000120+00:00");
    // Without an offset the clock fields are printed as they stand and no zone suffix follows. The
    // local time here is filled with the UTC fields, hence 02:30 and not 10:30.
    a.published_at = DateTime{local_time<microseconds>{duration_cast<microseconds>(instant.time_since_epoch())},
                              std::nullopt};
    EXPECT_EQ(article_to_item(a, whole_url).published_at, "2024-01-15T02:30:00");
}

// Replaces the remote probe for one test at a time and records each question put to it.
class ProbeTest : public ::testing::Test {
protected:
    // The installed function captures this, so it has to go before the fixture does.
    void TearDown() override { set_remote_duration_probe({}); }
    std::vector<std::string> asked;
    // available is the answer of the first function, answer the result of the second. answer may
    // return nothing or throw, so one helper covers each way a probe can end.
    void install(bool available, std::function<std::optional<long long>()> answer) {
        set_remote_duration_probe({[available] { return available; },
                                   [this, answer](const Article& a, const std::string& platform) {
                                       // Noted before answer runs, so a probe that throws is still
                                       // counted as asked.
                                       asked.push_back(platform + " " + a.url);
                                       return answer();
                                   }});
    }
};

TEST_F(ProbeTest, AskedOnlyForVideosWithoutLengthWhenAPlatformIsGiven) {
    install(true, [] { return 77; });
    // The video tag makes it a video and the own length 0 counts as no length, so both conditions
    // for asking are met; the platform name is then the only thing that varies.
    const Article video = make("x", std::nullopt, "<video src=\"https://cdn/a.mp4\">", 0);
    EXPECT_EQ(article_to_item(video, whole_url, "douyin").duration_sec, 77);
    EXPECT_EQ(asked, std::vector<std::string>{"douyin https://example.com/post/1"});

    // Cleared so that the last check of the test covers just the three conversions below, none of
    // which may ask.
    asked.clear();
    EXPECT_EQ(article_to_item(video, whole_url).duration_sec, 1);  // no platform: no probe
    // The summary's 3:00 gives 180 before the probe's turn comes.
    EXPECT_EQ(article_to_item(make("x", "3:00", "<video>"), whole_url, "douyin").duration_sec, 180);
    EXPECT_EQ(article_to_item(make("x"), whole_url, "douyin").duration_sec, std::nullopt);  // not a video
    EXPECT_TRUE(asked.empty());
}

TEST_F(ProbeTest, UnavailableOrFailingProbeLeavesThePlaceholder) {
    const Article video = make("x", std::nullopt, std::nullopt, std::nullopt, true);
    // With the availability check saying no, the measuring function must not be called at all.
    install(false, [] { return 77; });
    EXPECT_EQ(article_to_item(video, whole_url, "kuaishou").duration_sec, 1);
    EXPECT_TRUE(asked.empty());
    // The return type is written out because a body that only throws would otherwise be deduced as
    // void and not fit the function type.
    install(true, []() -> std::optional<long long> { throw std::runtime_error("ffprobe died"); });
    EXPECT_EQ(article_to_item(video, whole_url, "kuaishou").duration_sec, 1);
    install(true, [] { return std::nullopt; });
    EXPECT_EQ(article_to_item(video, whole_url, "kuaishou").duration_sec, 1);
    // The throwing and the empty probe were asked once each; the unavailable one was not.
    EXPECT_EQ(asked.size(), 2u);
}

TEST(PickImgUrl, FirstRealUrlInAttributeOrder) {
    using Attrs = std::map<std::string, std::string>;
    struct Case {
        Attrs attrs;
        std::string expected;
    };
    // A value that is blank, a data: address, a relative path or a bare file name is passed over
    // and the next attribute tried. Blanks around an address are trimmed, and one that starts with
    // // gets https: in front. The second row shows data-original ahead of src; with no usable
    // value left the result is empty.
    const std::vector<Case> cases = {
        {{{"src", "data:image/gif;base64,R0lG"}, {"data-src", "//i0.hdslb.com/a.jpg"}}, "https://i0.hdslb.com/a.jpg"},
        {{{"data-src", "   "}, {"data-original", " https://img/o.jpg "}, {"src", "https://img/s.jpg"}},
         "https://img/o.jpg"},
        {{{"data-lazy-src", "/relative.jpg"}, {"data-lazyload", "http://img/l.jpg"}}, "http://img/l.jpg"},
        {{{"data-src", "placeholder.png"}, {"src", "https://img/s.jpg"}}, "https://img/s.jpg"},
        {{{"src", "data:image/png;base64,xx"}}, ""},
        {{}, ""},
    };
    for (const auto& c : cases) {
        // Attributes are looked up by name, so the order of attempts is that of pick_img_url and
        // not the sorted order of the map.
        auto reader = [&](const std::string& name) -> std::optional<std::string> {
            auto it = c.attrs.find(name);
            if (it == c.attrs.end()) return std::nullopt;
            return it->second;
        };
        EXPECT_EQ(pick_img_url(reader), c.expected);
    }
    // A read that fails counts as empty and the next attribute is tried.
    auto failing = [](const std::string& name) -> std::optional<std::string> {
        if (name == "data-src") throw std::runtime_error("node detached");
        if (name == "src") return "https://img/after-failure.jpg";
        return std::nullopt;
    };
    // The failed read of data-src must not end the search: src is still reached.
    EXPECT_EQ(pick_img_url(failing), "https://img/after-failure.jpg");
    // A default-made reader also gives the empty text instead of an error.
    EXPECT_EQ(pick_img_url(AttributeReader{}), "");
}

// 2025-01-05 12:34:56.789 in Shanghai (04:34:56.789 UTC).
system_clock::time_point fixed_now() {
    // The 789 milliseconds tell the two families of forms apart: relative ones carry them into the
    // result, calendar ones start from whole minutes.
    return utc_at(2025, 1, 5, 4, 34, 56, 789);
}

TEST(ParseCnTime, EveryFormWithNowInjected) {
    struct Case {
        const char* raw;
        std::optional<std::string> expected;
    };
    // Relative forms subtract from now and keep its clock: 5 minutes before 12:34:56.789 is
    // 12:29:56.789, and "昨天 10:30" is a day back with its 10:30 ignored. Calendar forms without a
    // time mean midnight in Shanghai. Without a year, the current one is tried first: 01-06 lies
    // about 11 hours ahead and stays in 2025, while 01-07 lies about 35 hours ahead and becomes
    // 2024.
    const std::vector<Case> cases = {
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"2024-01-15 10:30", "2024-01-15T10:30:00+08:00"},
        {"2024年1月15日", "2024-01-15T00:00:00+08:00"},
        {"2024年1-15", "2024-01-15T00:00:00+08:00"},
        {"发布于 2024/3/7  9:05 来自手机", "2024-03-07T09:05:00+08:00"},
        {"2024年1月15日10:30", "2024-01-15T00:00:00+08:00"},  // a time glued to 日 is not read
        {"2024-02-30", std::nullopt},
        {"2024-13-01", std::nullopt},
        {"2024-01-15 25:00", std::nullopt},
        {"2023-02-29 刚刚", std::nullopt},  // an impossible date ends the search
        {"刚刚", "2025-01-05T12:34:56.789000+08:00"},
        {"5分钟前", "2025-01-05T12:29:56.789000+08:00"},
        {"5 分钟前", "2025-01-05T12:29:56.789000+08:00"},
        {"3 小时前", "2025-01-05T09:34:56.789000+08:00"},
        {"前天", "2025-01-03T12:34:56.789000+08:00"},
        {"昨天 10:30", "2025-01-04T12:34:56.789000+08:00"},
        {"4天前", "2025-01-01T12:34:56.789000+08:00"},
        {"12-30", "2024-12-30T00:00:00+08:00"},
        {"01-05 08:00", "2025-01-05T08:00:00+08:00"},
        {"1月6日", "2025-01-06T00:00:00+08:00"},  // less than a day ahead: still this year
        {"01-07", "2024-01-07T00:00:00+08:00"},   // more than a day ahead: last year
        {"编辑于 3/2", "2024-03-02T00:00:00+08:00"},
        {"2月29日", std::nullopt},  // 2025 has no 29 February
        {"112-30", std::nullopt},   // the month must not follow a digit
        {"10:30", std::nullopt},
        {"hello", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw);
        // Now is passed in, so the year rule and the relative forms give the same answer on
        // whatever day the tests run.
        auto t = parse_cn_time(c.raw, fixed_now());
        if (!c.expected) {
            // The streamed text is evaluated only when the check fails, that is, when there is a
            // value to dereference.
            EXPECT_FALSE(t.has_value()) << iso_text(*t);
        } else {
            // ASSERT leaves the test here, so the next line doesn't dereference an empty result.
            ASSERT_TRUE(t.has_value());
            EXPECT_EQ(iso_text(*t), *c.expected);
        }
    }
}

TEST(ParseCnTime, YearRuleAtTheTurnOfTheYear) {
    // Half past midnight on 1 January 2025 in Shanghai (16:30 UTC the day before).
    const auto just_after = utc_at(2024, 12, 31, 16, 30);
    // 12-31 in the current year 2025 would lie almost a year ahead, so it falls back to the day
    // that ended half an hour ago.
    EXPECT_EQ(iso_text(*parse_cn_time("12-31 23:50", just_after)), "2024-12-31T23:50:00+08:00");
    EXPECT_EQ(iso_text(*parse_cn_time("01-01 00:10", just_after)), "2025-01-01T00:10:00+08:00");
    // Midnight of 2 January is 23.5 hours ahead and keeps the year; 3 January in the next check is
    // 47.5 hours ahead and loses it.
    EXPECT_EQ(iso_text(*parse_cn_time("01-02", just_after)), "2025-01-02T00:00:00+08:00");  // within a day
    EXPECT_EQ(iso_text(*parse_cn_time("01-03", just_after)), "2024-01-03T00:00:00+08:00");
    // Late on 31 December the rule never moves forward: 01-01 is this year's, a year back.
    const auto new_years_eve = utc_at(2024, 12, 31, 15);  // 23:00 in Shanghai
    EXPECT_EQ(iso_text(*parse_cn_time("01-01", new_years_eve)), "2024-01-01T00:00:00+08:00");
    // A leap day read early in a leap year lies ahead by more than a day, and last year has none.
    const auto feb_27_2024 = utc_at(2024, 2, 27);
    // Now is 08:00 on 27 February in Shanghai, so 02-29 is 40 hours ahead and is moved to 2023,
    // where the date doesn't exist.
    EXPECT_FALSE(parse_cn_time("02-29", feb_27_2024).has_value());
}

TEST(ParseCnTime, HugeRelativeAmountGivesNothing) {
    // Twenty digits don't fit a 64-bit integer, so this amount fails when the number is read.
    EXPECT_FALSE(parse_cn_time("99999999999999999999 分钟前", fixed_now()).has_value());
    // This number does fit, but as a span it is about 8.6e16 seconds, far more than a 64-bit count
    // of microseconds can hold. The limit therefore has to be checked on the resulting time as
    // well as on the digits.
    EXPECT_FALSE(parse_cn_time("999999999999 天前", fixed_now()).has_value());
}

TEST(RunOptions, RunCapLowersOnlyWhenSmaller) {
    RunOptions o;
    // With no cap set the source's own number stands. With a cap of 5 the smaller of the two wins:
    // 30 becomes 5, and 3 stays 3.
    EXPECT_EQ(run_capped(30, o), 30);
    o.caps[RUN_MAX_ARTICLES] = 5;
    EXPECT_EQ(run_capped(30, o), 5);
    EXPECT_EQ(run_capped(3, o), 3);
}

}  // namespace
}  // namespace tarnwicket::fetchers
