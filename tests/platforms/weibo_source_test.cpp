// The Weibo source's readings that need no browser: what a user's input names, which links are posts
// (host and port both), which pictures are kept, the post titles and the post body.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platforms/weibo/source.h"
#include "shell/hosts.h"
#include "support/test_env.h"

namespace tarnwicket {
namespace {

using platforms::weibo::WeiboUser;

// Runs the Weibo source's text functions on tables of input and expected output, with no page
// loaded. The site they take for Weibo comes from a host map that is shared state of the process,
// filled from an environment variable by a separate load call. SetUp empties the map so that a
// test starts on the real hosts, map_to_loopback changes the site for the rest of a test's body,
// and TearDown empties it again. The folder test at the end needs no map and works on scratch
// directories instead.
class WeiboSourceTest : public ::testing::Test {
protected:
    testing::EnvGuard env;
    // Web and passport on one loopback address, told apart by their ports only.
    void map_to_loopback() {
        env.set("TARNWICKET_HOST_MAP", nlohmann::json{{"weibo.web", "http://127.0.0.1:5123"},
                                                      {"weibo.passport", "http://127.0.0.1:5124"}}
                                           .dump());
        shell::load_host_map();
    }
    void SetUp() override {
        // A map inherited from the shell that runs the tests would change every weibo.com address
        // expected below.
        env.unset("TARNWICKET_HOST_MAP");
        shell::load_host_map();
    }
    void TearDown() override {
        // The variable goes first: a reload before that would read the loopback map in again and
        // leave it to the next test.
        env.unset("TARNWICKET_HOST_MAP");
        shell::load_host_map();
    }
};

TEST_F(WeiboSourceTest, InputFormsNameTheUserAndTheProfileToOpen) {
    struct Case {
        std::string input;
        WeiboUser expected;
    };
    // A numeric id gives the plain /u/ address, whatever query or mobile host it came with. A
    // named profile keeps the pasted address whole, and the name is the first path segment, so
    // /someone/home names someone. An address on another site, or one without a path, stands for
    // both id and address.
    const std::vector<Case> cases = {
        {"1234567890", {"1234567890", "https://weibo.com/u/1234567890"}},
        {"  1234567890 \n", {"1234567890", "https://weibo.com/u/1234567890"}},
        {"https://weibo.com/u/1234567890?tabtype=feed&is_all=1", {"1234567890", "https://weibo.com/u/1234567890"}},
        {"https://m.weibo.cn/u/1234567890", {"1234567890", "https://weibo.com/u/1234567890"}},
        {"https://weibo.com/someone?refer_flag=1001", {"someone", "https://weibo.com/someone?refer_flag=1001"}},
        {"https://www.weibo.com/someone/home", {"someone", "https://www.weibo.com/someone/home"}},
        {"https://example.org/page", {"https://example.org/page", "https://example.org/page"}},
        {"https://weibo.com/", {"https://weibo.com/", "https://weibo.com/"}},
        {"某个昵称", {"某个昵称", "https://weibo.com/某个昵称"}},
        {"user_name", {"user_name", "https://weibo.com/user_name"}},
        {"", {"", ""}},
        {"   ", {"", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(platforms::weibo::resolve_weibo_user(c.input), c.expected);
    }
}

TEST_F(WeiboSourceTest, AProfileAddressOnALoopbackWebHostIsReadWithItsPort) {
    map_to_loopback();
    // The numeric form loses its query here as well, so ?x=1 is gone from the address.
    EXPECT_EQ(platforms::weibo::resolve_weibo_user("http://127.0.0.1:5123/u/42?x=1"),
              (WeiboUser{"42", "http://127.0.0.1:5123/u/42"}));
    EXPECT_EQ(platforms::weibo::resolve_weibo_user("http://127.0.0.1:5123/name"),
              (WeiboUser{"name", "http://127.0.0.1:5123/name"}));
    // Another port is another site: the address stays whole.
    EXPECT_EQ(platforms::weibo::resolve_weibo_user("http://127.0.0.1:5124/name"),
              (WeiboUser{"http://127.0.0.1:5124/name", "http://127.0.0.1:5124/name"}));
    // A bare id carries no host, so the address can only come from the map.
    EXPECT_EQ(platforms::weibo::resolve_weibo_user("7"), (WeiboUser{"7", "http://127.0.0.1:5123/u/7"}));
}

TEST_F(WeiboSourceTest, PostLinksAreTheWebHostsUserAndPostPaths) {
    struct Case {
        std::string href;
        std::string url;  // empty: not a post link
        std::string post_id;
    };
    // Accepted links come out in one form: https, weibo.com without www, no query and no closing
    // slash, so the same post gives the same address however it was linked. The refusals each
    // break one point, such as a user part that is not a number (/u/...), a hyphen in the post
    // part, a fragment, or a host that merely ends in weibo.com.
    const std::vector<Case> real = {
        {"https://weibo.com/1234567890/NjK3sAbcd", "https://weibo.com/1234567890/NjK3sAbcd", "NjK3sAbcd"},
        {"//weibo.com/1234567890/NjK3sAbcd?refer_flag=1001030103_", "https://weibo.com/1234567890/NjK3sAbcd",
         "NjK3sAbcd"},
        {"/1234567890/NjK3sAbcd/", "https://weibo.com/1234567890/NjK3sAbcd", "NjK3sAbcd"},
        {"https://www.weibo.com/1/a1", "https://weibo.com/1/a1", "a1"},
        {"https://weibo.com/u/1234567890", "", ""},
        {"https://weibo.com/1234567890/follow-list", "", ""},
        {"https://weibo.com/1234567890/NjK3s#comments", "", ""},
        {"https://weibo.com/1234567890", "", ""},
        {"https://video.weibo.com/1234567890/NjK3s", "", ""},
        {"https://notweibo.com/1234567890/NjK3s", "", ""},
        {"javascript:void(0)", "", ""},
        {"", "", ""},
    };
    for (const auto& c : real) {
        SCOPED_TRACE(c.href);
        auto link = platforms::weibo::post_link_from_href(c.href);
        // This must be an ASSERT, because the lines below read through the optional.
        ASSERT_EQ(link.has_value(), !c.url.empty());
        if (!link) continue;
        EXPECT_EQ(link->url, c.url);
        EXPECT_EQ(link->post_id, c.post_id);
    }

    // The map changes in the middle of the test, so the table of real hosts has to be finished by
    // now.
    map_to_loopback();
    const std::vector<Case> local = {
        {"http://127.0.0.1:5123/9/Ab1", "http://127.0.0.1:5123/9/Ab1", "Ab1"},
        {"/9/Ab1?x", "http://127.0.0.1:5123/9/Ab1", "Ab1"},
        {"http://127.0.0.1:5124/9/Ab1", "", ""},   // the passport's port
        {"http://127.0.0.1:51234/9/Ab1", "", ""},  // a longer port that starts alike
        {"http://127.0.0.1/9/Ab1", "", ""},
        {"https://weibo.com/9/Ab1", "", ""},  // the real host is not the site being read
    };
    for (const auto& c : local) {
        SCOPED_TRACE(c.href);
        auto link = platforms::weibo::post_link_from_href(c.href);
        ASSERT_EQ(link.has_value(), !c.url.empty());
        if (link) {
            EXPECT_EQ(link->url, c.url);
        }
    }
}

TEST_F(WeiboSourceTest, OnlyPostPicturesOnTheImageHostsAreKept) {
    struct Case {
        std::string raw;
        std::string kept;  // empty: dropped
    };
    // The orj360 and thumb150 sizes are rewritten to large, while mw690 stays as it is. Being on
    // an image host is not enough, since avatars, emoji and icons there are dropped, in upper case
    // too. The host itself is judged: an image address inside another site's query does not count.
    const std::vector<Case> cases = {
        {"https://wx1.sinaimg.cn/orj360/abc.jpg", "https://wx1.sinaimg.cn/large/abc.jpg"},
        {"https://wx1.sinaimg.cn/thumb150/abc.jpg", "https://wx1.sinaimg.cn/large/abc.jpg"},
        {"//wx2.sinaimg.cn/mw690/abc.jpg", "https://wx2.sinaimg.cn/mw690/abc.jpg"},
        {"https://f.video.weibocdn.com/pic/cover.jpg", "https://f.video.weibocdn.com/pic/cover.jpg"},
        {"https://tvax1.sinaimg.cn/crop.0.0.180/face/avatar.jpg", ""},
        {"https://TVAX1.SINAIMG.CN/FACE/avatar.jpg", ""},
        {"https://wx1.sinaimg.cn/emoji/smile.png", ""},
        {"https://h5.sinaimg.cn/upload/icon_vip.png", ""},
        {"https://wx1.sinaimg.cn/large/timeline_card_small_web.png", ""},
        {"https://face.t.sinajs.cn/t4/appstyle/expression/ext/normal/smile.png", ""},
        {"https://img.example.org/elsewhere.jpg", ""},
        {"https://example.org/?u=wx1.sinaimg.cn/large/a.jpg", ""},
        {"/relative/picture.jpg", ""},
        {"data:image/gif;base64,R0lGOD", ""},
        {"   ", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw);
        EXPECT_EQ(platforms::weibo::kept_picture_url(c.raw).value_or(""), c.kept);
    }
}

TEST_F(WeiboSourceTest, TitlesFallBackFromTextToPicturesToVideoToThePostId) {
    // Fifty characters of three UTF-8 bytes each, 150 bytes in all, so a limit that counted bytes
    // would cut this text.
    const std::string fifty = "一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十";
    struct Case {
        std::string text;
        size_t pictures;
        bool video;
        std::string title;
    };
    // The limit is fifty characters: the first text stays whole, and the second loses its 51st
    // character and gains three dots. Pictures win over a video when both are there, and the count
    // in the title is the full one, 12 and not the nine that a body shows.
    const std::vector<Case> cases = {
        {fifty, 0, false, fifty},
        {fifty + "多", 2, true, fifty + "..."},
        {"short", 3, true, "short"},
        {"", 3, true, "[3 张图片]"},
        {"", 12, false, "[12 张图片]"},
        {"", 0, true, "[视频]"},
        {"", 0, false, "post_Ab1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        EXPECT_EQ(platforms::weibo::post_title(c.text, c.pictures, c.video, "Ab1"), c.title);
    }
}

TEST_F(WeiboSourceTest, AuthorIsReadFromTheProfileTitle) {
    // The name is what stands before 的个人主页, without the leading @ and outer blanks; blanks inside
    // it stay. A title without that phrase, or with nothing left before it, gives an empty author.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"@测试微博 的个人主页 - 微博", "测试微博"},
        {"测试微博的个人主页", "测试微博"},
        {"  @ 名字  的个人主页", "名字"},
        {"@名字 with blanks 的个人主页", "名字 with blanks"},
        {"微博", ""},
        {"@ 的个人主页", ""},
        {"", ""},
    };
    for (const auto& [title, author] : cases) {
        SCOPED_TRACE(title);
        EXPECT_EQ(platforms::weibo::author_from_title(title), author);
    }
}

TEST_F(WeiboSourceTest, PostBodyEscapesTheTextAndShowsAtMostNinePictures) {
    std::vector<std::string> pictures;
    // Three more than the body may show.
    for (int i = 1; i <= 12; ++i) pictures.push_back("https://wx1.sinaimg.cn/large/p" + std::to_string(i) + ".jpg");
    const std::string body = platforms::weibo::post_content("a < b & \"c\" 'd'\n第二行", pictures,
                                                            "https://video.weibo.com/show?fid=1", "https://weibo.com/1/Ab");
    // The ampersand is escaped once only, so the &lt; made from < does not turn into &amp;lt;. The
    // line break of the text becomes <br>.
    std::string expected =
        "<div style=\"font-size:16px;line-height:1.8;color:#333\">\n"
        "<p>a &lt; b &amp; &quot;c&quot; &#x27;d&#x27;<br>第二行</p>\n"
        "<div>\n";
    // Stops at p9; since the whole string is compared, a tenth picture or a changed order would
    // fail.
    for (int i = 1; i <= 9; ++i)
        expected += "<p><img src=\"https://wx1.sinaimg.cn/large/p" + std::to_string(i) +
                    ".jpg\" style=\"max-width:100%;height:auto;border-radius:8px;margin:4px 0\" /></p>\n";
    expected +=
        "</div>\n"
        "<p>📹 <a href=\"https://video.weibo.com/show?fid=1\">查看视频</a></p>\n"
        "<p style=\"margin-top:12px\"><a href=\"https://weibo.com/1/Ab\" style=\"color:#ff8200\">查看原微博 &rarr;</a></p>\n"
        "</div>";
    EXPECT_EQ(body, expected);

    // Without text, pictures or video only the frame and the link to the post remain.
    EXPECT_EQ(platforms::weibo::post_content("", {}, "", "https://weibo.com/1/Ab"),
              "<div style=\"font-size:16px;line-height:1.8;color:#333\">\n"
              "<p style=\"margin-top:12px\"><a href=\"https://weibo.com/1/Ab\" style=\"color:#ff8200\">查看原微博 "
              "&rarr;</a></p>\n"
              "</div>");
}

TEST(WeiboDownloadFolder, EveryUserIdStaysOneFolderInsideTheDownloads) {
    testing::ScratchRoots roots;
    const std::filesystem::path base = roots.dir() / "cache" / "downloads" / "weibo";
    // Separators and the colon each become one underscore: a/../../b turns into a_.._.._b, one
    // name in which the dots no longer climb. Names that are only dots get an underscore in front,
    // and an empty id becomes a lone one, as it would otherwise name the downloads folder itself.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"1234567890", "1234567890"}, {"某个昵称", "某个昵称"}, {"..", "_.."},  {".", "_."},
        {"a/../../b", "a_.._.._b"},   {"c:\\d", "c__d"},        {"", "_"},
    };
    for (const auto& [id, folder] : cases) {
        SCOPED_TRACE(id);
        EXPECT_EQ(platforms::weibo::download_folder_for(id), base / folder);
        // Nothing in the test makes the folder, so this holds only if the call above created it.
        EXPECT_TRUE(std::filesystem::is_directory(base / folder));
    }
}

}  // namespace
}  // namespace tarnwicket
