/*
 * Checks how an address becomes a platform and an account id, with and without network requests.
 * Two tables of addresses drive the parsing rules and the platform hints, one test per row. The
 * remaining tests start local page servers and name their origins as platform hosts through
 * TARNWICKET_HOST_MAP, so the map is set after the servers exist and before the call under test.
 * The servers' request records then show whether resolving touched the network, and how often.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platforms/url_recognition.h"
#include "support/page_server.h"
#include "support/test_env.h"

namespace tarnwicket {
namespace {

using platforms::ParsedPlatformUrl;

// An empty platform marks a row that must not be recognised; its account_id is then not looked at.
struct RuleCase {
    const char* address;
    const char* platform;  // empty: nothing recognised
    const char* account_id;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// RuleCase. It makes a failing row show its address.
void PrintTo(const RuleCase& c, std::ostream* os) { *os << '"' << c.address << '"'; }

class HomePageRules : public ::testing::TestWithParam<RuleCase> {};

TEST_P(HomePageRules, RecognisesTheAccount) {
    const auto& c = GetParam();
    auto got = platforms::parse_platform_url(c.address);
    // Wrapped in std::string so that the text is tested; comparing the pointer with a literal
    // would not do that.
    if (std::string(c.platform).empty()) {
        // The message reads through got, which is fine here because GoogleTest evaluates the
        // streamed part on failure alone, and failure means got holds a value.
        EXPECT_FALSE(got.has_value()) << c.address << " -> " << got->platform << "/" << got->account_id;
    } else {
        // ASSERT leaves the test at once, so the dereference below never meets an empty optional.
        ASSERT_TRUE(got.has_value()) << c.address;
        // The extra parentheses keep the preprocessor from splitting the braced initialiser at its
        // comma into two macro arguments.
        EXPECT_EQ(*got, (ParsedPlatformUrl{c.platform, c.account_id})) << c.address;
        // And the way back: the account's home page, read again, names the same account.
        const std::string page = platforms::account_page_url(c.platform, c.account_id);
        EXPECT_EQ(platforms::parse_platform_url(page), (ParsedPlatformUrl{c.platform, c.account_id})) << page;
    }
}

// Rows are numbered from 0 in the test names, so a row inserted in the middle renumbers those
// after it.
INSTANTIATE_TEST_SUITE_P(
    Table, HomePageRules,
    ::testing::Values(
        // 1, 2: Bilibili space host, and /space/ on the web domain; a trailing query is not part of the id.
        RuleCase{"https://space.bilibili.com/12345?spm_id_from=333.1007", "bilibili", "12345"},
        RuleCase{"https://space.bilibili.com/12345/video", "bilibili", "12345"},
        RuleCase{"https://www.bilibili.com/space/678", "bilibili", "678"},
        RuleCase{"https://m.bilibili.com/space/678?x=1", "bilibili", "678"},
        RuleCase{"https://space.bilibili.com/abc", "", ""},
        // 3 to 8
        RuleCase{"https://www.xiaohongshu.com/user/profile/5f1aBC9e?xsec_token=AB", "xiaohongshu", "5f1aBC9e"},
        RuleCase{"https://www.douyin.com/user/MS4wLjABAAAA_x-Yz?from_tab_name=main", "douyin", "MS4wLjABAAAA_x-Yz"},
        RuleCase{"https://www.kuaishou.com/profile/3x_ab-C", "kuaishou", "3x_ab-C"},
        RuleCase{"https://weibo.com/u/1234567890?tabtype=feed", "weibo", "1234567890"},
        RuleCase{"https://www.zhihu.com/people/some-one_2/posts", "zhihu", "some-one_2"},
        RuleCase{"https://www.xiaoyuzhoufm.com/podcast/6013f9f58e2f7ee375cf4216?s=1", "xiaoyuzhou",
                 "6013f9f58e2f7ee375cf4216"},
        // 9, 10: a handle without @ and without /videos; a channel id keeps its UC.
        RuleCase{"https://www.youtube.com/@Some.Handle_1/videos", "youtube", "Some.Handle_1"},
        RuleCase{"https://m.youtube.com/@abc", "youtube", "abc"},
        RuleCase{"https://www.youtube.com/channel/UCabc-_D9/featured", "youtube", "UCabc-_D9"},
        RuleCase{"https://www.youtube.com/channel/XYZ", "", ""},
        RuleCase{"https://www.youtube.com/channel/UC", "", ""},
        // 11, 12: the CCTV column without its index page.
        RuleCase{"https://www.tiktok.com/@user.name?lang=en", "tiktok", "user.name"},
        RuleCase{"https://tv.cctv.com/zixun/xwlb/index.shtml", "cctv", "xwlb"},
        RuleCase{"https://tv.cctv.com/zixun/news_1-a/", "cctv", "news_1-a"},
        // Host names in any case; the id as written.
        RuleCase{"HTTPS://SPACE.BILIBILI.COM/99", "bilibili", "99"},
        RuleCase{"https://WWW.YouTube.COM/@MixedCase", "youtube", "MixedCase"},
        RuleCase{"https://WWW.DOUYIN.COM/USER/AbCdE", "douyin", "AbCdE"},
        // Surrounding blanks are removed; blank text is nothing.
        RuleCase{"   https://weibo.com/u/5  \n", "weibo", "5"},
        RuleCase{"", "", ""},
        RuleCase{"   \t ", "", ""},
        // Pages that are not home pages, and other sites.
        RuleCase{"https://www.douyin.com/video/7300000000000000000", "", ""},
        RuleCase{"https://b23.tv/BV1xx411c7mD", "", ""},
        RuleCase{"https://weibo.com/somebody", "", ""},
        RuleCase{"https://example.org/user/profile/abc", "", ""},
        RuleCase{"not an address at all", "", ""}));

// An empty hint means that the address points to no platform. Unlike a RuleCase, a row carries no
// account id, because a hint names the platform alone.
struct HintCase {
    const char* address;
    const char* hint;
};

void PrintTo(const HintCase& c, std::ostream* os) { *os << '"' << c.address << '"'; }

class PlatformHints : public ::testing::TestWithParam<HintCase> {};

TEST_P(PlatformHints, GivesTheFirstMatchingHint) {
    EXPECT_EQ(platforms::platform_hint(GetParam().address), GetParam().hint) << GetParam().address;
}

INSTANTIATE_TEST_SUITE_P(Table, PlatformHints,
                         ::testing::Values(HintCase{"https://v.douyin.com/iRNBho6/", "douyin"},
                                           HintCase{"https://www.douyin.com/video/7300000000000000000", "douyin"},
                                           HintCase{"https://www.douyin.com/jingxuan?modal_id=73", "douyin"},
                                           HintCase{"http://xhslink.com/a/AbC12", "xiaohongshu"},
                                           HintCase{"https://www.xiaohongshu.com/explore/65a1b2", "xiaohongshu"},
                                           HintCase{"https://www.xiaohongshu.com/discovery/item/65a1", "xiaohongshu"},
                                           HintCase{"https://www.kuaishou.com/short-video/3xabc", "kuaishou"},
                                           HintCase{"https://www.kuaishou.com/video/3xabc", "kuaishou"},
                                           HintCase{"https://v.kuaishou.com/abc", "kuaishou"},
                                           HintCase{"https://b23.tv/BV1xx411c7mD", "bilibili"},
                                           HintCase{"HTTPS://WWW.BILIBILI.COM/VIDEO/BV1xx", "bilibili"},
                                           HintCase{"https://weibo.com/somename", "weibo"},
                                           HintCase{"https://weibo.com/u/notdigits", ""},
                                           HintCase{"https://vm.tiktok.com/ZMabc/", "tiktok"},
                                           HintCase{"https://www.tiktok.com/t/ZTabc/", "tiktok"},
                                           HintCase{"https://v.douyin.com/x?next=https://b23.tv/y", "douyin"},
                                           HintCase{"https://www.bilibili.com/", ""},
                                           HintCase{"https://example.org/video/1", ""},
                                           HintCase{"", ""}));

// Address resolution against local servers standing in for the platform hosts.
class Resolve : public ::testing::Test {
protected:
    // Takes an object from role name, such as "bilibili.short", to origin. Each call replaces the
    // whole map, so a test passes all its roles together.
    void map_hosts(const nlohmann::json& roles) { env_.set("TARNWICKET_HOST_MAP", roles.dump()); }
    static std::string origin(const testing::PageServer& s) { return "http://127.0.0.1:" + std::to_string(s.port()); }

    // GoogleTest builds a new fixture for each test, so each one starts with its own guard.
    testing::EnvGuard env_;
};

// Traces the full path: blanks trimmed, a HEAD request to the short link, the 302 followed to
// /12345, and the rule applied to the final address, which drops the query and leaves 12345.
TEST_F(Resolve, ShortLinkIsFollowedWithAHeadRequestToTheHomePage) {
    testing::PageServer shortener, space;
    shortener.handle("/BV1abc", [&](const httplib::Request&, httplib::Response& res) {
        res.status = 302;
        res.set_header("Location", space.url("/12345?spm_id_from=share"));
    });
    space.page("/12345", "<html></html>");
    map_hosts({{"bilibili.short", origin(shortener)}, {"bilibili.space", origin(space)}});

    auto r = platforms::resolve("  " + shortener.url("/BV1abc") + "  ");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->platform, "bilibili");
    EXPECT_EQ(r->account_id, "12345");
    EXPECT_EQ(r->name, "");

    auto seen = shortener.requests_to("/BV1abc");
    // Has to be an ASSERT, since seen[0] is read next.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "HEAD");
    auto ua = seen[0].headers.find("User-Agent");
    ASSERT_NE(ua, seen[0].headers.end());
    EXPECT_EQ(ua->second, "Mozilla/5.0");
    // The target is requested too: the redirect is followed to its end, not merely read from the
    // Location header.
    EXPECT_EQ(space.requests_to("/12345").size(), 1u);
}

// /somename has no /u/ part, so the rules find no account, yet the weibo hint allows following it.
// The id comes from the final address.
TEST_F(Resolve, WeiboAddressWithoutUserPathIsFollowedAndTheRuleDecides) {
    testing::PageServer weibo;
    weibo.handle("/somename", [&](const httplib::Request&, httplib::Response& res) {
        res.status = 301;
        // A relative Location, which has to be completed with the mapped origin before the weibo
        // rule can match it.
        res.set_header("Location", "/u/4455667788");
    });
    weibo.page("/u/4455667788", "ok");
    map_hosts({{"weibo.web", origin(weibo)}});

    auto r = platforms::resolve(weibo.url("/somename"));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->platform, "weibo");
    EXPECT_EQ(r->account_id, "4455667788");
}

// The rule matches the given address directly, so no page is set up for /777 and the server must
// see no request.
TEST_F(Resolve, HomePageAddressNeedsNoRequest) {
    testing::PageServer space;
    map_hosts({{"bilibili.space", origin(space)}});
    auto r = platforms::resolve(space.url("/777?from=search"));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->platform, "bilibili");
    EXPECT_EQ(r->account_id, "777");
    EXPECT_TRUE(space.requests().empty());
}

TEST_F(Resolve, UnknownSiteGivesNothingWithoutAnyRequest) {
    testing::PageServer elsewhere;  // a site that stands for no platform role
    // An empty map gives this server no role. The path of the first address looks like a
    // Xiaohongshu profile, so the refusal rests on the host.
    map_hosts(nlohmann::json::object());
    EXPECT_FALSE(platforms::resolve(elsewhere.url("/user/profile/abc")).has_value());
    EXPECT_FALSE(platforms::resolve(elsewhere.url("/")).has_value());
    EXPECT_TRUE(elsewhere.requests().empty());
}

// Despite its path, /loop redirects just once. The landing address is on a known host but names no
// account, so the result is empty.
TEST_F(Resolve, FollowedAddressThatEndsNowhereKnownGivesNothing) {
    testing::PageServer shortener;
    shortener.handle("/loop", [&](const httplib::Request&, httplib::Response& res) {
        res.status = 302;
        res.set_header("Location", "/landing");
    });
    shortener.page("/landing", "no creator here");
    map_hosts({{"bilibili.short", origin(shortener)}});
    EXPECT_FALSE(platforms::resolve(shortener.url("/loop")).has_value());
    EXPECT_EQ(shortener.requests_to("/landing").size(), 1u);
}

// A failed connection must come back as an empty optional; an exception would fail the test.
TEST_F(Resolve, UnreachableShortLinkHostGivesNothing) {
    int dead = testing::free_port();
    map_hosts({{"tiktok.short", "http://127.0.0.1:" + std::to_string(dead)}});
    EXPECT_FALSE(platforms::resolve("http://127.0.0.1:" + std::to_string(dead) + "/ZMabc/").has_value());
}

// A hint alone does not lead to a request: the address is known as douyin, yet resolve returns
// nothing and the shortener sees no traffic.
TEST_F(Resolve, DouyinShareLinkIsNotFollowedWithoutTheBrowserPath) {
    testing::PageServer shortener;
    shortener.handle("/iRNBho6/", [&](const httplib::Request&, httplib::Response& res) {
        res.status = 302;
        res.set_header("Location", "https://www.douyin.com/user/MS4wLjABAAAAx");
    });
    map_hosts({{"douyin.short", origin(shortener)}});
    EXPECT_EQ(platforms::platform_hint(shortener.url("/iRNBho6/")), "douyin");
    EXPECT_FALSE(platforms::resolve(shortener.url("/iRNBho6/")).has_value());
    EXPECT_TRUE(shortener.requests().empty());
}

// The neighbouring port is the server's plus one, or 1 when the server has 65535, since 65536 is
// no valid port.
TEST_F(Resolve, MappedHostIsMatchedWithItsPortOnly) {
    testing::PageServer space;
    map_hosts({{"bilibili.space", origin(space)}});
    // Another port on the same loopback address is another site.
    std::string other = "http://127.0.0.1:" + std::to_string(space.port() == 65535 ? 1 : space.port() + 1) + "/123";
    // Appends a digit to the port: with 40000 the address has 400009. The mapped origin is then a
    // plain text prefix of it, which a bare prefix comparison would accept.
    auto longer = "http://127.0.0.1:" + std::to_string(space.port()) + "9/123";
    EXPECT_FALSE(platforms::parse_platform_url(other).has_value()) << other;
    EXPECT_FALSE(platforms::parse_platform_url(longer).has_value()) << longer;
    // The counterpart: the same path on the exact origin is recognised, so the two refusals above
    // come from the port and not from the path.
    EXPECT_TRUE(platforms::parse_platform_url(space.url("/123")).has_value());
}

}  // namespace
}  // namespace tarnwicket
