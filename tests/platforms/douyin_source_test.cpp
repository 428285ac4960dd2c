// The Douyin source's readers without a browser: the input forms (a short link expanded against a local
// short-link host), a note page's streamed data, title and gallery, the content of both post kinds and
// what the conversion makes of them, and the download names.
#include <gtest/gtest.h>

#include <chrono>

#include "fetchers/adapters.h"
#include "platforms/douyin/download.h"
#include "platforms/douyin/page_reading.h"
#include "platforms/douyin/source.h"
#include "support/douyin_fixture.h"
#include "support/log_capture.h"
#include "support/test_env.h"

namespace tarnwicket::platforms::douyin {
namespace {

using tarnwicket::testing::DOUYIN_USER_A;

// The input tests need the site only for its addresses and redirects; no browser is started. The
// host map has to be set before parse_user_input is called, because it tells which local addresses
// stand for Douyin and its short links.
class DouyinInputTest : public ::testing::Test {
protected:
    tarnwicket::testing::DouyinFixtureSite site;
    tarnwicket::testing::EnvGuard env;
    void SetUp() override { env.set("TARNWICKET_HOST_MAP", site.host_map()); }
    std::string web(const std::string& path) { return site.web().url(path); }
    std::string short_link(const std::string& path) { return site.short_links().url(path); }
};

// The id is the first field of the target and the address to open the second. Spaces, query,
// fragment and trailing slash fall away, and the public address is turned into the mapped one, so
// one comparison fits every form.
TEST_F(DouyinInputTest, TheThreeFormsOfOneUserOpenTheSameProfile) {
    const UserTarget expected{DOUYIN_USER_A, web("/user/" + DOUYIN_USER_A)};
    const std::string forms[] = {
        "  " + DOUYIN_USER_A + "\n",
        "https://www.douyin.com/user/" + DOUYIN_USER_A + "?from_tab_name=main&vid=7301",
        web("/user/" + DOUYIN_USER_A + "/#post"),
        short_link("/iUserA/"),
    };
    for (const auto& form : forms) {
        SCOPED_TRACE(form);
        EXPECT_EQ(parse_user_input(form), expected);
    }
    // The short link was asked for its target with a HEAD that followed the redirect.
    auto asked = site.short_links().requests_to("/iUserA/");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].method, "HEAD");
    EXPECT_EQ(asked[0].headers.find("User-Agent")->second, "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36");
    // The other three forms cause no request, so the first one seen at the profile is the redirect
    // followed from the short link. at(0) throws if there was none.
    EXPECT_EQ(site.web().requests_to("/user/" + DOUYIN_USER_A).at(0).method, "HEAD");
}

// What cannot be resolved is kept rather than dropped: the pasted text stays in place of the id.
// The address is the page the link reached, or the link itself when following it failed.
TEST_F(DouyinInputTest, ShortLinksThatReachNoUserAndOtherAddressesAreOpenedAsTheyLead) {
    tarnwicket::testing::LogCapture logs;
    const std::string to_video = short_link("/iVideo/");
    EXPECT_EQ(parse_user_input(to_video), (UserTarget{to_video, web("/video/7301000000000000001")}));
    EXPECT_TRUE(logs.contains("WARNING Short URL " + to_video + " did not resolve to a user page (got " +
                              web("/video/7301000000000000001") + ")"));

    const std::string loop = short_link("/iLoop/");
    EXPECT_EQ(parse_user_input(loop), (UserTarget{loop, loop}));
    EXPECT_TRUE(logs.contains("WARNING Failed to expand short URL " + loop + ": "));

    // An address on the web host (same host name, another port) is no short link: nothing is expanded.
    const std::string elsewhere = web("/iUserA/");
    EXPECT_EQ(parse_user_input(elsewhere), (UserTarget{elsewhere, elsewhere}));
    EXPECT_TRUE(site.web().requests_to("/iUserA/").empty());

    // Blank input gives an empty target. An address with "/user/" but no id behind it does not:
    // the whole address stands in for the id.
    EXPECT_EQ(parse_user_input(" \t"), UserTarget{});
    EXPECT_EQ(parse_user_input("https://www.douyin.com/user/?x=1").sec_uid, "https://www.douyin.com/user/?x=1");
}

struct MetadataCase {
    const char* name;
    std::string html;
    std::string desc;
    std::string published;  // ISO text; empty for no time
};

TEST(DouyinNotePageTest, StreamedDataGivesTheDescriptionAndAPlausibleTime) {
    using tarnwicket::testing::douyin_pace_push;
    // 1700000000 is 22:13:20 UTC on 14 November 2023, and eight hours more give 06:13:20 on the
    // 15th. A payload counts only if it has both keys: the longest of the three in the fourth case
    // has no time and loses, and a description without a time is dropped altogether. An
    // implausible time, in contrast, leaves the description in place.
    const std::vector<MetadataCase> cases = {
        {"seconds in Asia/Shanghai", douyin_pace_push(R"({"desc":"春天","createTime":1700000000})"), "春天",
         "2023-11-15T06:13:20+08:00"},
        {"a tiny count is no time", douyin_pace_push(R"({"desc":"旧","createTime":999})"), "旧", ""},
        {"milliseconds are no time", douyin_pace_push(R"({"desc":"毫秒","createTime":1700000000000})"), "毫秒", ""},
        {"the longest payload with both keys wins",
         douyin_pace_push(R"({"desc":"短","createTime":1600000000})") +
             douyin_pace_push(R"({"note":{"desc":"长的那一条","createTime":1700000000,"x":"yyyyyyyy"}})") +
             douyin_pace_push(R"({"desc":"only a description, longer than both but without the time key..."})"),
         "长的那一条", "2023-11-15T06:13:20+08:00"},
        {"escapes in the description are decoded",
         douyin_pace_push(R"({"desc":"第一行\n\"引号\" \u4e2d","createTime":1700000000})"), "第一行\n\"引号\" 中",
         "2023-11-15T06:13:20+08:00"},
        // A raw line break is no JSON: only the escaped quotes and backslashes are undone.
        {"a literal JSON refuses", "<script>self.__pace_f.push([1,\"{\\\"desc\\\":\\\"a\nb\\\",\\\"createTime\\\":1700000001}\"])</script>",
         "a\nb", "2023-11-15T06:13:21+08:00"},
        {"no payload", "<html><body>nothing streamed</body></html>", "", ""},
        {"a payload without the time", douyin_pace_push(R"({"desc":"无时间"})"), "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const NoteMetadata meta = extract_note_metadata(c.html);
        EXPECT_EQ(meta.desc, c.desc);
        // A missing time is turned into an empty string, so one comparison covers both the cases
        // with a time and those without.
        EXPECT_EQ(meta.published_at ? fetchers::iso_text(*meta.published_at) : std::string(), c.published);
    }
}

TEST(DouyinNotePageTest, TitleWithoutItsTailAndGalleryOncePerImageHash) {
    using namespace tarnwicket::testing;
    const NotePage page = read_note_page(douyin_note_1_page());
    EXPECT_EQ(page.title, "春日笔记");
    EXPECT_EQ(page.photos, (std::vector<std::string>{DOUYIN_PHOTO_1, "https:" + DOUYIN_PHOTO_2_RELATIVE}));
    EXPECT_EQ(page.meta.desc, "第一行\n第二行 \"引号\" & <b>");

    // Only a site name set off by a hyphen is a tail, with or without spaces around it. A title
    // that merely ends in the same word keeps it, and a title that is nothing but the site name
    // stays as it is.
    const std::pair<std::string, std::string> titles[] = {
        {"<title>笔记 - 抖音</title>", "笔记"},
        {"<title>笔记-抖音</title>", "笔记"},
        {"<title> 抖音 </title>", "抖音"},
        {"<title>我爱抖音</title>", "我爱抖音"},
        {"<title></title>", ""},
    };
    for (const auto& [html, title] : titles) EXPECT_EQ(read_note_page(html).title, title) << html;

    // The hash is the part between the last slash and the "~", so the same picture with another
    // format or query counts once. Without a "~" the whole address is the key, and only identical
    // addresses fall together.
    EXPECT_EQ(note_image_hash("https://p3.douyinpic.com/tos-cn-i-0813/oAbC12~tplv-dy-aweme-images:q75.webp?a=1"),
              "oAbC12");
    EXPECT_EQ(note_image_hash("https://p3.douyinpic.com/obj/oAbC12.webp"), "https://p3.douyinpic.com/obj/oAbC12.webp");
}

TEST(DouyinContentTest, VideoAndNoteArticlesAsTheTimelineShowsThem) {
    tarnwicket::testing::EnvGuard env;
    // An empty map keeps the public addresses as they are, so the expected HTML can name them
    // literally.
    env.set("TARNWICKET_HOST_MAP", "{}");
    const auto at = fetchers::DateTime::shanghai(std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)));
    CardDescriptor card{"https://www.douyin.com/video/7301", "video", "7301", "A&B <1>",
                        "https://p3.douyinpic.com/c.jpeg?a=1&b=2"};
    const auto video = video_article(card, "山\"间", at);
    EXPECT_EQ(video.title, "[山\"间] A&B <1>");
    // Nickname, title and addresses are escaped on their way into the HTML, while the article's
    // title and image list keep the raw text. The "&" in the thumbnail is "&amp;" here and a plain
    // "&" in images.
    EXPECT_EQ(video.content,
              "<div style=\"font-size:16px;line-height:1.8;color:#333\">\n"
              "<p><strong>作者：</strong>山&quot;间</p>\n"
              "<p><a href=\"https://www.douyin.com/video/7301\"><img src=\"https://p3.douyinpic.com/c.jpeg?a=1&amp;b=2\" "
              "alt=\"A&amp;B &lt;1&gt;\" style=\"max-width:100%;height:auto;border-radius:8px\" /></a></p>\n"
              "<p>A&amp;B &lt;1&gt;</p>\n"
              "<p style=\"margin-top:12px\"><a href=\"https://www.douyin.com/video/7301\" style=\"color:#fe2c55\">查看原视频 "
              "&rarr;</a></p>\n"
              "</div>");
    EXPECT_EQ(video.images, std::vector<std::string>{card.thumbnail});

    auto convert = [](const fetchers::Article& a) {
        return fetchers::article_to_item(
            a, [](const std::string& u) { return fetchers::extract_item_id(fetchers::IdRule::last_path_segment, u); });
    };
    const auto item = convert(video);
    EXPECT_EQ(item.platform_item_id, "7301");
    EXPECT_EQ(item.duration_sec, 1);  // a video whose list title holds no length
    EXPECT_EQ(item.published_at, "2023-11-15T06:13:20+08:00");
    // The length is found in the middle of the text: 3:05 is 3 * 60 + 5 = 185 seconds.
    card.list_title = "跑步 3:05 记录";
    EXPECT_EQ(convert(video_article(card, "a", at)).duration_sec, 185);
    // Without a thumbnail both the image tag and the list entry have to go; an empty string left
    // in images would pass for a cover.
    card.thumbnail.clear();
    const auto bare = video_article(card, "a", at);
    EXPECT_EQ(bare.content->find("<img"), std::string::npos);
    EXPECT_TRUE(bare.images.empty());

    // The header counts the photos, which follow in the order given. The description is escaped
    // but keeps its line break, which shows only because of the pre-wrap style.
    EXPECT_EQ(note_content("作者", "https://www.douyin.com/note/7401", {"https://p/1.webp", "https://p/2.jpeg"}, "行一\n<行二>"),
              "<div style=\"font-size:16px;line-height:1.8;color:#333\">\n"
              "<p style=\"color:#888;font-size:13px\"><strong>作者：</strong>作者 · 图文笔记 · 2 张</p>\n"
              "<p><img src=\"https://p/1.webp\" style=\"max-width:100%;height:auto;border-radius:8px;margin:6px 0\" /></p>\n"
              "<p><img src=\"https://p/2.jpeg\" style=\"max-width:100%;height:auto;border-radius:8px;margin:6px 0\" /></p>\n"
              "<div style=\"margin-top:12px;white-space:pre-wrap\">行一\n&lt;行二&gt;</div>\n"
              "<p style=\"margin-top:16px\"><a href=\"https://www.douyin.com/note/7401\" style=\"color:#fe2c55\">在抖音查看 "
              "&rarr;</a></p>\n"
              "</div>");
    // That style occurs only in the description's block, so its absence shows that an empty
    // description leaves no empty block behind.
    EXPECT_EQ(note_content("作者", "u", {}, "").find("white-space"), std::string::npos);
}

TEST(DouyinContentTest, PostKindsAndIdsFromTheirAddresses) {
    // Kind and id come from the path alone: the "/note/9" in the first query is ignored. A
    // trailing slash does no harm, but "abc" is no id and "music" is no kind of post.
    const std::pair<std::string, std::optional<std::pair<std::string, std::string>>> cases[] = {
        {"https://www.douyin.com/video/7301?x=/note/9", std::make_pair("video", "7301")},
        {"https://www.douyin.com/user/x/note/7401/", std::make_pair("note", "7401")},
        {"https://www.douyin.com/video/abc", std::nullopt},
        {"https://www.douyin.com/music/7301", std::nullopt},
    };
    for (const auto& [url, expected] : cases) EXPECT_EQ(post_type_and_id(url), expected) << url;
}

TEST(DouyinDownloadNamesTest, PhotoNumbersAndExtensionsAndASafeUserFolder) {
    // The extension is read without regard to case or query, and jpeg is shortened to jpg. Numbers
    // are padded to two digits, so 02 sorts before 12.
    const std::pair<std::pair<int, std::string>, std::string> photos[] = {
        {{1, "https://p/x~tplv-dy-aweme-images:q75.WEBP?a"}, "01.webp"},
        {{2, "https://p/x.png"}, "02.png"},
        {{12, "https://p/x.jpeg"}, "12.jpg"},
    };
    for (const auto& [in, name] : photos) EXPECT_EQ(photo_file_name(in.first, in.second), name);

    // Set up before the first path is asked for, so that the download folder lies under the
    // scratch roots.
    tarnwicket::testing::ScratchRoots roots;
    const auto dir = user_download_dir(DOUYIN_USER_A);
    EXPECT_EQ(dir.filename(), DOUYIN_USER_A.substr(0, 24));
    EXPECT_EQ(dir.parent_path().filename(), "douyin");
    // An input that never became a sec_uid is an address: it names one folder beside the others.
    const auto odd = user_download_dir("https://../../etc/x");
    EXPECT_EQ(odd.parent_path(), dir.parent_path());
    // Colon, slashes and dots each become one underscore: the nine characters of "://../../" give
    // nine. With no separator left, the name is a single folder and cannot lead upwards.
    EXPECT_EQ(odd.filename(), "https_________etc_x");
}

}  // namespace
}  // namespace tarnwicket::platforms::douyin
