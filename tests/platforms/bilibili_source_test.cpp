// Bilibili's own conversion (canonical address, BV or av id, no placeholder length), the view-API
// length enrichment against a fixture API, the card helpers, and the not-ready paths of the adapter
// and the source.
#include <filesystem>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "platforms/bilibili/adapter.h"
#include "platforms/bilibili/source.h"
#include "support/page_server.h"
#include "support/test_env.h"

namespace tarnwicket {
namespace {

namespace fs = std::filesystem;
using fetchers::FetchedItem;
using fetchers::Article;

// Three pure helpers are checked here on plain strings. The title helper takes a fallback as its
// second argument and returns it when the raw text can't be a title, so a card is left with its
// video id instead of a stray number.
TEST(BilibiliCardHelpers, TitleCleanUpDurationAndVideoId) {
    using platforms::bilibili::clean_card_title;
    struct TitleCase {
        std::string raw;
        std::string expected;
    };
    // Runs of blanks and line breaks become one space. Digits joined by a colon, comma or dot are
    // refused as a length or a count, while "::" has no digit and "5G" has a letter, so both stay.
    // "字" takes three bytes in UTF-8 yet is refused, so the minimum length has to be counted in
    // characters.
    const std::vector<TitleCase> titles = {
        {"第一条  视频\n 标题", "第一条 视频 标题"},
        {"12:34", "BV1x"},
        {"1,234", "BV1x"},
        {"1.5", "BV1x"},
        {"", "BV1x"},
        {"字", "BV1x"},  // one character is too short
        {"5G", "5G"},
        {"充电专属", "充电专属"},
        {"::", "::"},
    };
    for (const auto& c : titles) EXPECT_EQ(clean_card_title(c.raw, "BV1x"), c.expected) << c.raw;

    using platforms::bilibili::card_duration_seconds;
    // Fields are weighted from the right: 1*3600 + 2*60 + 3 = 3723 and 12*60 + 34 = 754. Two or
    // three numeric fields are needed; a bare "95", a letter in a field or a fourth field gives no
    // value.
    EXPECT_EQ(card_duration_seconds("1:02:03"), 3723);
    EXPECT_EQ(card_duration_seconds("12:34"), 754);
    EXPECT_EQ(card_duration_seconds("95"), std::nullopt);
    EXPECT_EQ(card_duration_seconds("1:x"), std::nullopt);
    EXPECT_EQ(card_duration_seconds("1:2:3:4"), std::nullopt);

    using platforms::bilibili::video_id_from_url;
    // The id ends at the next slash or question mark, and an address without a scheme works as
    // well. A page that is not under /video/ gives an empty string, which callers must treat as
    // "no id".
    EXPECT_EQ(video_id_from_url("https://www.bilibili.com/video/BV1aa411A7aa/?spm=1"), "BV1aa411A7aa");
    EXPECT_EQ(video_id_from_url("//www.bilibili.com/video/av170001"), "av170001");
    EXPECT_EQ(video_id_from_url("https://www.bilibili.com/bangumi/play/ep1"), "");
}

Article article(const std::string& url, std::optional<std::string> summary = std::nullopt,
                std::optional<long long> duration = std::nullopt, std::optional<std::string> content = std::nullopt) {
    Article a;
    a.url = url;
    // The title carries the uploader in brackets in front. The conversion has to strip that
    // prefix, which is why the cases below expect the bare "标题".
    a.title = "[UP主] 标题";
    a.summary = std::move(summary);
    a.duration_sec = duration;
    a.content = std::move(content);
    a.is_video = true;
    return a;
}

class BilibiliConversionTest : public ::testing::Test {
protected:
    testing::EnvGuard env;
    // The web host is mapped to a loopback address so that canonical addresses show the mapping at
    // work: a result that still names the real host would fail.
    void SetUp() override { env.set("TARNWICKET_HOST_MAP", R"({"bilibili.web": "http://127.0.0.1:6001"})"); }
};

TEST_F(BilibiliConversionTest, CanonicalUrlIdTitleCoverAndLength) {
    struct Case {
        Article in;
        std::string id;
        std::string url;
        std::optional<long long> duration;
    };
    // The article's own length wins (3723). Without one, or with 0, it is read from the end of the
    // summary: "标题 | 12:34" gives 12*60 + 34 = 754 and "标题 | 4:05" gives 245. The last case has no
    // video id, so its address is kept unmapped and doubles as the item id.
    const std::vector<Case> cases = {
        {article("https://www.bilibili.com/video/BV1aa411A7aa/?spm_id_from=333.999&vd_source=x", std::nullopt, 3723),
         "BV1aa411A7aa", "http://127.0.0.1:6001/video/BV1aa411A7aa/", 3723},
        {article("https://m.bilibili.com/video/av170001?p=2", "标题 | 12:34"), "av170001",
         "http://127.0.0.1:6001/video/av170001/", 754},
        {article("https://www.bilibili.com/video/BV1cc411C7cc", "标题 | 4:05", 0), "BV1cc411C7cc",
         "http://127.0.0.1:6001/video/BV1cc411C7cc/", 245},
        // No labelled-content step and no placeholder: a video without a length stays without one.
        {article("https://www.bilibili.com/video/BV1dd411D7dd", "标题", std::nullopt,
                 "<p><strong>Duration:</strong> 1:30</p>"),
         "BV1dd411D7dd", "http://127.0.0.1:6001/video/BV1dd411D7dd/", std::nullopt},
        {article("https://www.bilibili.com/read/cv123"), "https://www.bilibili.com/read/cv123",
         "https://www.bilibili.com/read/cv123", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in.url);
        FetchedItem item = platforms::bilibili::bilibili_article_to_item(c.in);
        EXPECT_EQ(item.platform_item_id, c.id);
        EXPECT_EQ(item.url, c.url);
        EXPECT_EQ(item.duration_sec, c.duration);
        EXPECT_EQ(item.title, "标题");
        // The articles here are given no publication time, and the conversion must leave the field
        // empty instead of making one up.
        EXPECT_EQ(item.published_at, "");
    }
    Article with_cover = article("https://www.bilibili.com/video/BV1ee411E7ee");
    // The cover has no field of its own in the article; it is read from the image tag inside the
    // content's HTML.
    with_cover.content =
        R"(<div style="margin-bottom: 20px;"><a href="x"><img src="https://i0.hdslb.com/c.jpg" style="max-width: 100%; height: auto;" /></a></div>)";
    EXPECT_EQ(platforms::bilibili::bilibili_article_to_item(with_cover).cover_url, "https://i0.hdslb.com/c.jpg");
}

TEST(BilibiliEnrichment, AsksTheViewApiOnlyForBvItemsWithoutARealLength) {
    testing::PageServer api;
    // The requested id selects the answer: two good lengths, an API refusal sent with HTTP 200, a
    // zero length, a body that is not JSON, and HTTP 500 for whatever id is left, here BV500.
    api.handle("/x/web-interface/view", [](const httplib::Request& req, httplib::Response& res) {
        const std::string id = req.get_param_value("bvid");
        if (id == "BVok1") res.set_content(R"({"code":0,"data":{"duration":321}})", "application/json");
        else if (id == "BVok2") res.set_content(R"({"code":0,"data":{"duration":42}})", "application/json");
        else if (id == "BVrefused") res.set_content(R"({"code":-404,"message":"啥都木有"})", "application/json");
        else if (id == "BVzero") res.set_content(R"({"code":0,"data":{"duration":0}})", "application/json");
        else if (id == "BVbroken") res.set_content("<html>not json</html>", "text/html");
        else res.status = 500;
    });
    testing::EnvGuard env;
    const std::string origin = "http://127.0.0.1:" + std::to_string(api.port());
    // Only the API address has to reach the fixture. The web address is there because the Referer
    // is built from it, and it is compared as text at the end.
    env.set("TARNWICKET_HOST_MAP",
            R"({"bilibili.api": ")" + origin + R"(", "bilibili.web": "http://127.0.0.1:6001"})");
    env.set("TARNWICKET_PAUSE_SCALE", "0");

    auto item = [](const std::string& id, std::optional<long long> d) {
        FetchedItem i;
        i.platform_item_id = id;
        i.duration_sec = d;
        return i;
    };
    // A missing length, 0 and 1 all count as "no real length" and lead to a request; 600 does not.
    // So BVok2 goes from 1 to 42, while BVkeep stays at 600 without being asked about.
    std::vector<FetchedItem> items = {item("BVok1", std::nullopt), item("BVkeep", 600),   item("BVok2", 1),
                                      item("av170001", std::nullopt), item("BVrefused", 0), item("BVzero", std::nullopt),
                                      item("BVbroken", 1),          item("BV500", std::nullopt)};
    platforms::bilibili::enrich_bilibili_durations(items);

    EXPECT_EQ(items[0].duration_sec, 321);
    EXPECT_EQ(items[1].duration_sec, 600);
    EXPECT_EQ(items[2].duration_sec, 42);
    EXPECT_EQ(items[3].duration_sec, std::nullopt);  // av ids are never enriched
    EXPECT_EQ(items[4].duration_sec, 0);             // refused: the item keeps its value
    // A zero from the API is not taken as a length, so the item stays without one.
    EXPECT_EQ(items[5].duration_sec, std::nullopt);
    // A body that can't be parsed leaves the old value and doesn't end the run: BV500, the item
    // after it, is still asked about.
    EXPECT_EQ(items[6].duration_sec, 1);
    EXPECT_EQ(items[7].duration_sec, std::nullopt);

    auto seen = api.requests_to("/x/web-interface/view");
    std::vector<std::string> asked;
    for (const auto& r : seen) asked.push_back(r.query);
    // Requests follow the order of the items, one for each, with no retry after a failure. BVkeep
    // and av170001 are missing because they were skipped.
    EXPECT_EQ(asked, (std::vector<std::string>{"bvid=BVok1", "bvid=BVok2", "bvid=BVrefused", "bvid=BVzero",
                                               "bvid=BVbroken", "bvid=BV500"}));
    ASSERT_FALSE(seen.empty());
    // A header that was not sent reads as an empty string, so the comparisons below fail with a
    // clear message instead of dereferencing the end iterator.
    auto header = [&](const std::string& name) {
        auto it = seen[0].headers.find(name);
        return it == seen[0].headers.end() ? std::string() : it->second;
    };
    EXPECT_EQ(header("User-Agent"),
              "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 "
              "Safari/537.36");
    EXPECT_EQ(header("Referer"), "http://127.0.0.1:6001/video/BVok1/");
}

class BilibiliNotReadyTest : public ::testing::Test {
protected:
    // The roots must be declared before the profile path, whose initializer calls roots.dir();
    // members are built in declaration order. The profile directory itself is not created here,
    // which is what the missing-profile test relies on.
    testing::ScratchRoots roots;
    fs::path profile = roots.dir() / "bili-profile";
    void SetUp() override {
        roots.guard().set("BILIBILI_PROFILE_DIR", profile.string());
        roots.guard().set("TARNWICKET_BROWSER_PATH", "/usr/bin/chromium");
    }
    // A cookie store holding only cookies that are not login cookies.
    void write_cookie_store(const std::vector<std::string>& names) {
        fs::create_directories(profile / "Default");
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((profile / "Default" / "Cookies").c_str(), &db), SQLITE_OK);
        std::string sql = "CREATE TABLE cookies(name TEXT, value TEXT);";
        for (const auto& n : names) sql += "INSERT INTO cookies VALUES('" + n + "', 'v');";
        ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    }
    // The adapter reports a profile that isn't ready by throwing. The text is returned for
    // comparison, and "no error" makes the tests fail if the fetch unexpectedly goes through.
    std::string adapter_error() {
        try {
            platforms::bilibili::BilibiliSource().fetch_recent("1001", 10);
        } catch (const std::exception& e) {
            return e.what();
        }
        return "no error";
    }
};

TEST_F(BilibiliNotReadyTest, MissingProfileNamesTheLoginCommand) {
    const std::string error = adapter_error();
    // Searching backwards from position 0 can match only at the very start, so a result of 0 means
    // that the message begins with this text.
    EXPECT_EQ(error.rfind("bilibili profile not ready: Profile not found at " + profile.string() + ". Run: ", 0), 0u)
        << error;
    EXPECT_NE(error.find("tarnwicket-login-bilibili --login"), std::string::npos) << error;
    // The source built on the adapter doesn't pass the failure on: with the same missing profile
    // it returns an empty list instead of throwing.
    platforms::bilibili::BilibiliUPGenerator source;
    source.options().inputs["UP_MIDS"] = {"1001"};
    EXPECT_TRUE(source.fetch_articles().empty());
}

TEST_F(BilibiliNotReadyTest, ProfileWithoutLoginCookiesIsRefusedByTheGate) {
    // The profile and its cookie store exist this time, so the check gets past "Profile not found"
    // and refuses because no login cookie is among the names. The message therefore differs from
    // the one in the test above.
    write_cookie_store({"buvid3", "b_nut"});
    EXPECT_EQ(adapter_error(),
              "bilibili profile not ready: 登录态已失效（未找到有效 cookie），请点「重新登录」重新扫码. Run: "
              "tarnwicket-login-bilibili --login");
}

}  // namespace
}  // namespace tarnwicket
