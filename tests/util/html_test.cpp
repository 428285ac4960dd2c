// The HTML interface over a page shaped like the ones the sources read: selections in document order
// (also for a selector list), text of nested elements, attributes with entities, descendant-only
// selection and bad selectors.
#include <gtest/gtest.h>

#include "util/html.h"

namespace tarnwicket::util::html {
namespace {

const char* const PAGE = R"(<!doctype html><html><head><title> 列表 </title></head><body>
<div class="List-item" id="one"><span class="meta">赞同了回答</span>
  <h2><a href="/question/1/answer/2?a=1&amp;b=2">第一 <em>条</em></a></h2></div>
<div class="List-item" id="two"><a title="t" href="/p/3">第二条</a><span data-tooltip="发布于 2024-01-15 10:30">x</span></div>
<p>外面<img src="//pic/a.jpg"></p>
</body></html>)";

TEST(Html, SelectsInDocumentOrderAndReadsTextAndAttributes) {
    auto doc = Document::parse(PAGE);
    auto items = doc.select(".List-item");
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].attribute("id"), "one");
    EXPECT_EQ(items[1].attribute("id"), "two");

    auto link = items[0].select_first("h2 a");
    ASSERT_TRUE(link);
    EXPECT_EQ(link.tag(), "a");
    EXPECT_EQ(link.stripped_text(), "第一 条");
    EXPECT_EQ(link.attribute("href"), "/question/1/answer/2?a=1&b=2");
    EXPECT_EQ(link.attribute("title"), std::nullopt);
    EXPECT_EQ(doc.select_first("title").stripped_text(), "列表");

    // A selector list answers in page order, not in the list's order: the span comes after the link.
    auto first = items[1].select_first("[data-tooltip], [title], span, a");
    ASSERT_TRUE(first);
    EXPECT_EQ(first.tag(), "a");
    auto spans = items[1].select("span, a");
    ASSERT_EQ(spans.size(), 2u);
    EXPECT_EQ(spans[1].attribute("data-tooltip"), "发布于 2024-01-15 10:30");
}

TEST(Html, SelectsOnlyBelowTheElementAndRejectsBadSelectors) {
    auto doc = Document::parse(PAGE);
    auto two = doc.select("#two");
    ASSERT_EQ(two.size(), 1u);
    EXPECT_TRUE(two[0].select("img").empty());
    EXPECT_TRUE(two[0].select(".List-item").empty());  // not the element itself
    EXPECT_FALSE(two[0].select_first("h2 a"));
    EXPECT_EQ(doc.select("img").size(), 1u);
    EXPECT_NE(two[0].outer_html().find("第二条"), std::string::npos);
    EXPECT_THROW(doc.select("a,,b"), std::invalid_argument);
    EXPECT_THROW(doc.select(""), std::invalid_argument);
}

TEST(Html, BrokenMarkupStillParses) {
    auto doc = Document::parse("<div class=a><p>one<p>two</div><div class=a>three");
    auto divs = doc.select("div.a");
    ASSERT_EQ(divs.size(), 2u);
    EXPECT_EQ(divs[0].select("p").size(), 2u);
    EXPECT_EQ(divs[1].text(), "three");
    EXPECT_TRUE(Document::parse("").select("div").empty());
}

}  // namespace
}  // namespace tarnwicket::util::html
