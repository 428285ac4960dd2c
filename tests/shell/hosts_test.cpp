// The host table and its TARNWICKET_HOST_MAP override.
#include <gtest/gtest.h>

#include <set>

#include "shell/hosts.h"
#include "support/test_env.h"
#include "util/errors.h"
#include "util/files.h"

namespace tarnwicket::shell {
namespace {

// Each test starts with no map, so it sees the built-in table until it calls map(). Later calls
// replace the whole map, since they set the same variable.
class Hosts : public ::testing::Test {
protected:
    void SetUp() override { env_.unset("TARNWICKET_HOST_MAP"); }
    void map(const std::string& json) { env_.set("TARNWICKET_HOST_MAP", json); }
    testing::EnvGuard env_;
};

// Walks the whole role table, so a newly added role is checked without any change here.
TEST_F(Hosts, EveryRoleIsUniqueAndAUsableOrigin) {
    std::set<std::string> seen;
    for (const auto& r : host_roles()) {
        SCOPED_TRACE(r.id);
        EXPECT_TRUE(seen.insert(r.id).second) << "duplicate role";
        std::string o = r.origin;
        EXPECT_TRUE(o.rfind("https://", 0) == 0 || o.rfind("wss://", 0) == 0) << o;
        EXPECT_EQ(o.find('/', o.find("://") + 3), std::string::npos) << "origin with a path: " << o;
        EXPECT_NE(std::string(r.purpose), "");
        // Without a map, the lookup must give exactly what the table holds.
        EXPECT_EQ(host(r.id), o);
    }
}

TEST_F(Hosts, TheDocumentedTableListsEveryRoleWithItsValue) {
    // The path is built from the test directory given at compile time, so the test does not depend
    // on the working directory.
    auto doc = util::read_file(std::filesystem::path(TARNWICKET_TEST_DIR) / ".." / "docs" / "hosts.md");
    // The text is dereferenced below, so a missing file has to end the test here.
    ASSERT_TRUE(doc) << "docs/hosts.md is missing";
    for (const auto& r : host_roles()) {
        // The closing backtick is part of the searched text, so a longer origin in the document
        // that merely begins the same way does not match. Later columns are free.
        std::string row = std::string("| `") + r.id + "` | `" + r.origin + "`";
        EXPECT_NE(doc->find(row), std::string::npos) << "no row for " << r.id;
    }
}

// The values are written out by hand, so an accidental edit of the table fails here even when the
// document was changed along with it.
TEST_F(Hosts, TheRolesOthersRelyOnHaveTheirRealValues) {
    const std::pair<const char*, const char*> known[] = {
        {"bilibili.web", "https://www.bilibili.com"},     {"bilibili.space", "https://space.bilibili.com"},
        {"douyin.short", "https://v.douyin.com"},         {"google.accounts", "https://accounts.google.com"},
        {"weibo.passport", "https://passport.weibo.com"}, {"xiaohongshu.cdn", "https://sns-video-bd.xhscdn.com"},
        {"cloud.production", "https://api.tarnwicket.com"}, {"youtube.short", "https://youtu.be"},
        {"mock.example", "https://example.com"},           {"zhihu.web", "https://www.zhihu.com"},
    };
    for (const auto& [role, origin] : known) EXPECT_EQ(host(role), origin) << role;
    // The constant and the cloud.production role hold the same origin separately checked, so
    // changing one alone fails.
    EXPECT_STREQ(CLOUD_PRODUCTION_ORIGIN, "https://api.tarnwicket.com");
    // The path brings its own leading slash, and the origin has none at its end.
    EXPECT_EQ(host_url("bilibili.api", "/x/web-interface/view"), "https://api.bilibili.com/x/web-interface/view");
}

TEST_F(Hosts, NamesDomainsAndPatternsDerivedFromARole) {
    EXPECT_EQ(host_name("bilibili.web"), "www.bilibili.com");
    EXPECT_EQ(host_domain("bilibili.web"), "bilibili.com");
    EXPECT_EQ(host_domain("weibo.web"), "weibo.com");  // two labels: already the registrable domain
    EXPECT_EQ(host_domain("xiaoyuzhou.web"), "xiaoyuzhoufm.com");
    // A pattern can be a fragment of a host name, here without a top-level domain, so it is not
    // necessarily a host that can be contacted.
    EXPECT_EQ(host_patterns("bilibili.video_cdn"), std::vector<std::string>{"bilivideo"});
    EXPECT_EQ(host_patterns("douyin.video_cdn"), std::vector<std::string>{"douyinvod.com"});
    EXPECT_EQ(host_patterns("tiktok.video_cdn").size(), 9u);
    EXPECT_EQ(host_patterns("kuaishou.media_cdn").size(), 6u);
    EXPECT_EQ(host_patterns("weibo.media_cdn"),
              (std::vector<std::string>{"weibocdn.com", "sina.com.cn", "weibo.com", "miaopai.com"}));
    // This role's only pattern is its own host name.
    EXPECT_EQ(host_patterns("weibo.passport"), std::vector<std::string>{"passport.weibo.com"});
}

TEST_F(Hosts, AMappedRoleAnswersWithTheMappedOriginAndOthersKeepTheirs) {
    map(R"({"bilibili.space": "http://127.0.0.1:5123/", "tiktok.video_cdn": "http://127.0.0.1:5124"})");
    // The trailing slash in the map is dropped; otherwise host_url() below would give
    // "5123//42/video".
    EXPECT_EQ(host("bilibili.space"), "http://127.0.0.1:5123");
    EXPECT_EQ(host_url("bilibili.space", "/42/video"), "http://127.0.0.1:5123/42/video");
    EXPECT_EQ(host_name("bilibili.space"), "127.0.0.1");
    // The authority keeps the port, while the name above leaves it out.
    EXPECT_EQ(host_authority("bilibili.space"), "127.0.0.1:5123");
    // An IP address is kept whole. Taking the last two labels, as for a name, would give "0.1".
    EXPECT_EQ(host_domain("bilibili.space"), "127.0.0.1");
    // The mapped host replaces all nine built-in patterns of this role.
    EXPECT_EQ(host_patterns("tiktok.video_cdn"), std::vector<std::string>{"127.0.0.1"});
    EXPECT_EQ(host("bilibili.web"), "https://www.bilibili.com");

    // The variable is read again when it changes, and forgetting it brings the built-in values back.
    map(R"({"bilibili.space": "http://localhost:6000"})");
    EXPECT_EQ(host("bilibili.space"), "http://localhost:6000");
    env_.unset("TARNWICKET_HOST_MAP");
    EXPECT_EQ(host("bilibili.space"), "https://space.bilibili.com");
}

TEST_F(Hosts, RoleForHostRecognisesBuiltInAndMappedHosts) {
    EXPECT_EQ(role_for_host("space.bilibili.com"), "bilibili.space");
    // Host names are compared without regard to case.
    EXPECT_EQ(role_for_host("WWW.Douyin.COM"), "douyin.web");
    EXPECT_EQ(role_for_host("www.example.org"), "");
    EXPECT_EQ(role_for_host(""), "");

    map(R"({"douyin.short": "http://127.0.0.1:5301", "xiaohongshu.short": "http://127.0.0.1:5302"})");
    // Both roles share one address here, so the port has to take part in the comparison. An
    // unmapped port on that address belongs to no role.
    EXPECT_EQ(role_for_host("127.0.0.1:5302"), "xiaohongshu.short");
    EXPECT_EQ(role_for_host("127.0.0.1:5301"), "douyin.short");
    EXPECT_EQ(role_for_host("127.0.0.1:5999"), "");
    EXPECT_EQ(role_for_host("v.douyin.com"), "");  // mapped away
}

TEST_F(Hosts, AMalformedMapIsAConfigErrorThatSaysWhatIsWrong) {
    // The message part names the exact fault; the loop checks for the variable's name separately.
    struct Case {
        const char* map;
        const char* message_part;
    };
    const Case cases[] = {
        {R"({"bilibili.nope": "http://127.0.0.1:1"})", "unknown host role: bilibili.nope"},
        {R"({"bilibili.web": "127.0.0.1:5000"})", "value for bilibili.web is not an origin"},
        {R"({"bilibili.web": "http://127.0.0.1:5000/path"})", "value for bilibili.web is not an origin"},
        {R"({"bilibili.web": "http://"})", "value for bilibili.web is not an origin"},
        {R"({"bilibili.web": "http://127.0.0.1:port"})", "value for bilibili.web is not an origin"},
        {R"({"bilibili.web": "ftp://127.0.0.1"})", "value for bilibili.web is not an origin"},
        {R"({"bilibili.web": 5000})", "value for bilibili.web must be a string"},
        {R"(["bilibili.web"])", "must be a JSON object"},
        {R"({"bilibili.web": )", "is not valid JSON"},
    };
    // The first case spoils an entry for another role, yet host("bilibili.web") must still throw:
    // one bad entry makes the whole map unusable.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.map);
        map(c.map);
        try {
            load_host_map();
            // Reaching this line means the bad map was accepted, which would otherwise pass
            // unnoticed.
            ADD_FAILURE() << "accepted";
        } catch (const ConfigError& e) {
            EXPECT_NE(std::string(e.what()).find("TARNWICKET_HOST_MAP"), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << e.what();
        }
        // Never a quiet fall-back to the real host while the map is broken.
        EXPECT_THROW(host("bilibili.web"), ConfigError);
    }
    env_.unset("TARNWICKET_HOST_MAP");
    // A failed load leaves nothing behind: once the variable is gone, the built-in origin answers
    // again.
    EXPECT_EQ(host("bilibili.web"), "https://www.bilibili.com");
}

// No map is set here, so the error comes from the lookup itself and not from reading the variable.
TEST_F(Hosts, AskingForARoleThatDoesNotExistIsAConfigErrorNamingIt) {
    try {
        host("bilibili.nope");
        ADD_FAILURE() << "no error";
    } catch (const ConfigError& e) {
        EXPECT_NE(std::string(e.what()).find("unknown host role: bilibili.nope"), std::string::npos) << e.what();
    }
    EXPECT_THROW(host_patterns("nope"), ConfigError);
    EXPECT_THROW(host_domain("nope"), ConfigError);
}

}  // namespace
}  // namespace tarnwicket::shell
