// The text helpers the platforms' sources share: replacing every occurrence of a piece of text, the
// host[:port] part of an address by which links are recognised, and counts with thousands separators.
#include <gtest/gtest.h>

#include <limits>

#include "util/text.h"

namespace tarnwicket::util {
namespace {

TEST(ReplaceAll, EveryOccurrenceLeftToRightNeverInsideAReplacement) {
    struct Case {
        const char* text;
        const char* from;
        const char* to;
        const char* expected;
    };
    const Case cases[] = {
        {"a\nb\n\nc", "\n", "<br>", "a<br>b<br><br>c"},
        {"/thumb150/x/thumb150/", "/thumb150/", "/large/", "/large/x/large/"},
        {"aaa", "a", "aa", "aaaaaa"},  // the replacement holds the pattern: no endless loop
        {"aaaa", "aa", "a", "aa"},      // a replacement and the text after it are not matched again
        {"nothing here", "\n", "<br>", "nothing here"},
        {"", "x", "y", ""},
        {"keep", "", "z", "keep"},  // an empty pattern changes nothing
        {"x-y-z", "-", "", "xyz"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(replace_all(c.text, c.from, c.to), c.expected);
    }
}

TEST(UrlAuthority, HostAndPortInLowerCaseWithoutCredentials) {
    struct Case {
        const char* url;
        const char* expected;
    };
    const Case cases[] = {
        {"https://www.Douyin.com/user/abc?x=1", "www.douyin.com"},
        {"http://127.0.0.1:8123/profile/3x", "127.0.0.1:8123"},
        {"https://v.example.com?share=1", "v.example.com"},
        {"https://v.example.com#top", "v.example.com"},
        {"https://user:pass@Host.example:9/p", "host.example:9"},
        {"https://a@b@c.example/p", "c.example"},
        {"https://host.example", "host.example"},
        {"www.douyin.com/user/abc", ""},  // no scheme
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(url_authority(c.url), c.expected);
    }
}

TEST(WithThousands, CommasBetweenGroupsOfThreeDigitsForEverySign) {
    struct Case {
        long long n;
        const char* expected;
    };
    const Case cases[] = {
        {0, "0"},           {999, "999"},          {1000, "1,000"},
        {123456, "123,456"}, {1234567, "1,234,567"}, {-1234, "-1,234"},
        {-999, "-999"},
        {std::numeric_limits<long long>::min(), "-9,223,372,036,854,775,808"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.n);
        EXPECT_EQ(with_thousands(c.n), c.expected);
    }
}

}  // namespace
}  // namespace tarnwicket::util
