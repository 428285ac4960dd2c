// Text escaped into markup: each apostrophe form, multi-byte text left whole, and a value that a
// parser reads back out of an attribute and out of element text exactly as it went in.
#include <gtest/gtest.h>

#include "util/escape.h"
#include "util/html.h"

namespace tarnwicket::util {
namespace {

TEST(Escape, WritesEachSpecialCharacterAsAnEntity) {
    struct Case {
        const char* in;
        Apostrophe apostrophe;
        const char* out;
    };
    const Case cases[] = {
        {"", Apostrophe::hex, ""},
        {"plain 文本 ✓", Apostrophe::hex, "plain 文本 ✓"},
        {"a&b<c>d\"e'f", Apostrophe::hex, "a&amp;b&lt;c&gt;d&quot;e&#x27;f"},
        {"a&b<c>d\"e'f", Apostrophe::decimal, "a&amp;b&lt;c&gt;d&quot;e&#39;f"},
        {"a&b<c>d\"e'f", Apostrophe::kept, "a&amp;b&lt;c&gt;d&quot;e'f"},
        // An entity already in the text is text too: its ampersand is escaped again.
        {"&amp;", Apostrophe::hex, "&amp;amp;"},
        {"\n\t", Apostrophe::hex, "\n\t"},
    };
    for (const auto& c : cases) EXPECT_EQ(escape_html(c.in, c.apostrophe), c.out) << c.in;
}

TEST(Escape, AppendsAfterWhatIsThere) {
    std::string out = "<p>";
    append_escaped_html(out, "x<y", Apostrophe::decimal);
    EXPECT_EQ(out, "<p>x&lt;y");
}

TEST(Escape, ParserReadsTheOriginalTextBack) {
    const std::string text = "Tom's \"best\" <b>clip</b> & more 视频";
    for (Apostrophe a : {Apostrophe::hex, Apostrophe::decimal, Apostrophe::kept}) {
        const std::string page = "<div title=\"" + escape_html(text, a) + "\">" + escape_html(text, a) + "</div>";
        auto doc = html::Document::parse(page);
        auto div = doc.select_first("div");
        ASSERT_TRUE(div);
        EXPECT_EQ(div.attribute("title"), text);
        EXPECT_EQ(div.text(), text);
        EXPECT_TRUE(div.select("b").empty()) << "escaped text must not become an element";
    }
}

}  // namespace
}  // namespace tarnwicket::util
