// The Xiaohongshu source's rules that need no browser: the input forms, note ids, the landing-page
// check with ports, the publish-time rule, the CDN test, and the note's content and summary.
#include <fstream>
#include <gtest/gtest.h>

#include "platforms/xiaohongshu/source.h"
#include "support/test_env.h"
#include "util/files.h"

namespace tarnwicket {
namespace {

namespace xhs = platforms::xiaohongshu;
using nlohmann::json;

// The two mapped addresses differ in both host name and port, so a check that compares only one of
// the two gives a wrong answer in at least one case below. Tests that depend on mapped addresses
// put this in TARNWICKET_HOST_MAP themselves.
constexpr const char* HOST_MAP = R"({"xiaohongshu.web": "http://127.0.0.1:5101", "xiaohongshu.cdn_domain": "http://localhost:5102"})";

// A bare id is trimmed and given a profile address on the mapped web origin, while a pasted
// address is kept whole as the profile address, query and fragment included, even when its host is
// not the mapped one. The id is what follows the profile path up to the next slash, question mark
// or hash: "5e03/notes#top" yields "5e03".
TEST(XiaohongshuInput, BareIdsAndPastedAddresses) {
    testing::EnvGuard env;
    env.set("TARNWICKET_HOST_MAP", HOST_MAP);
    struct Case {
        std::string input;
        std::string id;
        std::string url;
    };
    const std::vector<Case> cases = {
        {"5e0000000000000000000001", "5e0000000000000000000001", "http://127.0.0.1:5101/user/profile/5e0000000000000000000001"},
        {"  5e01  ", "5e01", "http://127.0.0.1:5101/user/profile/5e01"},
        {"https://www.xiaohongshu.com/user/profile/5e02?xsec_token=AB%3D&xsec_source=pc_note",
         "5e02", "https://www.xiaohongshu.com/user/profile/5e02?xsec_token=AB%3D&xsec_source=pc_note"},
        {"http://x.test/user/profile/5e03/notes#top", "5e03", "http://x.test/user/profile/5e03/notes#top"},
        {"https://www.xiaohongshu.com/user/profile/5e04#x", "5e04", "https://www.xiaohongshu.com/user/profile/5e04#x"},
        // An address without the profile path keeps the whole address as the id.
        {"https://www.xiaohongshu.com/explore", "https://www.xiaohongshu.com/explore", "https://www.xiaohongshu.com/explore"},
    };
    // The checks are EXPECTs, so one bad row does not hide the rows after it; the trace names the
    // input of the row that failed.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        const auto t = xhs::resolve_user_input(c.input);
        EXPECT_EQ(t.user_id, c.id);
        EXPECT_EQ(t.profile_url, c.url);
    }
}

// An id counts only as the last path segment, after the query and fragment are dropped, and only
// at exactly 24 characters. An id in the query, or one followed by a further segment, gives
// nullopt rather than a partial match.
TEST(XiaohongshuInput, NoteIdsEndThePath) {
    struct Case {
        std::string url;
        std::optional<std::string> id;
    };
    const std::vector<Case> cases = {
        {"https://www.xiaohongshu.com/explore/65a1b2c3d4e5f60718293a4b", "65a1b2c3d4e5f60718293a4b"},
        {"https://www.xiaohongshu.com/user/profile/5e0/65a1b2c3d4e5f60718293a4b?xsec_token=A&b=1", "65a1b2c3d4e5f60718293a4b"},
        {"https://www.xiaohongshu.com/discovery/item/65a1b2c3d4e5f60718293a4b#c", "65a1b2c3d4e5f60718293a4b"},
        {"https://www.xiaohongshu.com/explore/65A1B2C3D4E5F60718293A4B", std::nullopt},   // upper case
        {"https://www.xiaohongshu.com/explore/65a1b2c3d4e5f60718293a4", std::nullopt},    // 23 characters
        {"https://www.xiaohongshu.com/explore/65a1b2c3d4e5f60718293a4bc", std::nullopt},  // 25
        {"https://www.xiaohongshu.com/explore/65a1b2c3d4e5f60718293a4b/comments", std::nullopt},
        {"https://www.xiaohongshu.com/explore?id=65a1b2c3d4e5f60718293a4b", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(xhs::note_id_from_url(c.url), c.id);
    }
}

// Both the host and the port must equal those of the mapped web origin, and the path must be
// empty, the root, or /explore with whatever follows it. A single note's page under /explore
// therefore counts as landing too, although its path ends in a note id.
TEST(XiaohongshuInput, HomeAndExplorePagesAreKnownByHostAndPort) {
    testing::EnvGuard env;
    env.set("TARNWICKET_HOST_MAP", HOST_MAP);
    struct Case {
        std::string url;
        bool landing;
    };
    const std::vector<Case> cases = {
        {"http://127.0.0.1:5101/", true},
        {"http://127.0.0.1:5101", true},
        {"http://127.0.0.1:5101/?from=profile", true},
        {"http://127.0.0.1:5101/explore", true},
        {"http://127.0.0.1:5101/explore/65a1b2c3d4e5f60718293a4b?x=1", true},
        {"http://127.0.0.1:5101/user/profile/5e0", false},
        // Another site on the same machine is not the web host.
        {"http://127.0.0.1:5102/", false},
        {"http://localhost:5101/explore", false},
        // A profile whose query happens to mention the word stays a profile.
        {"http://127.0.0.1:5101/user/profile/5e0?xsec_source=pc_explore", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(xhs::is_home_or_explore(c.url), c.landing);
    }
}

// Milliseconds are reduced to whole seconds, and the result must lie strictly between 1420070400
// and 2051222400, the starts of 2015 and 2035 in UTC. So 1700000000999 becomes 1700000000, while
// 2051222400000 comes down to the upper bound itself and is refused.
TEST(XiaohongshuNoteTime, MillisecondsSecondsAndUnbelievableValues) {
    struct Case {
        json time;
        std::optional<long long> seconds;
    };
    // The JSON type matters as well as the value: a string must be plain digits, so "17e8" is
    // refused although it denotes 1700000000, and a float passes only when it has no fraction.
    // Null, an object and an empty string give nullopt instead of throwing.
    const std::vector<Case> cases = {
        {1700000000000LL, 1700000000},
        {1700000000999LL, 1700000000},  // integer division
        {1700000000, 1700000000},
        {"1700000000000", 1700000000},
        {1400000000, std::nullopt},  // before 2015
        {1420070400, std::nullopt},  // the bounds themselves are outside
        {1420070401, 1420070401},
        {2051222399, 2051222399},
        {2051222400, std::nullopt},
        {2051222400000LL, std::nullopt},
        {1700000000.0, 1700000000},
        {1700000000.5, std::nullopt},
        {"17e8", std::nullopt},
        {"", std::nullopt},
        {nullptr, std::nullopt},
        {json::object(), std::nullopt},
        {-1700000000, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.time.dump());
        EXPECT_EQ(xhs::publish_seconds_from_state(c.time), c.seconds);
    }
}

// With no host map the host must be xhscdn.com or end in it after a dot; with a map, the mapped
// host and port decide instead.
TEST(XiaohongshuNoteMedia, CdnPicturesByDomainOrByMappedHostAndPort) {
    {
        testing::EnvGuard env;
        // A map inherited from the surrounding environment would replace the domain rule that this
        // block checks, so it is removed first.
        env.unset("TARNWICKET_HOST_MAP");
        EXPECT_TRUE(xhs::is_cdn_image("https://sns-webpic-qc.xhscdn.com/202401/abc.jpg"));
        EXPECT_TRUE(xhs::is_cdn_image("https://ci.xiaohongshu.com.xhscdn.com/a.jpg"));
        EXPECT_TRUE(xhs::is_cdn_image("http://xhscdn.com/a.jpg"));
        // These four contain the domain text without being on it: as a suffix with no dot before
        // it, as the front of another domain, inside a query, and in a data address, which has no
        // host. A plain substring search would accept them all.
        EXPECT_FALSE(xhs::is_cdn_image("https://evilxhscdn.com/a.jpg"));
        EXPECT_FALSE(xhs::is_cdn_image("https://xhscdn.com.evil.test/a.jpg"));
        EXPECT_FALSE(xhs::is_cdn_image("https://www.xiaohongshu.com/a.jpg?u=xhscdn.com"));
        EXPECT_FALSE(xhs::is_cdn_image("data:image/png;base64,xhscdn.com"));
    }
    testing::EnvGuard env;
    env.set("TARNWICKET_HOST_MAP", HOST_MAP);
    EXPECT_TRUE(xhs::is_cdn_image("http://localhost:5102/pic/a.jpg"));
    // This has the mapped CDN's host name but the web origin's port, so the host alone must not be
    // enough.
    EXPECT_FALSE(xhs::is_cdn_image("http://localhost:5101/pic/a.jpg"));
    EXPECT_FALSE(xhs::is_cdn_image("http://127.0.0.1:5101/pic/a.jpg"));
}

// An empty description leaves the bare label, with no space in front of it.
TEST(XiaohongshuNoteContent, SummaryIsTheDescriptionHeadAndTheTypeLabel) {
    EXPECT_EQ(xhs::note_summary("", true), "[Video]");
    EXPECT_EQ(xhs::note_summary("", false), "[Photo]");
    EXPECT_EQ(xhs::note_summary("海边的一天", false), "海边的一天 [Photo]");
    // Each of these characters takes three bytes in UTF-8, so a cut at 200 bytes would split the
    // 67th one. The expected head is 200 whole characters, followed by the label with no ellipsis.
    std::string long_text;
    for (int i = 0; i < 250; ++i) long_text += "字";
    std::string head;
    for (int i = 0; i < 200; ++i) head += "字";
    EXPECT_EQ(xhs::note_summary(long_text, true), head + " [Video]");  // characters, not bytes
}

// The token appears twice on purpose: the page must carry the link unchanged, while the explore
// address built from it takes the first value only.
const std::string NOTE_URL = "http://127.0.0.1:5101/user/profile/5e0/65a1b2c3d4e5f60718293a4b?xsec_token=T%3D&xsec_source=pc_user&xsec_token=again";
// It is built from NOTE_URL during dynamic initialisation, which runs in order of definition
// within a file, so it must stay below NOTE_URL.
const std::string FOOTER =
    "<hr style=\"margin: 20px 0; border: none; border-top: 1px solid #eee;\" />\n"
    "<p style=\"text-align: center; margin: 15px 0;\">\n"
    "<a href=\"" + NOTE_URL +
    "\" target=\"_blank\" style=\"color: #ff2442; text-decoration: none; font-weight: bold;\">View Original Note</a>\n"
    "</p>";

// The id and link are fixed here so that they agree with NOTE_URL and FOOTER; a test varies only
// the kind, the description and the media, given as pairs of kind and address.
xhs::NoteReading note(bool video, std::string description, std::vector<fetchers::MediaRef> media) {
    return {"65a1b2c3d4e5f60718293a4b", NOTE_URL, video, std::move(description), std::move(media)};
}

// The whole HTML is compared, so a changed space or newline fails the test. The poster counts
// towards the media count, and an empty description adds no block of its own.
TEST(XiaohongshuNoteContent, VideoNoteWithDownloadsOffShowsPosterAndLink) {
    const auto n = note(true, "", {{"image", "https://x.xhscdn.com/poster.jpg"}});
    EXPECT_EQ(xhs::note_content_html(n, false, {}),
              "<div style=\"background:#f5f5f5;padding:8px 12px;border-radius:4px;margin-bottom:15px;\">\n"
              "<strong>Type:</strong> Video | <strong>Media Count:</strong> 1\n"
              "</div>\n"
              "<div style=\"margin-top: 20px;\">\n"
              "<img src=\"https://x.xhscdn.com/poster.jpg\" style=\"max-width: 100%; margin: 10px 0; border-radius: 8px;\" "
              "alt=\"Video Cover\" />\n"
              "<div style=\"margin: 15px 0; text-align: center;\">\n"
              "<p style=\"color:#666;font-size:14px;\">📹 Video Note</p>\n"
              "<p style=\"margin-top:10px;\"><a href=\"" + NOTE_URL +
                  "\" target=\"_blank\" style=\"color:#ff2442; font-weight:bold;\">Watch on Xiaohongshu</a></p>\n"
                  "</div>\n"
                  "</div>\n" +
                  FOOTER);
    // Without media the count is left out; a photo note without pictures has no gallery block.
    EXPECT_EQ(xhs::note_content_html(note(false, "", {}), false, {}),
              "<div style=\"background:#f5f5f5;padding:8px 12px;border-radius:4px;margin-bottom:15px;\">\n"
              "<strong>Type:</strong> Photo\n"
              "</div>\n" +
                  FOOTER);
}

TEST(XiaohongshuNoteContent, DownloadsOnWriteWhatArrived) {
    util::TempDir dir(std::filesystem::temp_directory_path(), "tw-xhs-content-");
    const auto file = dir.path() / "65a1b2c3d4e5f60718293a4b.mp4";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before its size is read. 1572864 / 1048576 gives the "1.5 MB" expected below.
    std::ofstream(file, std::ios::binary) << std::string(1572864, 'x');  // 1.5 MiB
    const auto video = note(true, "一行\n两行", {{"video", "https://v.xhscdn.com/stream/a.mp4"}});
    const std::string open_link = "<p style=\"margin-top:10px;\"><a href=\"" + NOTE_URL +
                                  "\" target=\"_blank\" style=\"color:#ff2442;\">Open in Xiaohongshu</a></p>\n";
    // An attempt with a stored file gives the "Video Downloaded" box, showing the file's name
    // without its directory; an attempt without a file, as in the second case below, gives the
    // failure box. Both keep the link to the note.
    xhs::NoteDownloads got;
    got.video_attempted = true;
    got.video = file;
    // Both outcomes share this opening, in which the description's newline has become a br tag.
    const std::string head =
        "<div style=\"background:#f5f5f5;padding:8px 12px;border-radius:4px;margin-bottom:15px;\">\n"
        "<strong>Type:</strong> Video | <strong>Media Count:</strong> 1\n"
        "</div>\n"
        "<div style=\"margin: 15px 0; line-height: 1.8; font-size: 15px;\">\n"
        "一行<br>两行\n"
        "</div>\n"
        "<div style=\"margin-top: 20px;\">\n";
    EXPECT_EQ(xhs::note_content_html(video, true, got),
              head +
                  "<div style=\"margin: 15px 0; background: #f8f8f8; padding: 15px; border-radius: 8px;\">\n"
                  "<p style=\"color:#333;font-size:14px;margin-bottom:8px;\"><strong>Video Downloaded</strong></p>\n"
                  "<p style=\"color:#666;font-size:13px;\">File: 65a1b2c3d4e5f60718293a4b.mp4</p>\n"
                  "<p style=\"color:#666;font-size:13px;\">Size: 1.5 MB</p>\n" +
                  open_link + "</div>\n</div>\n" + FOOTER);
    xhs::NoteDownloads failed;
    failed.video_attempted = true;
    EXPECT_EQ(xhs::note_content_html(video, true, failed),
              head +
                  "<div style=\"margin: 15px 0; background: #fff3cd; padding: 15px; border-radius: 8px;\">\n"
                  "<p style=\"color:#856404;\">Video download failed</p>\n" +
                  open_link + "</div>\n</div>\n" + FOOTER);

    // Photos: only the pictures that were stored are written, numbered as written.
    const auto photos = note(false, "", {{"image", "https://p.xhscdn.com/1.jpg"}, {"image", "https://p.xhscdn.com/2.jpg"},
                                         {"image", "https://p.xhscdn.com/3.jpg"}});
    xhs::NoteDownloads some;
    // Entries pair with the note's media by position, so the empty first one drops 1.jpg. The
    // second picture is then labelled Image1, since numbering follows what is written. The src
    // stays the remote address, which is why one video file can stand for both stored pictures.
    some.images = {std::nullopt, file, file};
    const std::string html = xhs::note_content_html(photos, true, some);
    EXPECT_EQ(html.find("1.jpg"), std::string::npos);
    EXPECT_NE(html.find("<img src=\"https://p.xhscdn.com/2.jpg\" style=\"max-width: 100%; margin: 10px 0; border-radius: 8px;\" "
                        "alt=\"Image1\" />\n<img src=\"https://p.xhscdn.com/3.jpg\" style=\"max-width: 100%; margin: 10px 0; "
                        "border-radius: 8px;\" alt=\"Image2\" />"),
              std::string::npos)
        << html;
}

// The stream is chosen by its media kind, not its position, so a picture listed before it does not
// matter. With no stream, the address is built on the mapped web origin from the note's id, and
// the token stays percent-encoded as T%3D.
TEST(XiaohongshuNoteContent, VideoIsDownloadedFromItsStreamElseItsExplorePage) {
    testing::EnvGuard env;
    env.set("TARNWICKET_HOST_MAP", HOST_MAP);
    EXPECT_EQ(xhs::video_download_url(note(true, "", {{"image", "https://x.xhscdn.com/p.jpg"}, {"video", "https://v/s.mp4"}})),
              "https://v/s.mp4");
    // The first value of each query parameter, as the note link carries them.
    EXPECT_EQ(xhs::video_download_url(note(true, "", {{"image", "https://x.xhscdn.com/p.jpg"}})),
              "http://127.0.0.1:5101/explore/65a1b2c3d4e5f60718293a4b?xsec_token=T%3D&xsec_source=pc_user");
}

}  // namespace
}  // namespace tarnwicket
