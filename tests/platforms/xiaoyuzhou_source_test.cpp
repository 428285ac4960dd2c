// The Xiaoyuzhou podcast source through XiaoyuzhouFetcher in real mode against a fixture podcast site
// on loopback: input forms, the request a desktop Chrome sends, episodes as items, the cap, and the
// walls the site puts up, which fail the fetch with the reason instead of passing for an empty podcast.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <nlohmann/json.hpp>

#include "fetchers/adapters.h"
#include "platforms/registry.h"
#include "platforms/xiaoyuzhou/source.h"
#include "shell/config.h"
#include "support/log_capture.h"
#include "support/page_server.h"
#include "support/test_env.h"
#include "support/xiaoyuzhou_fixture.h"
#include "util/files.h"

namespace tarnwicket::platforms::xiaoyuzhou {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// An unopened or missing file reads as an empty string instead of throwing, so a file that was
// never written shows up as a failed comparison with the expected bytes.
std::string file_text(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// The error code keeps a directory that cannot be opened from throwing; it then gives an empty
// set, the same as an empty directory. The set drops the listing order, which the file system does
// not promise.
std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
    return out;
}

constexpr const char* PID = "6021f949a789fc4a0ea5e4f9";

// Points the real fetcher at a page server on loopback. Both members are built before the
// constructor body runs, so the server's port is already known when the host map is written.
class XiaoyuzhouSource : public ::testing::Test {
protected:
    // The flag selects the real source, and the host map sends what would go to the podcast site
    // to the loopback server. The item links come out with the same origin, which is why the tests
    // expect origin() in them.
    XiaoyuzhouSource() {
        env_.set("XIAOYUZHOU_USE_REAL", "1");
        env_.set("TARNWICKET_HOST_MAP", json{{"xiaoyuzhou.web", origin()}}.dump());
    }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(site_.port()); }
    // The default path is the page a bare PID leads to. A test that fetches another address or
    // another id has to pass the matching path itself.
    void serve(const json& podcast, const std::string& path = std::string("/podcast/") + PID) {
        site_.page(path, testing::xiaoyuzhou_podcast_page(podcast));
    }
    // Goes through the registry, so a test covers the way from the user's input to the finished
    // items and not only the page parser.
    std::vector<fetchers::FetchedItem> fetch(const std::string& uid, int limit = 10) {
        return platforms::get_fetcher("xiaoyuzhou")->fetch_recent(uid, limit);
    }
    testing::EnvGuard env_;
    testing::PageServer site_;
};

TEST_F(XiaoyuzhouSource, AddressWithQueryBareIdAndOtherAddressesOpenTheirPageAsChromeWould) {
    serve(testing::xiaoyuzhou_podcast(
        json::array({testing::xiaoyuzhou_episode("65a1b2c3d4e5f60718293a4b", "第一期", 3725, "2024-01-15T10:30:00.000Z", origin())}),
        origin()));
    // This page lies outside /podcast/, so it is reached only if a full address is opened as given
    // and not reduced to a podcast id.
    serve(testing::xiaoyuzhou_podcast(json::array({testing::xiaoyuzhou_episode("e2", "别处", 60, "", origin())}), origin()),
          "/elsewhere/page");
    struct Case {
        std::string input;
        std::string path;
    };
    // The first two inputs come down to the same page: one is a share link on the public host with
    // a query, the other the bare id with spaces around it. The share link still arrives on
    // loopback because of the host map.
    const std::vector<Case> cases = {
        {std::string("https://www.xiaoyuzhoufm.com/podcast/") + PID + "?utm_source=share&s=abc",
         std::string("/podcast/") + PID},
        {std::string("  ") + PID + " ", std::string("/podcast/") + PID},
        {origin() + "/elsewhere/page", "/elsewhere/page"},  // another address is fetched as it is
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        // The first two cases share a path and the server keeps its record of requests between
        // them, so the count goes from 0 to 1 and then from 1 to 2. Comparing with the count
        // before the fetch checks that each input causes exactly one request.
        const size_t before = site_.requests_to(c.path).size();
        auto items = fetch(c.input);
        ASSERT_EQ(items.size(), 1u);
        auto seen = site_.requests_to(c.path);
        ASSERT_EQ(seen.size(), before + 1);
        const auto& h = seen.back().headers;
        // A header that was not sent reads as an empty string, so the check below fails with a
        // readable difference instead of dereferencing the end iterator.
        auto header = [&](const std::string& name) {
            auto it = h.find(name);
            return it == h.end() ? std::string() : it->second;
        };
        // The value is written out here, while the download test compares with
        // net::CHROME_USER_AGENT. A change to what the page request sends therefore has to be made
        // here as well.
        EXPECT_EQ(header("User-Agent"),
                  "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
                  "Chrome/122.0.0.0 Safari/537.36");
        EXPECT_EQ(header("Accept"), "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8");
        EXPECT_EQ(header("Accept-Language"), "zh-CN,zh;q=0.9,en;q=0.8");
    }
}

TEST_F(XiaoyuzhouSource, EpisodesBecomeItemsWithIdLengthTimeAndCover) {
    // An episode that carries its id under "id" and its date under "publishedAt". The usual keys
    // are erased, not left empty, so the fallback is tested on absent fields.
    json no_eid = testing::xiaoyuzhou_episode("", "只有 id", 0, "", origin());
    no_eid.erase("eid");
    no_eid["id"] = "66aa00bb11cc22dd33ee44ff";
    no_eid.erase("pubDate");
    no_eid["publishedAt"] = "2024-02-01T08:00:00+08:00";
    // Neither "eid" nor "id" is left on this one. It is served last, and the count of three items
    // below shows that it is dropped while the others are kept.
    json no_id = testing::xiaoyuzhou_episode("", "没有 id", 10, "", origin());
    no_id.erase("eid");
    serve(testing::xiaoyuzhou_podcast(
              json::array({testing::xiaoyuzhou_episode("65a1b2c3d4e5f60718293a4b", "第一期", 3725,
                                                       "2024-01-15T10:30:00.000Z", origin()),
               testing::xiaoyuzhou_episode("65a1b2c3d4e5f60718293a4c", "短的一期", 59, "not a date", origin()), no_eid,
               no_id}),
              origin()));
    // Nineteen characters cover the text up to the seconds, as in 2024-01-15T10:30:00, without
    // fraction or offset. Texts of that form sort in time order, and a fetch within the same
    // second compares equal, which the check for "not before" allows.
    const auto before = fetchers::iso_text(fetchers::DateTime::utc(std::chrono::system_clock::now())).substr(0, 19);
    auto items = fetch(PID);
    ASSERT_EQ(items.size(), 3u);

    EXPECT_EQ(items[0].platform_item_id, "65a1b2c3d4e5f60718293a4b");
    EXPECT_EQ(items[0].url, origin() + "/episode/65a1b2c3d4e5f60718293a4b");
    EXPECT_EQ(items[0].title, "第一期");
    EXPECT_EQ(items[0].duration_sec, 3725);
    // The page's "Z" becomes "+00:00" and the zero milliseconds disappear.
    EXPECT_EQ(items[0].published_at, "2024-01-15T10:30:00+00:00");
    EXPECT_EQ(items[0].cover_url, origin() + "/img/podcast-small.jpg");  // the header's podcast cover comes first

    EXPECT_EQ(items[1].duration_sec, 59);
    EXPECT_GE(items[1].published_at.substr(0, 19), before);  // an unreadable date gives the fetch time

    EXPECT_EQ(items[2].platform_item_id, "66aa00bb11cc22dd33ee44ff");
    // A date with its own offset keeps it: 08:00 at +08:00 is not rewritten as midnight UTC.
    EXPECT_EQ(items[2].published_at, "2024-02-01T08:00:00+08:00");
    EXPECT_EQ(items[2].duration_sec, 1);  // no length and no probe: a playable episode of unknown length
}

TEST_F(XiaoyuzhouSource, WithoutAPodcastImageTheCoverIsTheEpisodeCover) {
    // The counterpart of the cover check in the test above. With the podcast's "image" gone, the
    // cover is the episode's own picture, which the fixture names after the episode id.
    json podcast = testing::xiaoyuzhou_podcast(
        json::array({testing::xiaoyuzhou_episode("65a1b2c3d4e5f60718293a4b", "第一期", 60, "", origin())}), origin());
    podcast.erase("image");
    serve(podcast);
    auto items = fetch(PID);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].cover_url, origin() + "/img/65a1b2c3d4e5f60718293a4b.jpg");
}

TEST_F(XiaoyuzhouSource, ThirtyOnThePageAndLimitTenGiveTheFirstTenInPageOrder) {
    json episodes = json::array();
    // Numbering from 100 keeps the ids equally long, from ep100 to ep129. The episodes share one
    // publish time, so the dates give no order of their own and the expected ep100 to ep109 is the
    // page's order.
    for (int i = 0; i < 30; ++i)
        episodes.push_back(testing::xiaoyuzhou_episode("ep" + std::to_string(100 + i), "第" + std::to_string(i) + "期",
                                                       600, "2024-01-01T00:00:00Z", origin()));
    serve(testing::xiaoyuzhou_podcast(episodes, origin()));
    auto items = fetch(PID, 10);
    ASSERT_EQ(items.size(), 10u);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(items[static_cast<size_t>(i)].platform_item_id, "ep" + std::to_string(100 + i));
}

// Calls podcast_info and episode_article directly on fixture data, with no page server. The host
// map and the fixture get the same address, so each link in the expected text starts with it.
TEST(XiaoyuzhouEpisodeArticle, ContentHeaderLengthNotesAudioLinkAndAbout) {
    testing::EnvGuard env;
    env.set("TARNWICKET_HOST_MAP", R"({"xiaoyuzhou.web": "http://127.0.0.1:9"})");
    const std::string o = "http://127.0.0.1:9";
    const json podcast = testing::xiaoyuzhou_podcast(json::array(), o);
    const auto info = podcast_info(podcast, PID);
    // The author differs from the podcast title and from the hosts named in the content header, so
    // a mix-up between these fields would be noticed.
    EXPECT_EQ(info.author, "环路工作室");
    json ep = testing::xiaoyuzhou_episode("e1", "第一期", 3725, "", o);
    auto a = episode_article(info, ep, fetchers::DateTime::utc(std::chrono::system_clock::now()));
    ASSERT_TRUE(a);
    // The content is compared as a whole, so a change to a style, the order of the blocks or a
    // line break has to be repeated here. The length 3725 is 1 hour, 2 minutes and 5 seconds,
    // shown as 1:02:05 with the hour unpadded. The header shows the podcast's small cover and the
    // body the episode's picture.
    EXPECT_EQ(*a->content,
              "<div style=\"font-size:16px;line-height:1.8;color:#333\">\n"
              "<div style=\"display:flex;align-items:center;gap:12px;padding:12px;border-left:4px solid "
              "#112233;background:#fafafa;margin-bottom:16px\">\n"
              "<img src=\"" + o + "/img/podcast-small.jpg\" alt=\"环路电台\" "
              "style=\"width:56px;height:56px;border-radius:6px;flex-shrink:0\" />\n"
              "<div><div style=\"font-weight:600\">环路电台</div><div style=\"color:#666;font-size:13px\">"
              "主播：主播甲, 主播乙</div></div>\n"
              "</div>\n"
              "<p><img src=\"" + o + "/img/e1.jpg\" alt=\"第一期\" style=\"max-width:100%;height:auto;border-radius:8px\" /></p>\n"
              "<p><strong>⏱ 时长：</strong>1:02:05</p>\n"
              "<div><p>第一期 的节目笔记</p></div>\n"
              "<p style=\"margin-top:12px\"><audio controls src=\"" + o + "/audio/e1.m4a\" style=\"width:100%\"></audio></p>\n"
              "<p style=\"margin-top:12px\"><a href=\"" + o + "/episode/e1\" style=\"color:#2a9eed\">在小宇宙打开 &rarr;</a></p>\n"
              "<hr style=\"margin:20px 0;border:none;border-top:1px solid #eee\" /><div style=\"color:#888;font-size:13px\">\n"
              "<p><strong>关于节目：</strong>每周一聊</p>\n"
              "<p>一档关于环路的节目</p>\n"
              "<p>👥 12,345 订阅 · 🎧 共 30 集</p>\n"
              "</div>\n"
              "</div>");
    // The article title carries the podcast name in brackets. The fetched item in the earlier test
    // has the bare episode title, while the names of downloaded files are built from this longer
    // form.
    EXPECT_EQ(a->title, "[环路电台] 第一期");
    // The summary is different text from the shownotes in the content, and it keeps its line break
    // as a plain newline.
    EXPECT_EQ(a->summary, "本期节目 第一期\n第二行");
    EXPECT_EQ(a->category, "播客");
    ASSERT_EQ(a->media.size(), 1u);
    EXPECT_EQ(a->media[0].type, "audio/mpeg");

    // Without shownotes the description is shown escaped, its line breaks as <br>.
    ep.erase("shownotes");
    // Holds the three characters that need care. Escaping has to come before the line break is
    // turned into a tag, otherwise the <br> itself would be escaped and shown as text.
    ep["description"] = "a < b\n& c";
    ep["duration"] = 59;
    a = episode_article(info, ep, fetchers::DateTime::utc(std::chrono::system_clock::now()));
    ASSERT_TRUE(a);
    EXPECT_NE(a->content->find("\n<p>a &lt; b<br>&amp; c</p>\n"), std::string::npos) << *a->content;
    // Below one hour the hour part is left out, but the minutes stay even at zero: 59 seconds
    // gives 0:59.
    EXPECT_NE(a->content->find("<strong>⏱ 时长：</strong>0:59</p>"), std::string::npos);
}

// The site's walls: a refusal status, a verification page where the podcast page should be (also
// after a redirect), a page whose document is cut or lacks the podcast, and no answer at all. Each is
// a failed fetch with the reason.
TEST_F(XiaoyuzhouSource, WallsFailTheFetchWithTheReason) {
    site_.handle("/podcast/refused", [](const httplib::Request&, httplib::Response& res) {
        res.status = 403;
        res.set_content("<html><body>Forbidden</body></html>", "text/html");
    });
    // A page of its own with no podcast data in it. The expected error is about the script tag, so
    // the fetch recognises this wall by what the page lacks and not by a status.
    site_.page("/podcast/verify", "<html><head><title>安全验证</title></head><body><div id=\"captcha\">请完成安全验证"
                                  "</div></body></html>");
    // The redirect is followed and the page it ends on is judged, so "moved" gives the same error
    // as "verify".
    site_.handle("/podcast/moved", [](const httplib::Request&, httplib::Response& res) {
        res.status = 302;
        res.set_header("Location", "/podcast/verify");
    });
    // The script tag is complete but its JSON stops inside a key, so the failure comes from the
    // parser and not from the search for the tag.
    site_.page("/podcast/cut", "<script id=\"__NEXT_DATA__\" type=\"application/json\">{\"props\": {\"pageP</script>");
    site_.page("/podcast/nopod",
               "<script id=\"__NEXT_DATA__\" type=\"application/json\">{\"props\":{\"pageProps\":{}}}</script>");
    // The "episodes" key is removed altogether, which is an error. A list that is present but
    // empty is a success, as the next test shows.
    json no_episodes = testing::xiaoyuzhou_podcast(json::array(), origin());
    no_episodes.erase("episodes");
    serve(no_episodes, "/podcast/noepisodes");
    struct Case {
        std::string uid;
        // Only the start of the message is compared, because some messages go on with details,
        // such as the JSON parser's own wording.
        std::string error_start;
    };
    const std::vector<Case> cases = {
        {"refused", "HTTP 403 for " + origin() + "/podcast/refused"},
        {"verify", "__NEXT_DATA__ script tag not found on page"},
        {"moved", "__NEXT_DATA__ script tag not found on page"},
        {"cut", "Failed to parse __NEXT_DATA__ JSON: "},
        {"nopod", "Could not find podcast at props.pageProps.podcast: "},
        {"noepisodes", "Podcast has no episodes in __NEXT_DATA__"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uid);
        // A new capture for each case, so a line logged by an earlier case cannot satisfy the
        // check of a later one.
        testing::LogCapture log;
        try {
            fetch(c.uid);
            // Records the failure without throwing, so the remaining cases still run.
            ADD_FAILURE() << "no error";
        } catch (const fetchers::SourceFailed& e) {
            EXPECT_EQ(std::string(e.what()).substr(0, c.error_start.size()), c.error_start);
            EXPECT_TRUE(log.contains(std::string("ERROR ") + e.what()));
        }
    }

    // Replaces the fixture's host map with a loopback port that nothing listens on, so the
    // connection itself fails and there is no status to report.
    testing::EnvGuard gone({{"TARNWICKET_HOST_MAP",
                             json{{"xiaoyuzhou.web", "http://127.0.0.1:" + std::to_string(testing::free_port())}}.dump()}});
    try {
        fetch(PID);
        ADD_FAILURE() << "no error";
    } catch (const fetchers::SourceFailed& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Failed to fetch podcast page: ", 0), 0u) << e.what();
    }
}

TEST_F(XiaoyuzhouSource, APodcastWithAnEmptyEpisodeListIsAnEmptySuccess) {
    serve(testing::xiaoyuzhou_podcast(json::array(), origin()));
    EXPECT_TRUE(fetch(PID).empty());
}

// With downloads on, each episode's audio is streamed into the podcast's download folder as Chrome
// would fetch it; a refused one and one already there leave the folder as it was.
TEST_F(XiaoyuzhouSource, DownloadsEpisodeAudioIntoThePodcastFolderAsChrome) {
    testing::ScratchRoots roots;
    set_download_audio_for_tests(true);
    std::string audio(200000, '\0');
    // Fills the audio with a pattern that repeats every 251 bytes, starting 0, 31, 62. The period
    // does not line up with buffer sizes that are powers of two, so a lost, repeated or swapped
    // block changes the content. The zero bytes would also expose handling as a C string.
    for (size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<char>(i * 31 % 251);
    site_.handle("/audio/ok1.m4a", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(audio, "audio/mp4");
    });
    site_.handle("/audio/gone2.m4a", [](const httplib::Request&, httplib::Response& res) {
        res.status = 404;
        res.set_content("no such episode", "text/plain");
    });
    site_.handle("/audio/have3.m4a", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("new bytes", "audio/mp4");
    });
    serve(testing::xiaoyuzhou_podcast(json::array({testing::xiaoyuzhou_episode("ok1", "第一期", 60, "", origin()),
                                                   testing::xiaoyuzhou_episode("gone2", "第二期", 60, "", origin()),
                                                   testing::xiaoyuzhou_episode("have3", "第三期", 60, "", origin())}),
                                      origin()));
    const fs::path dir = shell::cache_root() / "downloads" / "xiaoyuzhou" / PID;
    fs::create_directories(dir);
    // The old file must have exactly the name the downloader works out from the article title and
    // the episode id, otherwise it would not count as already there.
    const std::string kept = audio_file_name("[环路电台] 第三期", "have3");
    std::ofstream(dir / kept) << "old bytes";

    testing::LogCapture log;
    auto items = fetch(PID);
    // The setting is not tied to an object of this test, so it is put back by hand, before an
    // assertion can end the test early.
    set_download_audio_for_tests(std::nullopt);
    // The episode whose audio is refused still becomes an item: a failed download costs the file,
    // not the episode.
    EXPECT_EQ(items.size(), 3u);

    const std::string got = audio_file_name("[环路电台] 第一期", "ok1");
    // Comparing the full set of names also rules out a file for the refused episode and a partial
    // file left over.
    EXPECT_EQ(names_in(dir), (std::set<std::string>{got, kept}));
    // Compared inside EXPECT_TRUE so that a mismatch does not print 200,000 binary bytes.
    EXPECT_TRUE(file_text(dir / got) == audio);
    EXPECT_EQ(file_text(dir / kept), "old bytes");
    EXPECT_TRUE(log.contains("Downloaded: " + got + " (0.2 MB)"));
    EXPECT_TRUE(log.contains("HTTP 404"));
    EXPECT_TRUE(log.contains("Already downloaded: " + kept));
    EXPECT_TRUE(site_.requests_to("/audio/have3.m4a").empty());

    const auto seen = site_.requests_to("/audio/ok1.m4a");
    ASSERT_EQ(seen.size(), 1u);
    auto header = [&](const std::string& name) {
        auto it = seen.front().headers.find(name);
        return it == seen.front().headers.end() ? std::string() : it->second;
    };
    EXPECT_EQ(header("User-Agent"), net::CHROME_USER_AGENT);
    // The referrer is the site's root with its slash, not the address of the podcast page.
    EXPECT_EQ(header("Referer"), origin() + "/");
    EXPECT_EQ(header("sec-ch-ua-platform"), "\"Windows\"");
}

// The streamed download keeps nothing but a whole file: a refusal and a lost transfer leave no
// ".part" behind.
TEST(XiaoyuzhouDownload, OnlyAWholeAnswerBecomesTheFile) {
    testing::PageServer site;
    site.handle("/a", [](const httplib::Request&, httplib::Response& res) { res.set_content("abc", "audio/mp4"); });
    site.handle("/cut", [](const httplib::Request&, httplib::Response& res) {
        // Sends 7 bytes and then gives up, so the client has seen a good status and some data
        // before the transfer breaks. Only the missing end of the chunked body tells it that the
        // file is incomplete.
        res.set_chunked_content_provider("audio/mp4", [](size_t, httplib::DataSink& sink) {
            sink.write("partial", 7);
            return false;  // the connection drops before the end
        });
    });
    util::TempDir tmp(fs::temp_directory_path());
    const fs::path target = tmp.path() / "episode.mp3";
    EXPECT_EQ(download_as_chrome(site.url("/a"), {}, 10, target), 200);
    EXPECT_EQ(file_text(target), "abc");
    // Clears the first result, since the checks below expect the folder to be empty after each
    // failure.
    fs::remove(target);

    // A refusal by the server comes back as its status, while a lost or impossible connection
    // throws. Callers have to handle both.
    EXPECT_EQ(download_as_chrome(site.url("/missing"), {}, 10, target), 404);
    EXPECT_TRUE(names_in(tmp.path()).empty());
    EXPECT_THROW(download_as_chrome(site.url("/cut"), {}, 10, target), std::runtime_error);
    EXPECT_TRUE(names_in(tmp.path()).empty());
    EXPECT_THROW(download_as_chrome("http://127.0.0.1:" + std::to_string(testing::free_port()) + "/x", {}, 10, target),
                 std::runtime_error);
    EXPECT_TRUE(names_in(tmp.path()).empty());
}

}  // namespace
}  // namespace tarnwicket::platforms::xiaoyuzhou
