// The audio cache, extraction's choice between the cache, the capture function and the media
// extractor, the 16 kHz copy, deletion, the ffprobe check and the login cookies written for the
// extractor. Real ffmpeg, ffprobe and yt-dlp on generated media served from loopback.
#include <gtest/gtest.h>

#include <fstream>

#include "browser/fetch_slots.h"
#include "media/audio.h"
#include "shell/config.h"
#include "support/log_capture.h"
#include "support/media_fakes.h"
#include "support/page_server.h"
#include "support/test_env.h"
#include "util/files.h"
#include "util/process.h"
#include "util/text.h"

namespace tarnwicket::media {
namespace {

namespace fs = std::filesystem;
using testing::list_dir;

// ffprobe's view of one audio file: "codec,sample_rate,channels".
std::string audio_shape(const fs::path& p) {
    // Reports the first audio stream as bare comma-separated values. Callers compare the whole
    // string when rate and channels are fixed, or just its start when the codec alone matters.
    auto r = util::run_process({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                                "stream=codec_name,sample_rate,channels", "-of", "csv=p=0", p.string()});
    return util::trim(r.out);
}

// Replaces whatever the file held, and an empty text leaves a zero-byte file, which one test uses
// as a broken cache entry. The stream closes on return, so the content is on disk for the next
// call.
void write(const fs::path& p, const std::string& text) {
    std::ofstream f(p, std::ios::binary);
    f << text;
}

class AudioCache : public ::testing::Test {
protected:
    // The installed capture function outlives a test, and the tests install lambdas that refer to
    // their own locals. Clearing it here keeps a later test from calling one whose locals are
    // gone.
    void TearDown() override { set_capture_function({}, {}); }
    testing::ScratchRoots roots;
};

TEST_F(AudioCache, ANonEmptyCachedFileIsReturnedWithoutTakingASlot) {
    testing::make_tone(cached_path("BV1"), 1.0);
    // The guards stay in this vector until the test ends, so the gate has no free slot while
    // extract_audio runs. A cache hit must therefore be answered before a slot is asked for.
    std::vector<browser::FetchGate::Guard> held;
    for (int i = 0; i < browser::current_fetch_gate().slots(); ++i) held.push_back(browser::fetch_lock(1.0));
    testing::LogCapture logs;
    auto p = extract_audio("https://www.bilibili.com/video/BV1", "BV1", "bilibili");
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(*p, cached_path("BV1"));
    EXPECT_TRUE(logs.contains("audio cache hit: " + cached_path("BV1").string()));
}

TEST_F(AudioCache, AnEmptyCachedFileIsIgnoredAndTheCaptureRunsInsideASlot) {
    write(cached_path("BV2"), "");
    // Starts at -1 so that a capture that never runs is noticed: the expected value, slots() - 1,
    // is at least 0 for a gate with one slot or more.
    int free_during_capture = -1;
    std::string seen;
    set_capture_function([&](const std::string& platform, const std::string& url, const std::string& id,
                             const fs::path& dir) -> std::optional<fs::path> {
        // Read from inside the callback, because the slot is held only during the call and would
        // be free again by the time extract_audio returns.
        free_during_capture = browser::current_fetch_gate().free_slots();
        seen = platform + "|" + url + "|" + id + "|" + dir.string();
        return std::nullopt;
    }, {"douyin"});
    EXPECT_FALSE(extract_audio("https://www.douyin.com/video/7", "BV2", "douyin").has_value());
    // Exactly one slot is in use during the capture; with three slots, for example, two would be
    // free.
    EXPECT_EQ(free_during_capture, browser::current_fetch_gate().slots() - 1);
    EXPECT_EQ(seen, "douyin|https://www.douyin.com/video/7|BV2|" + cache_dir().string());
    // The slot has to come back even though the capture produced nothing, or failed captures would
    // slowly use up the gate.
    EXPECT_EQ(browser::current_fetch_gate().free_slots(), browser::current_fetch_gate().slots());
}

TEST_F(AudioCache, OnlyThePlatformsTheCaptureWasInstalledForReachIt) {
    std::vector<std::string> seen;
    set_capture_function([&](const std::string& platform, const std::string&, const std::string&,
                             const fs::path&) -> std::optional<fs::path> {
        seen.push_back(platform);
        return std::nullopt;
    }, {"douyin", "weibo"});
    EXPECT_TRUE(has_capture("douyin"));
    EXPECT_TRUE(has_capture("weibo"));
    EXPECT_FALSE(has_capture("youtube"));
    // The capture is called once for weibo, and its empty result becomes the result of the
    // extraction.
    EXPECT_FALSE(extract_audio("https://x.invalid/v", "id-w", "weibo").has_value());
    EXPECT_EQ(seen, std::vector<std::string>{"weibo"});
    // Listing a platform is not enough: with an empty function installed, has_capture must still
    // answer false.
    set_capture_function({}, {"douyin"});
    EXPECT_FALSE(has_capture("douyin"));
    EXPECT_TRUE(list_dir(cache_dir()).empty());
}

TEST_F(AudioCache, DeleteRemovesOnlyTheMp3) {
    // The return value tells whether a file was removed, so an unknown id gives false, and so does
    // the second deletion of ep1 below.
    EXPECT_FALSE(delete_audio("nothing-here"));
    write(cached_path("ep1"), "x");
    // Same id with another extension; it must survive, since deletion goes by the exact cached mp3
    // path and not by the id as a prefix.
    write(cache_dir() / "ep1.m4a", "y");
    EXPECT_TRUE(delete_audio("ep1"));
    EXPECT_FALSE(fs::exists(cached_path("ep1")));
    EXPECT_EQ(list_dir(cache_dir()), std::vector<std::string>{"ep1.m4a"});
    EXPECT_FALSE(delete_audio("ep1"));
}

TEST_F(AudioCache, SixteenKilohertzMonoCopy) {
    fs::path src = roots.dir() / "stereo.wav";
    // The source is 44.1 kHz stereo, so both the rate and the channel count must change for the
    // result to read "mp3,16000,1".
    auto r = util::run_process({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=300:duration=2",
                                "-ac", "2", "-ar", "44100", src.string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto out = to_16k_mono_mp3(src, "v16");
    ASSERT_TRUE(out.has_value());
    // The copy takes the id plus ".16k.mp3", so v16 becomes v16.16k.mp3 and cannot overwrite the
    // cached v16.mp3.
    EXPECT_EQ(*out, cache_dir() / "v16.16k.mp3");
    EXPECT_EQ(audio_shape(*out), "mp3,16000,1");

    testing::LogCapture logs;
    EXPECT_FALSE(to_16k_mono_mp3(roots.dir() / "missing.wav", "v17").has_value());
    EXPECT_TRUE(logs.contains("16k mono resample failed: "));
    // A failed conversion must not leave a file at the target path, where it could be taken for a
    // finished copy.
    EXPECT_FALSE(fs::exists(cached_16k_path("v17")));
}

TEST_F(AudioCache, TheProbeWantsAnAudioStreamOfSomeLength) {
    fs::path tone = roots.dir() / "tone.mp3";
    testing::make_tone(tone, 1.0);
    EXPECT_TRUE(probe_audio_ok(tone));
    // The second argument is the least length accepted, in seconds: the 1-second tone passes by
    // default and fails when 5 are required.
    EXPECT_FALSE(probe_audio_ok(tone, 5.0));
    // This clip has a length but no audio stream, so it shows that a duration alone does not
    // satisfy the probe.
    fs::path silent_video = roots.dir() / "picture.mp4";
    auto r = util::run_process({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=64x64:duration=1",
                                "-c:v", "libx264", "-pix_fmt", "yuv420p", silent_video.string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_FALSE(probe_audio_ok(silent_video));
    // The name says mp3 but the content is plain text; the probe has to judge the content.
    write(roots.dir() / "junk.mp3", "not audio at all");
    EXPECT_FALSE(probe_audio_ok(roots.dir() / "junk.mp3"));
}

class LoginCookies : public ::testing::Test {
protected:
    // The cookie reader is shared state like the capture function, and one test's reader refers to
    // its locals, so it is cleared after every test.
    void TearDown() override { set_browser_cookie_reader({}); }
    testing::ScratchRoots roots;
};

TEST_F(LoginCookies, MissingFieldsAreFilledAndTheFileIsNetscape) {
    set_browser_cookie_reader([](const std::string&) -> std::optional<std::vector<cdp::Cookie>> {
        // The first cookie has no domain, path or expiry set and needs all three filled in. The
        // second brings its own, which must be kept apart from the fraction in its expiry.
        cdp::Cookie session;
        session.name = "sid";
        session.value = "v1";
        session.session = true;
        cdp::Cookie lasting;
        lasting.name = "tok";
        lasting.value = "v2";
        lasting.domain = "www.douyin.com";
        lasting.path = "/api";
        lasting.expires = 1900000000.75;
        lasting.session = false;
        lasting.secure = true;
        return std::vector<cdp::Cookie>{session, lasting};
    });
    const long long now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    auto cookies = get_browser_cookies("douyin");
    ASSERT_TRUE(cookies.has_value());
    ASSERT_EQ(cookies->size(), 2u);
    EXPECT_EQ((*cookies)[0].domain, ".douyin.com");
    EXPECT_EQ((*cookies)[0].path, "/");
    // A session cookie gets an expiry 7776000 seconds ahead, which is 90 days of 86400 seconds.
    // The tolerance covers the time that passes between taking now and the call.
    EXPECT_NEAR((*cookies)[0].expires, static_cast<double>(now + 7776000), 5.0);
    // The expiry is cut to whole seconds, 1900000000.75 becoming 1900000000, as the cookie file
    // holds integers.
    EXPECT_EQ((*cookies)[1].expires, 1900000000.0);

    auto file = dump_cookies_to_netscape(*cookies);
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(file->parent_path(), shell::temp_root());
    EXPECT_EQ(file->filename().string().rfind("tarnwicket_cookies_", 0), 0u);
    EXPECT_EQ(file->extension(), ".txt");
    auto text = *util::read_file(*file);
    EXPECT_NE(text.find("# Netscape HTTP Cookie File"), std::string::npos);
    EXPECT_NE(text.find(".douyin.com\tTRUE\t/\tFALSE\t"), std::string::npos);
    EXPECT_NE(text.find("www.douyin.com\tFALSE\t/api\tTRUE\t1900000000\ttok\tv2\n"), std::string::npos);
    // The dump leaves its file in place for the caller, so the test removes it.
    fs::remove(*file);
}

TEST_F(LoginCookies, PlatformsWithoutGatheringAndEmptyBrowsersGiveNothing) {
    std::vector<std::string> asked;
    // Switches the reader between an empty list and no list at all; get_browser_cookies must turn
    // both into nullopt.
    bool empty_browser = true;
    set_browser_cookie_reader([&](const std::string& p) -> std::optional<std::vector<cdp::Cookie>> {
        asked.push_back(p);
        if (empty_browser) return std::vector<cdp::Cookie>{};
        return std::nullopt;
    });
    testing::LogCapture logs;
    EXPECT_FALSE(get_browser_cookies("xiaoyuzhou").has_value());
    EXPECT_FALSE(get_browser_cookies("cctv").has_value());
    EXPECT_TRUE(logs.contains("platform cctv cookie injection not yet implemented"));
    // These two platforms are turned away before the reader is called, so no browser is bothered
    // for them.
    EXPECT_TRUE(asked.empty());
    EXPECT_FALSE(get_browser_cookies("bilibili").has_value());
    EXPECT_TRUE(logs.contains("browser returned 0 cookies; not logged in?"));
    empty_browser = false;
    EXPECT_FALSE(get_browser_cookies("zhihu").has_value());
    EXPECT_EQ(asked, (std::vector<std::string>{"bilibili", "zhihu"}));
}

class ExtractorAudio : public ::testing::Test {
protected:
    void SetUp() override {
        fs::path clip = roots.dir() / "clip.mp4";
        testing::make_small_video(clip, 2.0);
        bytes = *util::read_file(clip);
        // The clip is served from memory, and the handler reads bytes through this, so bytes is
        // filled before the route is registered.
        server.handle("/media/clip.mp4", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(bytes, "video/mp4");
        });
    }
    testing::ScratchRoots roots;
    testing::PageServer server;
    std::string bytes;
};

TEST_F(ExtractorAudio, RealExtractorDownloadsADirectMediaUrlToTheCachedMp3) {
    testing::LogCapture logs;
    // No capture function or cookie reader is installed here, so the call goes on to the media
    // extractor without cookies and logs that it does.
    auto p = extract_audio(server.url("/media/clip.mp4"), "cc01", "cctv");
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(*p, cached_path("cc01"));
    // Compares the codec and its comma only, because the sample rate and channels are not fixed on
    // this path.
    EXPECT_EQ(audio_shape(*p).substr(0, 4), "mp3,");
    // Asks for 1.5 seconds of a 2-second clip, which catches a truncated result while leaving room
    // for small differences from encoding.
    EXPECT_TRUE(probe_audio_ok(*p, 1.5));
    EXPECT_TRUE(logs.contains("proceeding without cookies; cctv anti-bot may reject"));
    EXPECT_TRUE(logs.contains("audio extracted: " + p->string()));
    // The cache must hold the final mp3 alone, with no downloaded video or partial file beside it.
    EXPECT_EQ(list_dir(cache_dir()), std::vector<std::string>{"cc01.mp3"});
    EXPECT_TRUE(list_dir(shell::temp_root()).empty());
}

TEST_F(ExtractorAudio, AFailedDownloadLeavesNothingBehind) {
    testing::LogCapture logs;
    EXPECT_FALSE(extract_audio(server.url("/media/missing.mp4"), "cc02", "cctv").has_value());
    // The failure is recognised by the absent output file, and both the cache and the temp root
    // must then be empty.
    EXPECT_TRUE(logs.contains("audio output missing after extraction"));
    EXPECT_TRUE(list_dir(cache_dir()).empty());
    EXPECT_TRUE(list_dir(shell::temp_root()).empty());
}

}  // namespace
}  // namespace tarnwicket::media
