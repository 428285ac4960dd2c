// The CCTV column source on rendered HTML given to it (the browser is exercised in the browser tests):
// the link rule, the date rule, the seen-once rule, the column name, the cap and its length queries,
// the extractor's length answer, and column pages that fail the fetch instead of passing for empty.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "fetchers/adapters.h"
#include "platforms/cctv/source.h"
#include "support/fake_extractor.h"
#include "support/log_capture.h"
#include "support/test_env.h"
#include "util/files.h"

namespace tarnwicket::platforms::cctv {
namespace {

std::string page(const std::string& title, const std::string& body) {
    return "<html><head><title>" + title + "</title></head><body>" + body + "</body></html>";
}

// A source over fixed HTML whose length queries are counted.
struct Fixture {
    // Returned for whatever address is rendered, so the column passed to run() does not change the
    // page.
    std::string html;
    // Addresses in the order they were asked for; run() does not clear them, so a second run would
    // append.
    std::vector<std::string> length_queries;
    std::vector<fetchers::Article> run(int cap, const std::string& column = "https://tv.cctv.com/zixun/whgc/index.shtml") {
        CCTVColumnGenerator source([this](const std::string&) { return html; },
                                   [this](const std::string& url) -> std::optional<long long> {
                                       length_queries.push_back(url);
                                       // The address is pushed before the size is read, so the
                                       // first query answers 101 and the second 102, which ties a
                                       // length to its place in the order.
                                       return 100 + static_cast<long long>(length_queries.size());
                                   });
        source.options().inputs["COLUMN_URLS"] = {column};
        source.options().caps["MAX_VIDEOS"] = cap;
        return source.fetch_articles();
    }
};

TEST(CctvLinks, OnlyPlainAbsoluteVideoLinksOnTheDomainInDocumentOrder) {
    // Three of the nine links pass. The others fail on a nested tag, single quotes, a relative
    // address, another domain, a query string and a path that is no video. Upper-case tag and
    // attribute names are accepted.
    const std::string html = page("文化广场", R"(
<a href="https://tv.cctv.com/2024/01/15/VIDEabc123.shtml">第一条 新闻</a>
<A class="x" HREF="http://news.cctv.com/2024/01/16/VIDEdef456.shtml"> 第二条 </A>
<a href="https://tv.cctv.com/2024/01/17/VIDEnest01.shtml"><img src="c.jpg">带图的</a>
<a href='https://tv.cctv.com/2024/01/18/VIDEsingle.shtml'>单引号</a>
<a href="/2024/01/19/VIDErelative.shtml">相对地址</a>
<a href="https://tv.example.com/2024/01/20/VIDEother1.shtml">别的网站</a>
<a href="https://tv.cctv.com/2024/01/21/VIDEpage01.shtml?spm=1">带查询</a>
<a href="https://tv.cctv.com/lm/whgc/index.shtml">栏目首页</a>
<a href="https://tv.cctv.com/2024/01/22/VIDEthird1.shtml">第三条</a>)");
    const auto links = video_links(html);
    ASSERT_EQ(links.size(), 3u);
    EXPECT_EQ(links[0].url, "https://tv.cctv.com/2024/01/15/VIDEabc123.shtml");
    EXPECT_EQ(links[0].text, "第一条 新闻");
    EXPECT_EQ(links[1].url, "http://news.cctv.com/2024/01/16/VIDEdef456.shtml");
    // Outer spaces are trimmed, while the space inside the first link's text is kept.
    EXPECT_EQ(links[1].text, "第二条");
    EXPECT_EQ(links[2].url, "https://tv.cctv.com/2024/01/22/VIDEthird1.shtml");
}

TEST(CctvArticles, SeenOnceShortFirstTextDateAndContent) {
    Fixture f;
    // Six links hold four addresses and give three articles. VIDEbbbb02 is marked as seen by its
    // too short first text, so the longer text that follows does not bring it back.
    f.html = page("新闻联播", R"(
<a href="https://tv.cctv.com/2024/01/15/VIDEaaaa01.shtml">早间 新闻</a>
<a href="https://tv.cctv.com/2024/01/15/VIDEaaaa01.shtml">早间 新闻（重复）</a>
<a href="https://tv.cctv.com/2024/01/16/VIDEbbbb02.shtml">短</a>
<a href="https://tv.cctv.com/2024/01/16/VIDEbbbb02.shtml">第二次出现的长标题</a>
<a href="https://tv.cctv.com/2024/02/30/VIDEcccc03.shtml">不存在的日子</a>
<a href="https://tv.cctv.com/video/VIDEdddd04.shtml">没有日期</a>)");
    // Taken before the run, so a time filled in during the fetch cannot be earlier.
    const auto before = std::chrono::system_clock::now();
    auto articles = f.run(10);
    ASSERT_EQ(articles.size(), 3u);
    EXPECT_EQ(articles[0].url, "https://tv.cctv.com/2024/01/15/VIDEaaaa01.shtml");
    // The column name goes in front of the title only; summary and content carry the bare link
    // text.
    EXPECT_EQ(articles[0].title, "[新闻联播] 早间 新闻");
    EXPECT_EQ(fetchers::iso_text(*articles[0].published_at), "2024-01-15T00:00:00+08:00");
    EXPECT_EQ(*articles[0].content, "<p>早间 新闻</p><p><a href=\"https://tv.cctv.com/2024/01/15/VIDEaaaa01.shtml\">"
                                    "在央视网播放 &rarr;</a></p>");
    EXPECT_EQ(articles[0].summary, "早间 新闻");
    EXPECT_EQ(articles[0].author, "新闻联播");
    EXPECT_EQ(articles[0].category, "央视");
    EXPECT_EQ(articles[0].duration_sec, 101);
    EXPECT_EQ(articles[0].is_video, true);
    // 30 February and a link without a day are published at the fetch time, in Shanghai.
    for (size_t i : {1u, 2u}) {
        SCOPED_TRACE(articles[i].url);
        ASSERT_TRUE(articles[i].published_at);
        EXPECT_EQ(articles[i].published_at->utc_offset, std::chrono::minutes(480));
        // The start is cut to microseconds to match the article's time; otherwise a finer clock
        // could make the same moment look later than the article.
        EXPECT_GE(articles[i].published_at->instant(), std::chrono::time_point_cast<std::chrono::microseconds>(before));
    }
    // The dropped VIDEbbbb02 costs no query.
    EXPECT_EQ(f.length_queries.size(), 3u);
}

TEST(CctvArticles, LimitThreeOfTenAsksThreeLengths) {
    Fixture f;
    std::string body;
    for (int i = 0; i < 10; ++i)
        body += "<a href=\"https://tv.cctv.com/2024/01/1" + std::to_string(i) + "/VIDEitem0" + std::to_string(i) +
                ".shtml\">第 " + std::to_string(i) + " 条</a>\n";
    f.html = page("栏目", body);
    auto articles = f.run(3);
    ASSERT_EQ(articles.size(), 3u);
    EXPECT_EQ(articles[2].url, "https://tv.cctv.com/2024/01/12/VIDEitem02.shtml");
    // Comparing the whole list checks the order as well as the number: the cap is applied before
    // lengths are asked, so links four to ten cause no calls.
    EXPECT_EQ(f.length_queries,
              (std::vector<std::string>{"https://tv.cctv.com/2024/01/10/VIDEitem00.shtml",
                                        "https://tv.cctv.com/2024/01/11/VIDEitem01.shtml",
                                        "https://tv.cctv.com/2024/01/12/VIDEitem02.shtml"}));
}

TEST(CctvColumnName, TitleUnlessItHoldsABarOrATag) {
    struct Case {
        std::string html;
        std::string name;
    };
    // Upper-case tags are read and the name is trimmed. A blank or missing title falls back to the
    // same name as one with a bar or a tag.
    for (const auto& c : std::vector<Case>{{"<TITLE>  文化广场 </TITLE>", "文化广场"},
                                          {"<title>文化广场|央视网</title>", "央视栏目"},
                                          {"<title>a<b>c</title>", "央视栏目"},
                                          {"<title>  </title>", "央视栏目"},
                                          {"<body>no title</body>", "央视栏目"}}) {
        SCOPED_TRACE(c.html);
        EXPECT_EQ(column_name(c.html), c.name);
    }
}

TEST(CctvLength, TheExtractorPrintsTheDurationOrNA) {
    struct Case {
        std::string printed;
        std::optional<long long> length;
    };
    // Fractions are cut, not rounded, so 65.9 gives 65, and a final newline is allowed. "12abc"
    // gives nothing because leading digits alone are not enough.
    for (const auto& c : std::vector<Case>{{"3725", 3725}, {"65.9\n", 65}, {"NA", std::nullopt}, {"", std::nullopt},
                                          {"soon", std::nullopt}, {"12abc", std::nullopt}}) {
        SCOPED_TRACE(c.printed);
        EXPECT_EQ(parse_length(c.printed), c.length);
    }

    testing::FakeExtractor extractor;
    testing::EnvGuard env({{"PATH", extractor.path_variable()}});
    const std::string known = "https://tv.cctv.com/2024/01/15/VIDEknown1.shtml";
    const std::string none = "https://tv.cctv.com/2024/01/15/VIDEnone01.shtml";
    const std::string broken = "https://tv.cctv.com/2024/01/15/VIDEbroken.shtml";
    extractor.answer(known, "754.3\n");
    extractor.answer(none, "NA\n");
    extractor.answer(broken, "", 1, "ERROR: [CCTV] VIDEbroken: Unable to download webpage: HTTP Error 403\n");
    EXPECT_EQ(query_video_length(known), 754);
    EXPECT_EQ(query_video_length(none), std::nullopt);
    // A failed call looks the same to the caller as a video whose length is not known.
    EXPECT_EQ(query_video_length(broken), std::nullopt);
    // The first recorded call is the one for the known address. The "--" ends the options, so the
    // address after it cannot be taken for one.
    EXPECT_EQ(extractor.calls().front(), (std::vector<std::string>{"--skip-download", "--no-warnings", "--print",
                                                                   "duration", "--proxy", "", "--", known}));

    util::TempDir empty(std::filesystem::temp_directory_path(), "tw-no-ytdlp-");
    // PATH now holds just an empty directory, so the program cannot be started and the address
    // that gave 754 gives no length. This stays in force to the end of the test, so it has to come
    // last.
    testing::EnvGuard missing({{"PATH", empty.path().string()}});
    EXPECT_EQ(query_video_length(known), std::nullopt);
}

// Without a length the item is a video of unknown length (the placeholder), as the conversion makes it.
TEST(CctvArticles, WithoutALengthTheItemGetsThePlaceholder) {
    // Built directly because Fixture always answers with a length.
    CCTVColumnGenerator source(
        [](const std::string&) {
            return page("栏目", "<a href=\"https://tv.cctv.com/2024/01/15/VIDEnolen01.shtml\">没有时长</a>");
        },
        [](const std::string&) { return std::nullopt; });
    source.options().inputs["COLUMN_URLS"] = {"https://tv.cctv.com/zixun/x/index.shtml"};
    auto articles = source.fetch_articles();
    ASSERT_EQ(articles.size(), 1u);
    EXPECT_FALSE(articles[0].duration_sec);
    // The article keeps its length empty; the conversion to an item is what puts in the 1.
    auto item = fetchers::article_to_item(articles[0], [](const std::string& u) { return u; });
    EXPECT_EQ(item.duration_sec, 1);
    EXPECT_EQ(item.cover_url, "");
}

TEST(CctvArticles, AnUnrenderablePageOrOneWithoutVideoLinksFailsTheFetch) {
    struct Case {
        std::string name;
        std::function<std::string(const std::string&)> render;
        std::string error;
    };
    const std::string column = "https://tv.cctv.com/zixun/whgc/index.shtml";
    // The first page cannot be rendered, and the thrown text ends up after the address. The second
    // renders well but has no video links, so its title is named in the error. The first lambda
    // spells out its return type because a body that only throws would be deduced as void.
    const std::vector<Case> cases = {
        {"render fails", [](const std::string&) -> std::string { throw std::runtime_error("HTTP 403"); },
         "CCTV browser fetch failed for " + column + ": HTTP 403"},
        {"verification page",
         [](const std::string&) { return page("安全验证", "<div>请拖动滑块完成验证</div>"); },
         "CCTV 安全验证: no video links on the column page " + column},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture for each case, opened before the fetch, so one case's log line cannot
        // satisfy the next.
        testing::LogCapture log;
        CCTVColumnGenerator source(c.render, [](const std::string&) { return std::nullopt; });
        source.options().inputs["COLUMN_URLS"] = {column};
        try {
            source.fetch_articles();
            ADD_FAILURE() << "no error";
        } catch (const fetchers::SourceFailed& e) {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
        // The same text is both thrown and logged as an error.
        EXPECT_TRUE(log.contains("ERROR " + c.error));
    }
}

}  // namespace
}  // namespace tarnwicket::platforms::cctv
