// The Kuaishou user source outside the browser: the account's input forms (bare id, profile address,
// short link expanded against a loopback short-link host, told from the web host by its port), the
// video id of a cover image, the card body, and the adapter refusing a profile that is not ready.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

#include "fetchers/adapters.h"
#include "fetchers/article.h"
#include "platforms/kuaishou/descriptor.h"
#include "platforms/kuaishou/source.h"
#include "support/kuaishou_fixture.h"
#include "support/log_capture.h"
#include "support/test_env.h"

namespace tarnwicket::platforms::kuaishou {
namespace {

// Kuaishou input is resolved to a UserTarget and compared whole, against loopback servers that
// record what they were asked. The fixture publishes the addresses of those servers through
// TARNWICKET_HOST_MAP before the test body runs, so expected addresses are built from site_ and
// not from the real host name. The tests after it need no server: they hand attribute readers,
// card texts, account ids and media addresses straight to the functions under test. The adapter
// test goes as far as the profile check, where the fetch must stop with LoginRequired.
class KuaishouInput : public ::testing::Test {
protected:
    KuaishouInput() { env_.set("TARNWICKET_HOST_MAP", site_.host_map()); }
    std::string web(const std::string& path) const { return site_.web_origin() + path; }
    std::string short_link(const std::string& path) const { return site_.short_links.url(path); }

    testing::KuaishouFixtureSite site_;
    // Members are built in this order and destroyed in reverse, so site_ exists before the
    // constructor body asks it for host_map(), and it outlives the guard over the variable that
    // points at it.
    testing::EnvGuard env_;
};

TEST_F(KuaishouInput, BareIdsAndProfileAddressesGiveTheCanonicalProfile) {
    struct Case {
        std::string input;
        // The first part is the account id and the second the address to open; an ordinary address
        // without a profile fills both parts with itself.
        UserTarget expected;
    };
    // Outer whitespace is trimmed before anything else, so "  \n" counts as empty and gives an
    // empty target instead of a profile address with no id. Query, fragment and trailing slash are
    // dropped: "/profile/3xabc123/#works" still gives 3xabc123. The real host name is recognised
    // although the map points elsewhere, and the resulting profile address is then written on the
    // mapped web host.
    const std::vector<Case> cases = {
        {"", {"", ""}},
        {"  \n", {"", ""}},
        {"3xabc123", {"3xabc123", web("/profile/3xabc123")}},
        {"  3xabc123\t", {"3xabc123", web("/profile/3xabc123")}},
        // A hand-typed id stays one path segment of the profile address.
        {"a/../../login?x=1", {"a/../../login?x=1", web("/profile/a%2F..%2F..%2Flogin%3Fx%3D1")}},
        {"https://www.kuaishou.com/profile/3xabc123?source=share&fid=9", {"3xabc123", web("/profile/3xabc123")}},
        {"https://www.kuaishou.com/profile/3xabc123/#works", {"3xabc123", web("/profile/3xabc123")}},
        {"HTTPS://www.kuaishou.com/profile/3xabc123", {"3xabc123", web("/profile/3xabc123")}},
        {web("/profile/3xabc123?x=1"), {"3xabc123", web("/profile/3xabc123")}},
        // An address without a profile in it is opened as it is.
        {"https://www.kuaishou.com/short-video/3xvideo", {"https://www.kuaishou.com/short-video/3xvideo",
                                                          "https://www.kuaishou.com/short-video/3xvideo"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(resolve_user_input(c.input), c.expected);
    }
    EXPECT_TRUE(site_.short_links.requests().empty());  // none of these is a short link
}

TEST_F(KuaishouInput, ShortLinksAreExpandedWithOneHeadRequest) {
    testing::LogCapture logs;
    const std::string to_profile = short_link("/f/lazy");
    // The id is taken from the page the redirect leads to, not from the short link: /f/lazy ends
    // at the profile 3xlazy, and the target is that profile's canonical address.
    EXPECT_EQ(resolve_user_input(to_profile), (UserTarget{"3xlazy", web("/profile/3xlazy")}));
    const auto asked = site_.short_links.requests_to("/f/lazy");
    // Exactly one request means the expansion neither retries nor follows its HEAD with a GET. It
    // is an ASSERT because the lines below index the first entry.
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].method, "HEAD");
    auto ua = asked[0].headers.find("User-Agent");
    ASSERT_NE(ua, asked[0].headers.end());
    EXPECT_EQ(ua->second, "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 Chrome/122.0.0.0");

    // A short link that leads anywhere but a profile opens where it led.
    const std::string to_home = short_link("/f/home");
    // Here the two parts differ: the account keeps the short link as it was typed, while the
    // address to open is the page it landed on.
    EXPECT_EQ(resolve_user_input(to_home), (UserTarget{to_home, web("/")}));
    EXPECT_EQ(logs.count("WARNING Short URL " + to_home + " did not resolve to a profile (got " + web("/") + ")"), 1u);
}

TEST_F(KuaishouInput, AShortLinkHostThatDoesNotAnswerKeepsTheInput) {
    // The port is picked as a free one, so no short-link server is expected to answer there.
    const std::string dead = "http://127.0.0.1:" + std::to_string(testing::free_port());
    // The variable is replaced as a whole, so kuaishou.web has to be repeated here; with only the
    // short host in the map, the fixture's web mapping would be lost for this test.
    testing::EnvGuard env(
        {{"TARNWICKET_HOST_MAP", nlohmann::json{{"kuaishou.web", site_.web_origin()}, {"kuaishou.short", dead}}.dump()}});
    testing::LogCapture logs;
    const std::string input = dead + "/f/lazy";
    EXPECT_EQ(resolve_user_input(input), (UserTarget{input, input}));
    // The expected text stops after the colon because the reason that follows comes from the
    // failed connection and is not fixed.
    EXPECT_EQ(logs.count("WARNING Failed to expand short URL " + input + ": "), 1u);
}

TEST_F(KuaishouInput, OnlyTheShortLinkHostsPortMakesAShortLink) {
    // Same host name as the short-link host, another port (the web host's): not a short link, so no
    // request goes out and, holding no profile, the address is opened as it is.
    const std::string same_name_other_port = web("/f/lazy");
    // The path is one the short-link host does expand, to 3xlazy, so a match on the host name
    // alone would show up as a different target.
    EXPECT_EQ(resolve_user_input(same_name_other_port), (UserTarget{same_name_other_port, same_name_other_port}));
    // Both servers are checked, since a request sent by mistake could reach either: the port in
    // the address belongs to the web host, the path to the short-link host.
    EXPECT_TRUE(site_.web.requests_to("/f/lazy").empty());
    EXPECT_TRUE(site_.short_links.requests().empty());
}

// video_id_from_cover takes a callable from attribute name to optional text instead of a page
// element, which is why a plain map can play the image here. The id runs from the cache key to the
// file extension or the end of the value: "clientCacheKey=3xaaa111.jpg&di=1" gives 3xaaa111, and a
// bare "3xggg777" is taken whole.
TEST(KuaishouCover, VideoIdComesFromTheFirstAttributeHoldingTheCacheKey) {
    using Attrs = std::map<std::string, std::string>;
    struct Case {
        const char* name;
        Attrs attrs;
        std::string id;
    };
    // A value without a key does not end the search, which is how a placeholder src lets data-src
    // or data-original supply the id. The alt text in the "no key" case holds a key and must still
    // give nothing, because it is not one of the attributes searched.
    const std::vector<Case> cases = {
        {"src", {{"src", "https://p1.a.yximgs.com/upic/a.jpg?clientCacheKey=3xaaa111.jpg&di=1"}}, "3xaaa111"},
        {"placeholder src, key in data-src",
         {{"src", "data:image/gif;base64,R0lGOD"}, {"data-src", "//p2.a.yximgs.com/b.jpg?clientCacheKey=3xbbb222.jpg"}},
         "3xbbb222"},
        {"key in data-original only",
         {{"src", "data:,"}, {"data-original", "https://p5.a.yximgs.com/g.jpg?x=1&clientCacheKey=3xggg777"}},
         "3xggg777"},
        {"src wins over data-src",
         {{"src", "https://x/a.jpg?clientCacheKey=first1"}, {"data-src", "https://x/b.jpg?clientCacheKey=second2"}},
         "first1"},
        {"the first key of a value", {{"src", "https://x/a?clientCacheKey=one1.jpg&clientCacheKey=two2.jpg"}}, "one1"},
        {"no key", {{"src", "https://p1.a.yximgs.com/upic/none.jpg"}, {"alt", "clientCacheKey=alt9"}}, ""},
        {"a key with nothing after it", {{"src", "https://x/a.jpg?clientCacheKey=.jpg"}}, ""},
        {"no attributes", {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Attrs attrs = c.attrs;
        // The reader keeps its own copy of the map and returns values by copy. An absent attribute
        // is nullopt, which stays distinct from one that is present but empty.
        auto read = [attrs](const std::string& name) -> std::optional<std::string> {
            auto it = attrs.find(name);
            if (it == attrs.end()) return std::nullopt;
            return it->second;
        };
        EXPECT_EQ(video_id_from_cover(read), c.id);
    }
    // An attribute that cannot be read counts as empty; the next one is still read.
    auto failing = [](const std::string& name) -> std::optional<std::string> {
        // Only src throws; any other name gets a usable value, so the id after1 can appear only if
        // the search went on past the exception.
        if (name == "src") throw std::runtime_error("node is gone");
        return std::string("https://x/b.jpg?clientCacheKey=after1");
    };
    EXPECT_EQ(video_id_from_cover(failing), "after1");
}

TEST(KuaishouCardBody, AuthorCoverTitleAndLinkLines) {
    const std::string url = "https://www.kuaishou.com/short-video/3xaaa111";
    // The whole body is compared, so line breaks, attribute order and styles are all fixed by this
    // test. The video address is used twice, around the picture and in the closing link, and the
    // title twice, as the picture's alt text and as its own line.
    EXPECT_EQ(card_content("快手测试号", url, "https://p1.a.yximgs.com/a.jpg?clientCacheKey=3xaaa111.jpg&di=1", "第一条"),
              "<div style=\"font-size:16px;line-height:1.8;color:#333\">\n"
              "<p><strong>作者：</strong>快手测试号</p>\n"
              "<p><a href=\"" + url +
                  "\"><img src=\"https://p1.a.yximgs.com/a.jpg?clientCacheKey=3xaaa111.jpg&di=1\" alt=\"第一条\" "
                  "style=\"max-width:100%;height:auto;border-radius:8px\" /></a></p>\n"
                  "<p>第一条</p>\n"
                  "<p style=\"margin-top:12px\"><a href=\"" + url +
                  "\" style=\"color:#ff5500\">查看原视频 &rarr;</a></p>\n"
                  "</div>");
    // Without a thumbnail there is no picture line.
    EXPECT_EQ(card_content("A", url, "", "T"),
              "<div style=\"font-size:16px;line-height:1.8;color:#333\">\n<p><strong>作者：</strong>A</p>\n<p>T</p>\n"
              "<p style=\"margin-top:12px\"><a href=\"" + url +
                  "\" style=\"color:#ff5500\">查看原视频 &rarr;</a></p>\n</div>");
}

TEST(KuaishouCardBody, PageTextCannotChooseTheCover) {
    // A caption holding quotes and an attribute of its own stays text: the item's cover is still the
    // card's thumbnail, and the caption's markup characters are shown, not obeyed.
    const std::string url = "https://www.kuaishou.com/short-video/3xfff666";
    const std::string thumb = "https://p4.a.yximgs.com/upic/f.jpg?clientCacheKey=3xfff666.jpg";
    // The title lands inside the alt attribute as well as in the caption line. A raw quote there
    // would end alt early and turn the src that follows into a real attribute.
    const std::string title = "他说\"好\" src=\"https://evil.example/x.jpg\" <加粗>";
    const std::string body = card_content("A&B <作者>", url, thumb, title);
    EXPECT_NE(body.find("<p><strong>作者：</strong>A&amp;B &lt;作者&gt;</p>"), std::string::npos) << body;
    EXPECT_NE(body.find("<p>他说&quot;好&quot; src=&quot;https://evil.example/x.jpg&quot; &lt;加粗&gt;</p>"),
              std::string::npos)
        << body;
    // The cover is read back from the finished markup, so this covers the alt text beside the real
    // src and not just the caption.
    EXPECT_EQ(fetchers::cover_from_content(body), thumb);
}

TEST(KuaishouAdapter, AProfileThatIsNotReadyFailsTheFetchNamingTheLogin) {
    testing::ScratchRoots roots;
    auto& env = roots.guard();
    // The directory is named under the scratch root but never created, which makes the profile the
    // missing piece.
    env.set("KUAISHOU_PROFILE_DIR", (roots.dir() / "no-such-profile").string());
    // A fixed browser path keeps the outcome from depending on which browser the machine has.
    env.set("TARNWICKET_BROWSER_PATH", "/usr/bin/chromium");
    auto source = descriptor().make_source();
    // Building the source succeeds without a profile; readiness is judged only when a fetch is
    // made.
    ASSERT_TRUE(source);
    try {
        source->fetch_recent("3xabc123", 10);
        FAIL() << "a missing profile must fail the fetch";
    } catch (const fetchers::LoginRequired& e) {
        const std::string what = e.what();
        // rfind with position 0 is a starts-with test. The profile path in the middle differs from
        // run to run, so the start of the message and the login command after it are checked
        // separately.
        EXPECT_EQ(what.rfind("kuaishou not ready: Profile not found at ", 0), 0u) << what;
        EXPECT_NE(what.find(". Run: tarnwicket-login-kuaishou --login"), std::string::npos) << what;
    }
}

TEST(KuaishouDownloads, TheUserFolderIsOneSafeFolderName) {
    testing::ScratchRoots roots;
    // The parent folder is taken from an ordinary id, so the cases below need not know where the
    // download root lies.
    const auto base = user_download_dir("3xabc").parent_path();
    EXPECT_EQ(base.filename(), "kuaishou");
    // Each byte that is not allowed in the name becomes one underscore: "://" gives three, and the
    // two characters of the last case, three UTF-8 bytes each, give six. Dots are kept, so "." and
    // ".." need a rule of their own, or they would name the base folder or its parent. An empty id
    // also becomes "_", since it would otherwise be the base folder itself.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"3xabc", "3xabc"},
        {"https://v.kuaishou.com/f/x", "https___v.kuaishou.com_f_x"},
        {"..", "_"},
        {".", "_"},
        {"", "_"},
        {"a/../../b", "a_.._.._b"},
        {"用户", "______"},
    };
    for (const auto& [id, folder] : cases) {
        SCOPED_TRACE(id);
        EXPECT_EQ(user_download_dir(id), base / folder);
    }
}

TEST(KuaishouDownloads, MediaCdnHostsAreMatchedByHostAndByPortWhenMapped) {
    {
        // An empty map selects the real host names whatever the surrounding environment holds. The
        // block ends this guard before the mapped case below sets its own.
        testing::EnvGuard env(std::map<std::string, std::string>{{"TARNWICKET_HOST_MAP", "{}"}});
        // Subdomains match by the end of the host name alone, so a CDN name inside the query does
        // not count. An address that starts with "//" has no scheme and is refused even on a CDN
        // host.
        const std::vector<std::pair<std::string, bool>> cases = {
            {"https://v2.kwaicdn.com/upic/2024/x.mp4?tag=1", true},
            {"https://txmov2.a.yximgs.com/upic/x.mp4", true},
            {"https://v1.kwimgs.com/x.mp4", true},
            {"https://alimov2.a.ndcimgs.com/x.mp4", true},
            {"https://www.kuaishou.com/x.mp4", true},
            {"https://js2.a.gifshow.com/x.mp4", true},
            {"https://evil.example/x.mp4?from=v2.kwaicdn.com", false},
            {"//v2.kwaicdn.com/x.mp4", false},
        };
        for (const auto& [url, on] : cases) {
            SCOPED_TRACE(url);
            EXPECT_EQ(on_media_cdn(url), on);
        }
    }
    testing::EnvGuard env(
        std::map<std::string, std::string>{{"TARNWICKET_HOST_MAP", R"({"kuaishou.media_cdn": "http://127.0.0.1:5123"})"}});
    // A mapped host is matched together with its port: 5123 is the media host, 5124 on the same
    // address is not.
    EXPECT_TRUE(on_media_cdn("http://127.0.0.1:5123/v/a.mp4"));
    EXPECT_FALSE(on_media_cdn("http://127.0.0.1:5124/v/a.mp4"));
    EXPECT_FALSE(on_media_cdn("https://v2.kwaicdn.com/x.mp4"));  // the map replaces the real hosts
}

}  // namespace
}  // namespace tarnwicket::platforms::kuaishou
