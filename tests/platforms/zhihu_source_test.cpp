// The Zhihu user source's reading of an activity page (the browser is exercised in the browser tests):
// skipped cards, links and item ids, times, excerpt limits, image attributes, the content lines; the
// hot list and the user search on their pages; and the mock without the flag.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "fetchers/adapters.h"
#include "fetchers/article.h"
#include "platforms/registry.h"
#include "platforms/zhihu/source.h"
#include "support/log_capture.h"
#include "support/test_env.h"
#include "support/zhihu_fixture.h"

namespace tarnwicket::platforms::zhihu {
namespace {

using std::chrono::hours;

// The parsers only build links from this origin. Its plain http scheme matters, since links
// without a scheme take it over while images do not.
constexpr const char* WEB = "http://127.0.0.1:9";

// The parsers take HTML text and a fetch time, so these tests need neither browser nor server and
// can expect exact values even for relative times.
class ZhihuPage : public ::testing::Test {
protected:
    ZhihuPage() { env_.set("TARNWICKET_HOST_MAP", nlohmann::json{{"zhihu.web", WEB}}.dump()); }
    testing::EnvGuard env_;
    // A fixed fetch time: 2024-03-10 12:00 UTC (20:00 in Shanghai).
    const std::chrono::system_clock::time_point now_ = std::chrono::sys_days(std::chrono::year(2024) / 3 / 10) + hours(12);
};

TEST_F(ZhihuPage, ActivitiesInPageOrderWithLinksIdsAndTimes) {
    // Six cards give four articles: the second has no link and the last no title, and either is
    // enough to drop a card. The remaining four each use a different link form and a different way
    // of writing the time.
    const std::string html = testing::zhihu_activity_page(
        "环路用户",
        {{"赞同了回答", "/question/1/answer/2", "第一条", "回答的摘要", "", "<span data-tooltip=\"发布于 2024-01-15 10:30\">编辑于 2024-01-16</span>"},
         {"发表了文章", "", "没有链接的卡片", "摘要", "", ""},
         {"发表了文章", "//zhuanlan.zhihu.com/p/123", "专栏文章", "", "", "<span title=\"2024-02-01\">2 月 1 日</span>"},
         {"", "https://www.zhihu.com/zvideo/456", "视频", "", "", "<a>3 小时前</a>"},
         {"", "/question/9", "一个问题", "", "", "<span>很久以前</span>", true},
         {"", "/pin/77", "", "", "", ""}});  // an empty title gives nothing
    testing::LogCapture log;
    auto page = parse_activity_page(html, "loop-user", now_);
    EXPECT_EQ(page.user_name, "环路用户");
    // This counts the cards on the page before any is skipped, so it differs from the number of
    // articles.
    EXPECT_EQ(page.listed, 6u);
    EXPECT_TRUE(log.contains("INFO Found 6 activities for 环路用户"));
    ASSERT_EQ(page.articles.size(), 4u);

    const auto& a = page.articles;
    EXPECT_EQ(a[0].url, std::string(WEB) + "/question/1/answer/2");
    EXPECT_EQ(zhihu_item_id(a[0].url), "2");
    EXPECT_EQ(a[0].title, "[环路用户] 第一条");
    // The tooltip wins over the visible text, which names the later edit on 16 January.
    EXPECT_EQ(fetchers::iso_text(*a[0].published_at), "2024-01-15T10:30:00+08:00");

    EXPECT_EQ(a[1].url, "http://zhuanlan.zhihu.com/p/123");  // the host's scheme, here the fixture's
    EXPECT_EQ(zhihu_item_id(a[1].url), "123");
    // A date without a time means midnight in Shanghai. It comes from the title attribute; the
    // visible text has no year.
    EXPECT_EQ(fetchers::iso_text(*a[1].published_at), "2024-02-01T00:00:00+08:00");

    EXPECT_EQ(zhihu_item_id(a[2].url), "456");
    // "3 小时前" is three hours before the fetch: 12:00 UTC gives 09:00 UTC. The cast brings the
    // clock's value to the microseconds that the instant is compared in.
    EXPECT_EQ(a[2].published_at->instant(), std::chrono::time_point_cast<std::chrono::microseconds>(now_ - hours(3)));

    EXPECT_EQ(a[3].url, std::string(WEB) + "/question/9");
    EXPECT_EQ(zhihu_item_id(a[3].url), a[3].url);  // neither answer, article nor video: its own id
    EXPECT_EQ(*a[3].published_at, fetchers::DateTime::shanghai(now_));  // unreadable time: the fetch time
}

TEST_F(ZhihuPage, ExcerptLimitsImageRuleAndContentLines) {
    // Longer than both limits, so one excerpt shows the cut at 500 characters in the content and
    // at 200 in the summary.
    const std::string long_excerpt(600, 'x');
    // The first card offers three image attributes: src holds an inline data: placeholder and
    // data-original only blanks, so data-src is the one to use. The second card has just a plain
    // src, which is taken as it is.
    const std::string html = testing::zhihu_activity_page(
        "U", {{"赞同了回答", "/question/1/answer/2", "长摘要", long_excerpt,
               R"(src="data:image/svg+xml;utf8,&lt;svg/&gt;" data-original="  " data-src="//pic1.zhimg.com/v2-a.jpg")", ""},
              {"", "/p/5", "没有摘要", "", R"(src="https://pic2.zhimg.com/b.jpg")", ""}});
    auto page = parse_activity_page(html, "u", now_);
    ASSERT_EQ(page.articles.size(), 2u);
    const auto& first = page.articles[0];
    // The full order of the content lines: who did what, excerpt, image, link. The image address
    // began with "//" and gets https, although the fixture's own origin is http.
    EXPECT_EQ(*first.content, "<p><em>U 赞同了回答</em></p>\n<p>" + std::string(500, 'x') +
                                  "</p>\n<p><img src=\"https://pic1.zhimg.com/v2-a.jpg\" alt=\"长摘要\"></p>\n"
                                  "<p><a href=\"" + std::string(WEB) + "/question/1/answer/2\">Read more</a></p>");
    EXPECT_EQ(first.summary, std::string(200, 'x'));
    EXPECT_EQ(first.images, std::vector<std::string>{"https://pic1.zhimg.com/v2-a.jpg"});
    EXPECT_EQ(first.author, "U");

    const auto& second = page.articles[1];
    // Lines without data are left out rather than written empty, so this card keeps only its image
    // and its link.
    EXPECT_EQ(*second.content, "<p><img src=\"https://pic2.zhimg.com/b.jpg\" alt=\"没有摘要\"></p>\n<p><a href=\"" +
                                   std::string(WEB) + "/p/5\">Read more</a></p>");
    EXPECT_EQ(second.summary, "");  // neither excerpt nor activity type

    // As an item: the cover is the activity's image and the title loses its user prefix.
    auto item = fetchers::article_to_item(first, zhihu_item_id);
    EXPECT_EQ(item.cover_url, "https://pic1.zhimg.com/v2-a.jpg");
    EXPECT_EQ(item.title, "长摘要");
    // The id comes from the function passed to article_to_item, which takes the 2 from
    // /question/1/answer/2.
    EXPECT_EQ(item.platform_item_id, "2");
    EXPECT_EQ(item.duration_sec, std::nullopt);
}

TEST_F(ZhihuPage, WithoutAProfileHeaderTheUserIdNamesTheUser) {
    // Written by hand to leave out the profile header. The user id then stands in for the name,
    // also in the title's prefix.
    auto page = parse_activity_page("<div class=\"List-item\"><div class=\"ContentItem\"><h2><a href=\"/p/1\">t</a></h2>"
                                    "</div></div>",
                                    "loop-user", now_);
    EXPECT_EQ(page.user_name, "loop-user");
    // The flag lets a caller tell this fallback from a name that was read from the page.
    EXPECT_FALSE(page.has_profile_header);
    ASSERT_EQ(page.articles.size(), 1u);
    EXPECT_EQ(page.articles[0].title, "[loop-user] t");
}

TEST_F(ZhihuPage, HotListAndPeopleSearch) {
    const std::string hot =
        "<section class=\"HotItem\"><div class=\"HotItem-index\"><div class=\"HotItem-rank\">1</div></div>"
        "<div class=\"HotItem-content\"><a href=\"/question/100\" title=\"t\"><h2 class=\"HotItem-title\">热门问题</h2>"
        "<p class=\"HotItem-excerpt\">热门摘要</p></a><div class=\"HotItem-metrics\">1234 万热度</div></div>"
        "<a class=\"HotItem-img\"><img src=\"//pic3.zhimg.com/h.jpg\"></a></section>"
        "<section class=\"HotItem\"><div class=\"HotItem-content\">no link</div></section>";
    auto items = parse_hot_page(hot, now_);
    // The second section has no link and gives no item.
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].title, "#1 热门问题热门摘要");  // the link's text, title and excerpt together
    EXPECT_EQ(items[0].url, std::string(WEB) + "/question/100");
    EXPECT_EQ(items[0].author, "Zhihu Hot List");
    EXPECT_EQ(items[0].images, std::vector<std::string>{"https://pic3.zhimg.com/h.jpg"});
    // Only the part with rank and heat is checked, so the other content lines can change without
    // breaking this test.
    EXPECT_NE(items[0].content->find("<p><strong>Rank: 1</strong></p>\n<p><em>1234 万热度</em></p>"), std::string::npos);

    // Four list items with a limit of 3: alice, the linkless one and bob are looked at, carol is
    // not, which leaves two users.
    const std::string people =
        "<div class=\"List-item\"><a class=\"UserLink-link\" href=\"//www.zhihu.com/people/alice?x=1\">"
        "<span class=\"UserLink-name\">爱丽丝</span></a><div class=\"PeopleItem-headline\">写代码</div>"
        "<span class=\"PeopleItem-followersCount\">1,024 关注者</span></div>"
        "<div class=\"List-item\">no link</div>"
        "<div class=\"List-item\"><a class=\"UserLink-link\" href=\"/people/bob\"></a></div>"
        "<div class=\"List-item\"><a class=\"UserLink-link\" href=\"/people/carol\"></a></div>";
    auto users = parse_people_search(people, 3);
    ASSERT_EQ(users.size(), 2u);  // the limit counts list items, the linkless one included
    // The id is the path part after /people/, without the query: "/people/alice?x=1" gives
    // "alice". The address below is built anew on the configured host from that id.
    EXPECT_EQ(users[0].id, "alice");
    EXPECT_EQ(users[0].name, "爱丽丝");
    EXPECT_EQ(users[0].headline, "写代码");
    EXPECT_EQ(users[0].followers, "1,024 关注者");
    EXPECT_EQ(users[0].url, std::string(WEB) + "/people/alice");
    // The link holds no name element, so the id serves as the name.
    EXPECT_EQ(users[1].name, "bob");
}

TEST(ZhihuFetcherMock, WithoutTheFlagTheMockAnswersAndNoBrowserIsAsked) {
    testing::EnvGuard env;
    env.unset("ZHIHU_USE_REAL");
    // With this directory a real fetch could not succeed, so getting three items shows that the
    // mock answered.
    env.set("ZHIHU_PROFILE_DIR", "/nonexistent/zhihu-profile");
    testing::LogCapture log;
    auto items = platforms::get_fetcher("zhihu")->fetch_recent("loop-user", 3);
    EXPECT_EQ(items.size(), 3u);
    EXPECT_TRUE(log.contains("INFO zhihu: mock fetcher for uid=loop-user"));
}

TEST(ZhihuFetcherReal, WithoutAProfileTheFetchFailsNamingTheLoginCommand) {
    testing::ScratchRoots roots;
    roots.guard().set("ZHIHU_USE_REAL", "1");
    // A path inside the test's own scratch directory that nothing creates, so the profile is
    // missing wherever the test runs.
    roots.guard().set("ZHIHU_PROFILE_DIR", (roots.dir() / "no-such-profile").string());
    try {
        platforms::get_fetcher("zhihu")->fetch_recent("loop-user", 3);
        ADD_FAILURE() << "no error";
    } catch (const fetchers::SourceNotReady& e) {
        const std::string text = e.what();
        // rfind from position 0 can match only at the start, so this is a prefix test. The reason
        // between prefix and login command is left open.
        EXPECT_EQ(text.rfind("zhihu not ready: ", 0), 0u) << text;
        EXPECT_NE(text.find(". Run: tarnwicket-login-zhihu --login"), std::string::npos) << text;
    }
}

}  // namespace
}  // namespace tarnwicket::platforms::zhihu
