// Media capture against fixture video pages on loopback: each platform's page loads its media by
// script from a fixture CDN, the capture's private browser (on a temporary profile that got the
// platform profile's login cookie) listens, the right stream is picked by host and path, the download
// carries the captured cookies and the desktop Chrome identity (the CDN refuses anything else), and the
// result is an MP3 ffprobe accepts. After every path the cache holds only the result and the temp root
// nothing at all.
#include <gtest/gtest.h>

#include <algorithm>

#include "app/media_hooks.h"
#include "browser/hygiene.h"
#include "browser/launch_options.h"
#include "browser/pool.h"
#include "media/audio.h"
#include "platforms/bilibili/capture.h"
#include "platforms/douyin/capture.h"
#include "platforms/kuaishou/capture.h"
#include "platforms/tiktok/capture.h"
#include "platforms/weibo/capture.h"
#include "platforms/xiaohongshu/capture.h"
#include "platforms/xiaoyuzhou/capture.h"
#include "shell/config.h"
#include "shell/hosts.h"
#include "support/capture_fixture.h"
#include "support/log_capture.h"
#include "support/login_sites.h"
#include "support/media_fakes.h"
#include "support/test_env.h"
#include "util/process.h"
#include "util/text.h"

namespace tarnwicket::platforms {
namespace {

namespace fs = std::filesystem;
using testing::list_dir;

// ffprobe's codec of the first audio stream, "" when there is none.
std::string audio_codec(const fs::path& p) {
    // Errors are the only log output let through, and csv=p=0 drops the section name, so what
    // remains is the bare codec name and a line break, which the trim removes.
    auto r = util::run_process({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                                "stream=codec_name", "-of", "csv=p=0", p.string()});
    return util::trim(r.out);
}

// Each test logs a profile in with profile_for, registers the page and its media at the fixture
// sites, runs a platform's capture, and ends by comparing the directories and the tracked browsers
// with what should be left.
class Capture : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no capture is tried
        // without a display.
        ASSERT_TRUE(display.ok()) << "no display for the capture's visible browser";
        auto& env = roots.guard();
        env.set("TARNWICKET_BROWSER_PATH", "/usr/bin/chromium");
        env.set("TARNWICKET_BROWSER_EXTRA_ARGS", testing::NO_OUTSIDE_BROWSER_ARGS);
        env.set("TARNWICKET_HOST_MAP", sites.host_map());
        env.set("TARNWICKET_PAUSE_SCALE", "0.05");
        // This has to follow the env.set calls, since the map is loaded from the variable set
        // above; without it the captures would not take the loopback addresses for the platforms'
        // hosts.
        shell::load_host_map();
        // The baseline is taken before the test starts a browser, so that expect_clean can tell a
        // leftover browser from one that was already tracked.
        tracked_before = browser::tracked_chrome_pids();
    }
    // TearDown runs before the members are destroyed, so a pooled browser is closed while its
    // profile directory and its display still exist.
    void TearDown() override { browser::quit_all_pooled(); }

    // The platform's profile, logged in at the fixture site.
    void profile_for(const std::string& platform) {
        const fs::path p = roots.dir() / "profiles" / platform;
        testing::make_capture_profile(p, sites);
        // The variable name is built from the platform's name: "bilibili" sets
        // BILIBILI_PROFILE_DIR. This must happen before the capture is called, as that is how the
        // capture finds the profile to take cookies from.
        roots.guard().set(util::to_upper(platform) + "_PROFILE_DIR", p.string());
    }
    // What every download must carry: the identity, the page as referer, the profile's login cookie.
    std::map<std::string, std::string> needs(const std::string& referer) const {
        // The map is handed to sites.media as the condition for serving a file, so a download
        // without one of these headers is refused and the test fails by getting no result.
        return {{"User-Agent", testing::DESKTOP_CHROME}, {"Referer", referer}, {"Cookie", "SESSDATA=profile-sess"}};
    }
    // Nothing outlived the call: the cache holds `expected` alone, the temp root nothing, and no
    // browser the capture started is still tracked or running.
    void expect_clean(const std::vector<std::string>& expected) {
        // The whole list is compared, so a partial download or an unconverted stream left beside
        // the result fails too. The expected names must be in the order list_dir gives them.
        EXPECT_EQ(list_dir(media::cache_dir()), expected);
        EXPECT_EQ(list_dir(shell::temp_root()), std::vector<std::string>{});
        EXPECT_EQ(browser::tracked_chrome_pids(), tracked_before);
    }

    testing::VisibleDisplay display;
    testing::ScratchRoots roots;
    testing::CaptureSites sites;
    // The sample media are made under roots.dir(), so this member has to stay below roots in the
    // declaration order.
    testing::CaptureMedia media{roots.dir() / "media"};
    std::vector<pid_t> tracked_before;
};

TEST_F(Capture, BilibiliTakesTheAudioStreamByHostAndPathNotATrackingCallThatNamesIt) {
    profile_for("bilibili");
    const std::string page = sites.page("/video/BV1ok");
    // Both streams are really served, so picking the wrong one shows up in the served counts below
    // and not merely as a failed download.
    sites.media("/upgcxcode/11/a-30280.m4s", media.audio_m4s, "video/mp4", needs(page));
    sites.media("/upgcxcode/11/v-30080.m4s", media.video_only, "video/mp4", needs(page));
    // The tracking call comes first and carries the audio stream's address in its query.
    sites.video_page("/video/BV1ok", {sites.page("/log?u=" + sites.cdn_url("/upgcxcode/11/a-30280.m4s")),
                                      "/upgcxcode/11/v-30080.m4s?e=ig", "/upgcxcode/11/a-30280.m4s?e=ig&deadline=9"});
    testing::LogCapture logs;
    auto mp3 = bilibili::extract_audio_bilibili(page, "BV1ok", media::cache_dir());
    ASSERT_TRUE(mp3.has_value());
    EXPECT_EQ(*mp3, media::cache_dir() / "BV1ok.mp3");
    EXPECT_EQ(audio_codec(*mp3), "mp3");
    EXPECT_TRUE(media::probe_audio_ok(*mp3));
    EXPECT_EQ(sites.served("/upgcxcode/11/a-30280.m4s"), 1);
    EXPECT_EQ(sites.served("/upgcxcode/11/v-30080.m4s"), 0);  // the video stream is never fetched
    // A second request here would mean that the capture took the tracking call for the stream and
    // tried to download it.
    EXPECT_EQ(sites.site.requests_to("/log").size(), 1u);     // only the page's own call
    EXPECT_TRUE(logs.contains("bilibili: rendering " + page));
    expect_clean({"BV1ok.mp3"});

    // Already there: given at once, no browser started.
    testing::LogCapture again;
    EXPECT_EQ(bilibili::extract_audio_bilibili(page, "BV1ok", media::cache_dir()), mp3);
    // A new log capture is needed for this check, because the first one already holds the
    // rendering line of the first call.
    EXPECT_FALSE(again.contains("bilibili: rendering"));
}

TEST_F(Capture, BilibiliClicksThePlayerAndFallsThroughToTheNextCandidate) {
    profile_for("bilibili");
    const std::string page = sites.page("/video/BV1click");
    // The first candidate is refused by the CDN; the second serves.
    sites.media("/up/a-30232.m4s", media.audio_m4s, "video/mp4", {{"X-Never", "1"}});
    sites.media("/up/a-30216.m4s", media.audio_m4s, "video/mp4", needs(page));
    // The page requests its media from the video element's click handler, so nothing is seen
    // unless the capture clicks the player. Three addresses are fetched, but the first and third
    // differ only in their query (x=1 and x=2), so two candidates remain. Fetch errors are
    // swallowed to let the loop reach the next address.
    sites.site.page("/video/BV1click", R"(<!doctype html><html><body>
<div class="bpx-player-video-wrap"><video width="200" height="120"></video></div><script>
document.querySelector('video').addEventListener('click', async () => {
  for (const u of )" + nlohmann::json({sites.cdn_url("/up/a-30232.m4s?x=1"), sites.cdn_url("/up/a-30216.m4s?x=1"),
                                        sites.cdn_url("/up/a-30232.m4s?x=2")}).dump() +
                                       R"() { try { await fetch(u, {mode: 'no-cors'}); } catch (e) {} }
});
</script></body></html>)");
    testing::LogCapture logs;
    auto mp3 = bilibili::extract_audio_bilibili(page, "BV1click", media::cache_dir());
    ASSERT_TRUE(mp3.has_value());
    EXPECT_TRUE(media::probe_audio_ok(*mp3));
    EXPECT_TRUE(logs.contains("candidate 2 of 2"));  // the repeated address counted once
    EXPECT_TRUE(logs.contains("HTTP 403 from "));
    expect_clean({"BV1click.mp3"});
}

TEST_F(Capture, APooledBrowserOnTheProfileDoesNotStopTheCapture) {
    profile_for("bilibili");
    // The pooled browser holds the profile and has a cookie the disk has not seen yet.
    sites.site.page("/fresh", "<html><body>fresh</body></html>", {{"Set-Cookie", "fresh=from-pool; Max-Age=600; Path=/"}});
    // The lambda is the factory the pool calls when it has no browser for this platform. The
    // browser it starts holds the profile directory for the rest of the test, while the capture
    // runs its own.
    auto pooled = browser::get_or_create_browser("bilibili", [] {
        auto o = browser::launch_options_for(browser::LaunchSite::platform_factory, "bilibili", true);
        return browser::BrowserHandle(cdp::Browser::launch(o));
    });
    // Opening this page is what gives the pooled browser the cookie; no other browser in the test
    // visits it.
    pooled->open(sites.page("/fresh"));
    const std::string page = sites.page("/video/BV1pool");
    auto need = needs(page);
    // This replaces the login cookie as the required one. The download passes only if the capture
    // took its cookies from the running browser, not just from the store on disk.
    need["Cookie"] = "fresh=from-pool";
    sites.media("/up/p-30280.m4s", media.audio_m4s, "video/mp4", need);
    sites.video_page("/video/BV1pool", {"/up/p-30280.m4s"});
    // The list is taken again after the pooled browser has started. The baseline from SetUp lacks
    // that browser, which is why this test makes its own checks instead of calling expect_clean.
    const auto tracked = browser::tracked_chrome_pids();

    auto mp3 = bilibili::extract_audio_bilibili(page, "BV1pool", media::cache_dir());
    ASSERT_TRUE(mp3.has_value());
    EXPECT_TRUE(media::probe_audio_ok(*mp3));
    // The pooled browser is alive, untouched, and still the only tracked one.
    EXPECT_EQ(pooled.url(), sites.page("/fresh"));
    EXPECT_EQ(browser::tracked_chrome_pids(), tracked);
    EXPECT_EQ(list_dir(media::cache_dir()), std::vector<std::string>{"BV1pool.mp3"});
    EXPECT_EQ(list_dir(shell::temp_root()), std::vector<std::string>{});
}

TEST_F(Capture, DouyinMuxesItsTwoStreamsOrUsesTheVideoAloneOrGivesNothingWithoutAudio) {
    profile_for("douyin");
    struct Case {
        const char* id;
        std::vector<std::pair<std::string, const std::string*>> streams;
        bool gives;
    };
    // The first case has silent video plus separate audio, which must be joined. The second has
    // one file with sound, which is enough by itself. The third has silent video alone, so there
    // is nothing to make an MP3 from and no file may be left.
    const Case cases[] = {
        {"dy1", {{"/v26/media-video-avc1/1.mp4", &media.video_only}, {"/v26/media-audio-und-mp4a/1.mp4", &media.audio_mp4}},
         true},
        {"dy2", {{"/v26/media-video-avc1/2.mp4", &media.video_tone}}, true},
        {"dy3", {{"/v26/media-video-avc1/3.mp4", &media.video_only}}, false},
    };
    std::vector<std::string> kept;
    for (const auto& c : cases) {
        const std::string page = sites.page(std::string("/video/") + c.id);
        // This address is on the same CDN but in neither the media-video nor the media-audio path,
        // so it has to be passed over although it is requested first and ends in .mp4.
        std::vector<std::string> fetches = {"/v26/other/ignored.mp4"};
        for (const auto& [path, body] : c.streams) {
            sites.media(path, *body, "video/mp4", needs(page));
            fetches.push_back(path + "?a=1");
        }
        sites.video_page(std::string("/video/") + c.id, fetches);
        testing::LogCapture logs;
        auto mp3 = douyin::extract_audio_douyin(page, c.id, media::cache_dir());
        EXPECT_EQ(mp3.has_value(), c.gives) << c.id;
        if (mp3) {
            EXPECT_EQ(audio_codec(*mp3), "mp3") << c.id;
            // The cache is shared by the cases, so the expected list grows: dy1.mp3 after the
            // first, dy1.mp3 and dy2.mp3 after the second, and the same two after the third.
            kept.push_back(std::string(c.id) + ".mp3");
        }
        // The warning depends on how many streams were captured, not on whether sound was found,
        // so dy2 gets it too even though its single file has audio.
        if (c.streams.size() == 1) {
            EXPECT_TRUE(logs.contains("no audio stream — output may be silent")) << c.id;
        }
        for (const auto& [path, body] : c.streams) EXPECT_EQ(sites.served(path), 1) << c.id << path;
        expect_clean(kept);
    }
}

TEST_F(Capture, TikTokSendsTheHeadersItsCdnInsistsOn) {
    profile_for("tiktok");
    const std::string page = sites.page("/@someone/video/7301");
    auto need = needs(page);
    need["Range"] = "bytes=0-";
    need["Sec-Fetch-Dest"] = "video";
    need["Sec-Fetch-Mode"] = "no-cors";
    need["Sec-Fetch-Site"] = "same-site";
    need["Accept-Encoding"] = "identity";
    // The origin is the mapped web host, so it has to be read after SetUp has loaded the host map.
    need["Origin"] = shell::host("tiktok.web");
    need["sec-ch-ua"] = "*";  // copied from what the page's player sent
    // The stream's path ends in a slash with no file extension, so the capture has to know it by
    // its path. The script requested before it comes from the same CDN and must not be taken.
    sites.media("/video/tos/alisg/tos-alisg-pve-0037/abc/", media.video_tone, "video/mp4", need);
    sites.video_page("/@someone/video/7301", {"/obj/static/player.js", "/video/tos/alisg/tos-alisg-pve-0037/abc/?mime_type=video_mp4"});
    auto mp3 = tiktok::extract_audio_tiktok(page, "7301", media::cache_dir());
    ASSERT_TRUE(mp3.has_value());
    EXPECT_TRUE(media::probe_audio_ok(*mp3));
    expect_clean({"7301.mp3"});
}

TEST_F(Capture, KuaishouAndWeiboTakeTheFirstMp4OfTheirCdn) {
    profile_for("kuaishou");
    profile_for("weibo");
    const std::string ks = sites.page("/short-video/3x1");
    sites.media("/upic/2024/ks.mp4", media.video_tone, "video/mp4", needs(ks));
    // Two decoys come before the stream: a call to the site that names an mp4 of the CDN in its
    // query, and a playlist that is on the CDN but is no mp4. Matching the text of the whole
    // address would pick the first.
    sites.video_page("/short-video/3x1", {sites.page("/log?v=" + sites.cdn_url("/upic/x.mp4")), "/upic/2024/ks.m3u8",
                                          "/upic/2024/ks.mp4?tag=1"});
    ASSERT_TRUE(kuaishou::extract_audio_kuaishou(ks, "3x1", media::cache_dir()).has_value());
    expect_clean({"3x1.mp3"});

    const std::string wb = sites.page("/tv/show/4950");
    sites.media("/o0/wb.mp4", media.video_tone, "video/mp4", needs(wb));
    // The cover image comes from the CDN directory of the video, so the host alone does not decide
    // the choice; the file must be an mp4 as well.
    sites.video_page("/tv/show/4950", {"/o0/cover.jpg", "/o0/wb.mp4?label=mp4_720p"});
    auto mp3 = weibo::extract_audio_weibo(wb, "4950", media::cache_dir());
    ASSERT_TRUE(mp3.has_value());
    EXPECT_TRUE(media::probe_audio_ok(*mp3));
    EXPECT_EQ(sites.served("/o0/wb.mp4"), 1);
    expect_clean({"3x1.mp3", "4950.mp3"});
}

TEST_F(Capture, XiaohongshuReadsTheStreamFromThePageState) {
    profile_for("xiaohongshu");
    // Unlike the other video platforms here, the downloads must name the site's root as referer,
    // not the page of the note.
    const std::string root = shell::host("xiaohongshu.web") + "/";
    sites.media("/stream/note.mp4", media.video_tone, "video/mp4", needs(root));
    sites.media("/origin/key123", media.video_tone, "video/mp4", needs(root));
    // A note without video stands first in the map, so taking the first entry blindly would find
    // no stream for n1. The stream's address is read from masterUrl in the h264 list.
    const std::string state = nlohmann::json{
        {"note", {{"noteDetailMap", {{"n0", {{"note", {{"type", "normal"}}}}},
                                     {"n1", {{"note", {{"video", {{"media", {{"stream", {{"h264", {{{"masterUrl", sites.cdn_url("/stream/note.mp4")}}}}}}}}}}}}}}}}}}}
                                  .dump();
    sites.site.page("/explore/n1", "<html><body><script>window.__INITIAL_STATE__ = " + state + ";</script></body></html>");
    // There is no ready address here, only a key, from which the capture has to build one:
    // "origin/key123" is served at /origin/key123. The map's key is "a", not the note id, so a
    // lookup by id alone would miss it. The state is a JavaScript literal with unquoted keys,
    // which a strict JSON parser would refuse.
    sites.site.page("/explore/n2", R"(<html><body><script>window.__INITIAL_STATE__ = {note: {noteDetailMap: {a: {note: {video: {media: {}, consumer: {originVideoKey: "origin/key123"}}}}}}};</script></body></html>)");
    // With an empty map there is neither a stream nor a key, so the capture gives nothing and logs
    // which part of the state it missed.
    sites.site.page("/explore/n3", "<html><body><script>window.__INITIAL_STATE__ = {note: {noteDetailMap: {}}};</script></body></html>");

    ASSERT_TRUE(xiaohongshu::extract_audio_xhs(sites.page("/explore/n1"), "n1", media::cache_dir()).has_value());
    ASSERT_TRUE(xiaohongshu::extract_audio_xhs(sites.page("/explore/n2"), "n2", media::cache_dir()).has_value());
    EXPECT_EQ(sites.served("/origin/key123"), 1);
    testing::LogCapture logs;
    EXPECT_FALSE(xiaohongshu::extract_audio_xhs(sites.page("/explore/n3"), "n3", media::cache_dir()).has_value());
    EXPECT_TRUE(logs.contains("xhs: __INITIAL_STATE__.note.video.media not found"));
    expect_clean({"n1.mp3", "n2.mp3"});
}

TEST_F(Capture, XiaoyuzhouStoresTheEnclosureUnderItsOwnKindOfName) {
    struct Case {
        const char* id;
        const char* enclosure;
        const std::string* body;
        const char* stored;
    };
    // The stored extension follows the address: .M4A is kept in lower case, while .ogg and a
    // missing extension both become .mp3. The fixture sends audio/mpeg for all three, so ep1's
    // name can't come from the content type.
    const Case cases[] = {
        {"ep1", "/ep/Audio.M4A", &media.audio_mp4, "ep1.m4a"},
        {"ep2", "/ep/audio.ogg", &media.tone_mp3, "ep2.mp3"},
        {"ep3", "/ep/noext", &media.tone_mp3, "ep3.mp3"},
    };
    std::vector<std::string> kept;
    for (const auto& c : cases) {
        // Just the browser identity is required here. The test sets up no profile, so there is no
        // login cookie to ask for.
        sites.media(c.enclosure, *c.body, "audio/mpeg", {{"User-Agent", testing::DESKTOP_CHROME}});
        // The address lies at props.pageProps.episode.enclosure.url in the JSON that the page
        // embeds in its __NEXT_DATA__ script tag.
        const nlohmann::json next = {{"props", {{"pageProps", {{"episode", {{"enclosure", {{"url", sites.cdn_url(c.enclosure)}}}}}}}}}};
        sites.site.page(std::string("/episode/") + c.id,
                        R"(<html><head><script id="__NEXT_DATA__" type="application/json" crossorigin="anonymous">)" +
                            next.dump() + "</script></head><body></body></html>");
        auto got = xiaoyuzhou::extract_audio_xiaoyuzhou(sites.page(std::string("/episode/") + c.id), c.id,
                                                        media::cache_dir());
        ASSERT_TRUE(got.has_value()) << c.id;
        EXPECT_EQ(got->filename().string(), c.stored);
        EXPECT_TRUE(media::probe_audio_ok(*got));
        kept.push_back(c.stored);
        std::sort(kept.begin(), kept.end());
        expect_clean(kept);
    }
    // An enclosure that is no audio is deleted; a page without the data gives nothing.
    sites.media("/ep/fake.mp3", std::string(4096, 'x'), "audio/mpeg", {});
    // The file behind this address is 4096 letters sent as audio/mpeg, so the download itself
    // succeeds and only a check of the content can reject it. The script tag also lacks the
    // crossorigin attribute used above, so the tag can't be matched on that.
    sites.site.page("/episode/ep4", R"(<script id="__NEXT_DATA__" type="application/json">{"props":{"pageProps":{"episode":{"enclosure":{"url":")" +
                                        sites.cdn_url("/ep/fake.mp3") + R"("}}}}}</script>)");
    sites.site.page("/episode/ep5", "<html><body>no data</body></html>");
    testing::LogCapture logs;
    EXPECT_FALSE(xiaoyuzhou::extract_audio_xiaoyuzhou(sites.page("/episode/ep4"), "ep4", media::cache_dir()));
    EXPECT_FALSE(xiaoyuzhou::extract_audio_xiaoyuzhou(sites.page("/episode/ep5"), "ep5", media::cache_dir()));
    EXPECT_TRUE(logs.contains("xiaoyuzhou: __NEXT_DATA__ tag not found"));
    // The list is unchanged since the loop, so neither failed episode may have added a file.
    expect_clean(kept);
}

TEST_F(Capture, APageWhoseStreamNeverAppearsGivesNothingAndLeavesNothing) {
    for (const char* p : {"bilibili", "douyin", "tiktok", "kuaishou", "weibo"}) profile_for(p);
    // Media of other hosts, and a tracking call that names the CDN in its query.
    sites.video_page("/video/none", {sites.page("/log?u=" + sites.cdn_url("/up/a-30280.m4s") +
                                                "&v=" + sites.cdn_url("/media-video/x.mp4"))});
    // All five captures run against this one page. Each waits for its own kind of stream, and each
    // has to see that the CDN addresses are only query text of a call to the site itself.
    const std::string page = sites.page("/video/none");
    testing::LogCapture logs;
    EXPECT_FALSE(bilibili::extract_audio_bilibili(page, "n1", media::cache_dir()));
    EXPECT_FALSE(douyin::extract_audio_douyin(page, "n2", media::cache_dir()));
    EXPECT_FALSE(tiktok::extract_audio_tiktok(page, "n3", media::cache_dir()));
    EXPECT_FALSE(kuaishou::extract_audio_kuaishou(page, "n4", media::cache_dir()));
    EXPECT_FALSE(weibo::extract_audio_weibo(page, "n5", media::cache_dir()));
    // Every platform logs its own reason, so a failure can be told apart by platform; the last
    // entry checks that a hint was logged as well.
    for (const char* line : {"no bilibili DASH audio .m4s captured", "no douyin video stream captured",
                             "no tiktok video CDN URL captured", "no kuaishou mp4 CDN URL captured",
                             "no weibo mp4 CDN URL captured", "HINT: "})
        EXPECT_TRUE(logs.contains(line)) << line;
    expect_clean({});
}

TEST_F(Capture, ABrowserThatCannotStartGivesNothingAndLeavesNoProfile) {
    profile_for("weibo");
    // /bin/false exits at once with a failure status, so the launch breaks off before there is a
    // browser to talk to. The variable is read at launch, so changing it after SetUp is enough.
    roots.guard().set("TARNWICKET_BROWSER_PATH", "/bin/false");
    const std::string page = sites.page("/tv/show/1");
    sites.video_page("/tv/show/1", {"/o0/1.mp4"});
    testing::LogCapture logs;
    EXPECT_FALSE(weibo::extract_audio_weibo(page, "1", media::cache_dir()));
    EXPECT_TRUE(logs.contains("could not start the capture browser"));
    // The page was registered but not asked for, which shows that the capture gave up at the
    // launch and did not load the page some other way.
    EXPECT_TRUE(sites.site.requests_to("/tv/show/1").empty());
    expect_clean({});
}

TEST_F(Capture, ExtractAudioReachesThePlatformsCaptureThroughTheAssembly) {
    profile_for("weibo");
    const std::string page = sites.page("/tv/show/777");
    sites.media("/o0/777.mp4", media.video_tone, "video/mp4", needs(page));
    sites.video_page("/tv/show/777", {"/o0/777.mp4"});
    // This connects the media module to the platforms' captures. The call below then names its
    // platform as the text "weibo" and reaches that capture without calling it directly.
    app::install_media_hooks();
    auto got = media::extract_audio(page, "777", "weibo");
    // The hooks are process-wide state, so they are cleared before the first assertion that can
    // leave the test early; otherwise a failure would leave them installed for later tests.
    media::set_capture_function({}, {});
    ASSERT_TRUE(got.has_value());
    // The capture must store its result exactly where the media module looks for a cached file
    // with this id.
    EXPECT_EQ(*got, media::cached_path("777"));
    expect_clean({"777.mp3"});
}

}  // namespace
}  // namespace tarnwicket::platforms
