// The shared steps of media capture: how a captured address is judged, the cookie header, the
// streamed download's refusals, the probe without ffprobe, and FFmpeg's extraction and muxing on
// media the test makes. Downloads go to a loopback server.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "media/audio.h"
#include "media/capture.h"
#include "media/duration_probe.h"
#include "support/log_capture.h"
#include "support/media_fakes.h"
#include "support/page_server.h"
#include "support/test_env.h"
#include "util/process.h"
#include "util/text.h"

namespace tarnwicket::media {
namespace {

namespace fs = std::filesystem;
using testing::list_dir;

// Takes an ffprobe stream specifier such as "v:0" or "a:0". A file without that stream gives an
// empty string, which is how a test can assert that a stream is absent.
std::string codec_of(const fs::path& p, const char* stream) {
    auto r = util::run_process({"ffprobe", "-v", "error", "-select_streams", stream, "-show_entries",
                                "stream=codec_name", "-of", "csv=p=0", p.string()});
    return util::trim(r.out);
}

// Makes test media, overwriting without asking so that ffmpeg never waits for input. A fatal
// assertion needs a void function, and it ends this helper rather than the test that called it.
void ffmpeg(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-y"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = util::run_process(argv);
    ASSERT_EQ(r.exit_code, 0) << r.err;
}

TEST(CaptureAddresses, OnlyTheHostAndThePathAreJudged) {
    struct Case {
        const char* url;
        const char* host;
        const char* path;
    };
    const Case cases[] = {
        {"https://upos-sz-mirrorcos.bilivideo.com/up/1-30280.m4s?e=ig&deadline=9", "upos-sz-mirrorcos.bilivideo.com",
         "/up/1-30280.m4s"},
        // A tracking call carrying a CDN address in its query is judged by its own host and path.
        {"https://data.bilibili.com/log/web?url=https%3A%2F%2Fx.bilivideo.com%2Fa-30280.m4s&r=https://x.bilivideo.com/b-30280.m4s",
         "data.bilibili.com", "/log/web"},
        {"HTTPS://user:pw@CDN.Example.COM:8443/Video/A.MP4#t=3", "cdn.example.com", "/Video/A.MP4"},
        {"http://[::1]:5000/v.mp4", "::1", "/v.mp4"},
        {"https://v.example.com?next=/x.mp4", "v.example.com", ""},
        {"not an address at all", "", "not an address at all"},
        {"data:video/mp4;base64,AAAA", "", "data:video/mp4;base64,AAAA"},
    };
    for (const auto& c : cases) {
        const auto hp = host_path(c.url);
        EXPECT_EQ(hp.host, c.host) << c.url;
        EXPECT_EQ(hp.path, c.path) << c.url;
    }
    EXPECT_TRUE(host_matches("upos-sz-mirrorcos.bilivideo.com", {"bilivideo"}));
    EXPECT_FALSE(host_matches("data.bilibili.com", {"bilivideo"}));
    // An empty pattern is contained in every string, so without a special rule an address that has
    // no host would match it.
    EXPECT_FALSE(host_matches("", {""}));
}

TEST(CaptureAddresses, TheCookieHeaderKeepsTheBrowsersOrderAndDropsNamelessCookies) {
    // A cookie without a name is left out, but one with an empty value stays as "buvid3=". Values
    // go in untouched: "%2C" is not decoded and the "=" inside "c=d" is not escaped.
    std::vector<cdp::Cookie> cookies(4);
    cookies[0].name = "SESSDATA";
    cookies[0].value = "a%2Cb";
    cookies[1].name = "";
    cookies[1].value = "orphan";
    cookies[2].name = "buvid3";
    cookies[2].value = "";
    cookies[3].name = "bili_jct";
    cookies[3].value = "c=d";
    EXPECT_EQ(cookie_header(cookies), "SESSDATA=a%2Cb; buvid3=; bili_jct=c=d");
    EXPECT_EQ(cookie_header({}), "");
}

class CaptureDownload : public ::testing::Test {
protected:
    void SetUp() override {
        // One shared body from which each route serves a prefix, so file sizes alone tell how much
        // was sent.
        body.assign(5000, 'm');
        auto serve = [this](const std::string& path, int status, const std::string& type, size_t size) {
            // Status, type and size are captured by value because the handler runs long after this
            // call has returned; a reference to them would dangle. The body is reached through the
            // fixture, which is still alive.
            server.handle(path, [status, type, size, this](const httplib::Request&, httplib::Response& res) {
                res.status = status;
                res.set_content(body.substr(0, size), type);
            });
        };
        serve("/ok.m4s", 200, "video/mp4", 5000);
        serve("/part.m4s", 206, "application/octet-stream", 5000);
        serve("/api.json", 200, "application/json; charset=utf-8", 5000);
        // Odd spacing and capitals check that the content type is normalised before it is judged:
        // the log is expected to show "text/html".
        serve("/page.html", 200, " Text/HTML ", 5000);
        serve("/feed.xml", 200, "application/xml", 5000);
        // Neither empty nor marked as text, so its small size is the sole reason to refuse it.
        serve("/small.mp4", 200, "video/mp4", 1500);
        serve("/empty.mp4", 200, "video/mp4", 0);
        // Sends a full-size body with a video type, leaving the status as the one ground for
        // refusal.
        serve("/gone.mp4", 404, "video/mp4", 5000);
        serve("/denied.mp4", 403, "text/plain", 10);
    }
    testing::ScratchRoots roots;
    testing::PageServer server;
    std::string body;
};

TEST_F(CaptureDownload, RefusalsLeaveNoFileAndMediaIsWrittenWhole) {
    struct Case {
        const char* path;
        bool ok;
        const char* log;
    };
    const Case cases[] = {
        {"/ok.m4s", true, ""},
        {"/part.m4s", true, ""},
        {"/api.json", false, "application/json; charset=utf-8"},
        {"/page.html", false, "text/html"},
        {"/feed.xml", false, "application/xml"},
        {"/small.mp4", false, "1500 bytes"},
        {"/empty.mp4", false, "0 bytes"},
        {"/gone.mp4", false, "HTTP 404 from "},
        {"/denied.mp4", false, "HTTP 403 from "},
    };
    // A directory of its own, so that listing it shows every file a download leaves, including a
    // partial one under another name.
    const fs::path dir = roots.dir() / "dl";
    fs::create_directories(dir);
    for (const auto& c : cases) {
        testing::LogCapture logs;
        // All rows share this destination. A successful file is removed below so that the next row
        // starts from an empty directory.
        const fs::path dest = dir / "out.bin";
        // The two arguments become the Referer and Cookie headers, which are checked against the
        // recorded request after the loop.
        const bool ok = curl_download(server.url(c.path), default_download_headers("https://page/", "a=1"), dest);
        EXPECT_EQ(ok, c.ok) << c.path;
        if (c.ok) {
            EXPECT_EQ(fs::file_size(dest), 5000u) << c.path;
            fs::remove(dest);
        } else {
            EXPECT_TRUE(logs.contains(c.log)) << c.path;
        }
        EXPECT_TRUE(list_dir(dir).empty()) << c.path;
    }
    const auto seen = server.requests_to("/ok.m4s");
    // One request for the accepted file: the download neither probes the address first nor fetches
    // it twice.
    ASSERT_EQ(seen.size(), 1u);
    auto header = [&](const char* name) {
        for (const auto& [k, v] : seen[0].headers)
            if (util::iequals(k, name)) return v;
        return std::string();
    };
    EXPECT_EQ(header("User-Agent"),
              "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/122.0.0.0 "
              "Safari/537.36");
    EXPECT_EQ(header("Referer"), "https://page/");
    EXPECT_EQ(header("Cookie"), "a=1");
}

TEST_F(CaptureDownload, AStalledDownloadIsCutOffAtItsLimitAndDeleted) {
    server.handle("/slow.mp4", [](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("video/mp4", [](size_t offset, httplib::DataSink& sink) {
            // The offset counts the bytes already sent. The body is 40 pieces of 8192 bytes,
            // 327680 in total, at 100 ms each, so a full transfer takes at least 4 seconds.
            if (offset >= 40 * 8192) {
                sink.done();
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            const std::string piece(8192, 's');
            // A failed write, as after the client has gone, returns false and ends the response.
            return sink.write(piece.data(), piece.size());
        });
    });
    const fs::path dest = roots.dir() / "slow.mp4";
    testing::LogCapture logs;
    // Data keeps arriving every 100 ms, so the limit of 1 second must apply to the whole transfer
    // and not to gaps between pieces. What had arrived by then must be deleted.
    EXPECT_FALSE(curl_download(server.url("/slow.mp4"), {}, dest, 1.0));
    EXPECT_FALSE(fs::exists(dest));
    // The same route succeeds when given 30 seconds, which shows that the time limit alone caused
    // the failure above.
    EXPECT_TRUE(curl_download(server.url("/slow.mp4"), {}, dest, 30.0));
    EXPECT_EQ(fs::file_size(dest), 40u * 8192);
}

TEST_F(CaptureDownload, AnUnreachableServerGivesFalse) {
    const fs::path dest = roots.dir() / "x.mp4";
    // A port picked as free has no listener, so the connection itself fails and no response is
    // ever received.
    const int port = testing::free_port();
    EXPECT_FALSE(curl_download("http://127.0.0.1:" + std::to_string(port) + "/v.mp4", {}, dest, 5));
    EXPECT_FALSE(fs::exists(dest));
}

TEST(CaptureProbe, WithoutFfprobeEveryFilePasses) {
    testing::ScratchRoots roots;
    const fs::path bin = roots.dir() / "bin";
    fs::create_directories(bin);
    // The directory becomes the entire PATH below and holds ffmpeg only, so looking up ffprobe
    // there fails.
    fs::create_symlink("/usr/bin/ffmpeg", bin / "ffmpeg");
    const fs::path junk = roots.dir() / "junk.mp3";
    std::ofstream(junk) << "no audio here";
    {
        testing::EnvGuard env;
        env.set("PATH", bin.string());
        // Cleared as well, since it could name an ffprobe outside the PATH.
        env.unset("FFPROBE_BIN");
        // Whether ffprobe exists is remembered in this state. It is made fresh after the
        // environment has changed, or an answer found under the old PATH could still be used.
        testing::FreshState<ProbeState> probe;
        testing::LogCapture logs;
        // With no tool to judge by, the check lets the file through and logs that, so a missing
        // ffprobe does not reject every capture.
        EXPECT_TRUE(probe_audio_ok(junk));
        EXPECT_TRUE(logs.contains("ffprobe not available"));
    }
    // The guard has restored the environment by now, and a fresh state makes the lookup run again.
    // The same junk file is then refused by the real ffprobe.
    testing::FreshState<ProbeState> probe;
    EXPECT_FALSE(probe_audio_ok(junk));
}

TEST(CaptureFfmpeg, MuxThenExtractGivesAnMp3AndASilentVideoGivesNothing) {
    testing::ScratchRoots roots;
    const fs::path d = roots.dir();
    // Picture and sound are made as separate files, so the muxed file can have both streams only
    // if the mux took one from each input.
    ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x64:rate=10:duration=2", "-c:v", "libx264", "-pix_fmt", "yuv420p",
            (d / "video.mp4").string()});
    ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:duration=2", "-c:a", "aac", (d / "audio.mp4").string()});

    ASSERT_TRUE(ffmpeg_mux(d / "video.mp4", d / "audio.mp4", d / "both.mp4"));
    EXPECT_EQ(codec_of(d / "both.mp4", "v:0"), "h264");
    EXPECT_EQ(codec_of(d / "both.mp4", "a:0"), "aac");  // copied, not re-encoded
    ASSERT_TRUE(ffmpeg_extract_mp3(d / "both.mp4", d / "both.mp3"));
    EXPECT_EQ(codec_of(d / "both.mp3", "a:0"), "mp3");
    // The extracted file must hold sound alone; an empty codec means that no video stream was
    // carried over.
    EXPECT_EQ(codec_of(d / "both.mp3", "v:0"), "");
    EXPECT_TRUE(probe_audio_ok(d / "both.mp3"));

    testing::LogCapture logs;
    // The video made above has no audio stream, so there is nothing to extract. The call must
    // report false and leave no empty mp3 behind.
    EXPECT_FALSE(ffmpeg_extract_mp3(d / "video.mp4", d / "silent.mp3"));
    EXPECT_TRUE(logs.contains("ffmpeg extract failed: "));
    EXPECT_FALSE(fs::exists(d / "silent.mp3"));
    // The second input does not exist; as with extraction, the failure must be logged and no
    // output file may remain.
    EXPECT_FALSE(ffmpeg_mux(d / "video.mp4", d / "missing.mp4", d / "none.mp4"));
    EXPECT_TRUE(logs.contains("ffmpeg mux failed: "));
    EXPECT_FALSE(fs::exists(d / "none.mp4"));
}

}  // namespace
}  // namespace tarnwicket::media
