// The shared media-extractor run against a loopback server: the file it names is the one it wrote,
// a proxy in the environment is never used, and a failure carries the extractor's own message.
#include <gtest/gtest.h>

#include <httplib.h>
#include <thread>

#include "media/media_extractor.h"
#include "support/test_env.h"
#include "util/files.h"
#include "util/process.h"

namespace tarnwicket::media {
namespace {

namespace fs = std::filesystem;

// Runs the real extractor as a child process against a server in this process, first for a file
// that exists and then for one that answers 404.
TEST(MediaExtractor, DownloadsDirectlyEvenWithAProxyInTheEnvironmentAndReportsFailures) {
    ASSERT_FALSE(media_extractor_path().empty()) << "yt-dlp is installed by scripts/bootstrap";
    util::TempDir dir("/tmp", "tw-ytdlp-");
    fs::path clip = dir.path() / "clip.mp4";
    // The clip has a picture and a sound track, each one second long, so the extractor is handed a
    // real media file.
    auto made = util::run_process({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=duration=1:size=96x64:rate=5",
                                   "-f", "lavfi", "-i", "sine=duration=1", "-shortest", "-y", clip.string()});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    const std::string bytes = util::read_file(clip).value_or("");

    httplib::Server server;
    server.Get("/media/n1.mp4", [&](const httplib::Request&, httplib::Response& res) { res.set_content(bytes, "video/mp4"); });
    // The port is bound before the thread starts, so its number is known and connections have
    // somewhere to go.
    int port = server.bind_to_any_port("127.0.0.1");
    std::thread t([&] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));

    // A proxy nobody listens on: any request through it would fail.
    const std::string dead = "http://127.0.0.1:" + std::to_string(testing::free_port());
    // The child process inherits these variables. The guard takes them back at the end of the
    // test.
    testing::EnvGuard env({{"http_proxy", dead}, {"https_proxy", dead}, {"all_proxy", dead}, {"HTTP_PROXY", dead}});
    const fs::path out = dir.path() / "out";
    fs::create_directories(out);
    const std::string base = "http://127.0.0.1:" + std::to_string(port);

    fs::path file;
    // Checks after the thread has started do not return early: destroying a thread that is still
    // joinable would terminate the whole test program.
    EXPECT_NO_THROW(file = run_media_extractor(media_extractor_path(),
                                               {"--quiet", "--no-warnings", "--output", (out / "n1.%(ext)s").string()},
                                               base + "/media/n1.mp4", std::chrono::seconds(60)));
    // The extractor fills in the extension of the output pattern itself, so the returned path
    // shows that the caller learns the final name.
    EXPECT_EQ(file, out / "n1.mp4");
    EXPECT_EQ(util::read_file(file).value_or(""), bytes);

    try {
        run_media_extractor(media_extractor_path(), {"--quiet", "--no-warnings", "--output", (out / "gone.%(ext)s").string()},
                            base + "/media/gone.mp4", std::chrono::seconds(60));
        ADD_FAILURE() << "a 404 was reported as a download";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("404"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(fs::exists(out / "gone.mp4"));
    // stop() makes the listening call return; joining first would wait forever.
    server.stop();
    t.join();
}

}  // namespace
}  // namespace tarnwicket::media
