// The Bilibili video download through the real media extractor (yt-dlp) against a loopback server
// that serves a small MP4 made by ffmpeg at the video page's address (the extractor's generic handling
// of a direct media address), with the login cookies of a real Chromium exported for it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "platforms/bilibili/browser.h"
#include "login/login_status.h"
#include "shell/config.h"
#include "support/log_capture.h"
#include "support/login_sites.h"
#include "support/test_env.h"
#include "util/files.h"
#include "util/process.h"
#include "util/context.h"

namespace tarnwicket::platforms::bilibili {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using tarnwicket::testing::LoginSites;

std::vector<fs::path> files_in(const fs::path& dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return out;
    for (const auto& e : fs::recursive_directory_iterator(dir, ec))
        if (e.is_regular_file()) out.push_back(e.path());
    return out;
}

std::vector<fs::path> cookie_files_in(const fs::path& dir) {
    std::vector<fs::path> out;
    for (const auto& f : files_in(dir))
        if (f.filename().string().rfind("tarnwicket_bilibili_", 0) == 0) out.push_back(f);
    return out;
}

class BilibiliDownloadTest : public ::testing::Test {
protected:
    BilibiliDownloadTest() : sites_({"bilibili.web"}) {
        sites_.apply(roots_.guard());
        roots_.guard().set("BRACKFEN_PATH", (roots_.dir() / "no-brackfen").string());
        clip_ = roots_.dir() / "clip.mp4";
        auto r = util::run_process({"ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                                    "testsrc=duration=2:size=160x120:rate=10", "-f", "lavfi", "-i",
                                    "sine=duration=2", "-shortest", "-y", clip_.string()});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        clip_bytes_ = util::read_file(clip_).value_or("");
        auto& web = sites_.site("bilibili.web");
        // The video page leads to the media file, as a page leads to its CDN address; the file's own
        // name gives the extractor the extension.
        web.handle("/video/BV1dl411T7ok", [this](const httplib::Request& req, httplib::Response& res) {
            note_cookie(req);
            res.set_redirect("/media/BV1dl411T7ok.mp4");
        });
        web.handle("/media/BV1dl411T7ok.mp4", [this](const httplib::Request& req, httplib::Response& res) {
            note_cookie(req);
            res.set_content(clip_bytes_, "video/mp4");
        });
        web.handle("/video/BV1dl411T404", [](const httplib::Request&, httplib::Response& res) {
            res.status = 404;
            res.set_content("<p>啥都木有</p>", "text/html; charset=utf-8");
        });
        web.page("/set-login", "<p>ok</p>", {{"Set-Cookie", "SESSDATA=dl-sess; Max-Age=86400; Path=/"}});
    }

    // A real browser holding the login cookie of the fixture site.
    browser::BrowserHandle logged_in_browser() {
        cdp::LaunchOptions o;
        o.executable = "/usr/bin/chromium";
        o.headless = true;
        browser::BrowserHandle b(cdp::Browser::launch(o));
        b->open(sites_.site("bilibili.web").url("/set-login"));
        return b;
    }
    void note_cookie(const httplib::Request& req) {
        std::lock_guard lk(mu_);
        cookies_seen_.push_back(req.get_header_value("Cookie"));
    }
    std::vector<std::string> cookies_seen() {
        std::lock_guard lk(mu_);
        return cookies_seen_;
    }

    tarnwicket::testing::ScratchRoots roots_;
    login::LoginState login_state_;  // flags and deep results of this test alone
    util::BindToThread<login::LoginState> bound_login_{&login_state_};
    LoginSites sites_;
    fs::path clip_;
    std::string clip_bytes_;
    std::mutex mu_;
    std::vector<std::string> cookies_seen_;
};

TEST_F(BilibiliDownloadTest, DownloadsWithTheBrowserCookiesAndRemovesTheCookieFile) {
    ASSERT_FALSE(clip_bytes_.empty());
    auto browser = logged_in_browser();
    tarnwicket::testing::LogCapture logs;
    auto file = platforms::bilibili::download_video("BV1dl411T7ok", std::nullopt, &browser);
    browser.quit();

    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(*file, platforms::bilibili::VIDEO_DOWNLOAD_DIR() / "BV1dl411T7ok.mp4");
    EXPECT_EQ(util::read_file(*file).value_or(""), clip_bytes_);
    EXPECT_EQ(files_in(platforms::bilibili::VIDEO_DOWNLOAD_DIR()), std::vector<fs::path>{*file});
    EXPECT_TRUE(logs.contains("INFO Downloaded video: " + file->string()));

    // The cookie file was written in the temp root, handed to the extractor, and is gone.
    EXPECT_TRUE(logs.contains("INFO Using cookie file: " + (shell::temp_root() / "tarnwicket_bilibili_").string()));
    auto seen = cookies_seen();
    ASSERT_FALSE(seen.empty());
    for (const auto& c : seen) EXPECT_THAT(c, HasSubstr("SESSDATA=dl-sess"));
    EXPECT_TRUE(cookie_files_in(shell::temp_root()).empty());
}

TEST_F(BilibiliDownloadTest, ProxyVariablesDoNotRedirectTheDownload) {
    // Nobody listens here: a download that followed the environment's proxy would fail.
    const std::string dead = "http://127.0.0.1:" + std::to_string(tarnwicket::testing::free_port());
    for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        roots_.guard().set(v, dead);
    roots_.guard().unset("no_proxy");
    roots_.guard().unset("NO_PROXY");
    const fs::path out = roots_.dir() / "out";
    tarnwicket::testing::LogCapture logs;
    auto file = platforms::bilibili::download_video("BV1dl411T7ok", out);
    ASSERT_TRUE(file.has_value()) << ::testing::PrintToString(logs.lines());
    EXPECT_EQ(*file, out / "BV1dl411T7ok.mp4");
    EXPECT_EQ(util::read_file(*file).value_or(""), clip_bytes_);
}

TEST_F(BilibiliDownloadTest, MissingVideoFailsWithoutLeavingFiles) {
    auto browser = logged_in_browser();
    const fs::path out = roots_.dir() / "out";
    tarnwicket::testing::LogCapture logs;
    auto file = platforms::bilibili::download_video("BV1dl411T404", out, &browser);
    browser.quit();

    EXPECT_FALSE(file.has_value());
    EXPECT_TRUE(logs.contains("ERROR Failed to download video BV1dl411T404: ")) << ::testing::PrintToString(logs.lines());
    EXPECT_TRUE(files_in(out).empty()) << ::testing::PrintToString(files_in(out));
    EXPECT_TRUE(cookie_files_in(shell::temp_root()).empty());
    EXPECT_TRUE(files_in(platforms::bilibili::VIDEO_DOWNLOAD_DIR()).empty());
}

}  // namespace
}  // namespace tarnwicket::platforms::bilibili
