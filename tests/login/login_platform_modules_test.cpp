// The platform browser modules without a browser: readiness per member, the CCTV placeholder and
// Xiaohongshu's direct media download against a loopback server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platforms/bilibili/browser.h"
#include "platforms/cctv/browser.h"
#include "platforms/douyin/browser.h"
#include "login/login_status.h"
#include "platforms/tiktok/browser.h"
#include "platforms/xiaohongshu/browser.h"
#include "platforms/youtube/browser.h"
#include "support/log_capture.h"
#include "support/page_server.h"
#include "support/test_env.h"
#include "util/files.h"
#include "util/context.h"

namespace tarnwicket::login {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Checks the answers that platform modules give without starting a browser. The fixture supplies
// scratch directories, a browser path and a login state bound to the thread; the readiness test
// then lays out profiles by hand and compares pairs of a flag and a message. The download test
// uses a local server that records its requests, which separates a fetched file from one that was
// already on disk.
class PlatformModuleTest : public ::testing::Test {
protected:
    PlatformModuleTest() {
        roots_.guard().set("TARNWICKET_BROWSER_PATH", "/usr/bin/chromium");
        roots_.guard().set("BRACKFEN_PATH", (roots_.dir() / "no-brackfen").string());
    }
    fs::path profile(const std::string& p) const { return roots_.dir() / "data" / "profiles" / p; }
    tarnwicket::testing::ScratchRoots roots_;
    login::LoginState login_state_;  // flags and deep results of this test alone
    // The binding holds the address of login_state_, so it must come after it and be destroyed
    // before it.
    util::BindToThread<login::LoginState> bound_login_{&login_state_};
};

TEST_F(PlatformModuleTest, EmptyProfileDirectoryPassesOnlyWhereExistenceIsTheTest) {
    // The four directories exist but hold nothing, which is the border between a missing profile
    // and a usable one.
    for (const char* p : {"douyin", "bilibili", "youtube", "tiktok"}) fs::create_directories(profile(p));
    // Douyin answers with the text that login_gate() gives for a missing profile, while Bilibili
    // below names the path and the command to run.
    EXPECT_EQ(platforms::douyin::check_douyin_ready(), std::make_pair(false, std::string("未检测到登录 profile，请先扫码登录")));
    auto [ok, msg] = platforms::bilibili::check_bilibili_ready();
    EXPECT_FALSE(ok);
    EXPECT_EQ(msg, "Profile not found at " + profile("bilibili").string() +
                       ". Run: tarnwicket-login-bilibili --login");
    EXPECT_FALSE(platforms::youtube::check_youtube_ready().first);
    // A profile with content and no gate is ready for YouTube and TikTok, whatever its cookies.
    std::ofstream(profile("tiktok") / "Local State") << "{}";
    EXPECT_EQ(platforms::tiktok::check_tiktok_ready(), std::make_pair(true, std::string("Ready")));
    // A factory that is not ready gives nothing and says why.
    tarnwicket::testing::LogCapture logs;
    EXPECT_FALSE(platforms::bilibili::create_bilibili_browser(true));
    // The factory returns an empty handle instead of throwing, so the log line is where the
    // readiness message appears.
    EXPECT_EQ(logs.count("ERROR Profile not found at "), 1u);
}

TEST_F(PlatformModuleTest, CctvPlaceholderIsAlwaysReady) {
    EXPECT_EQ(platforms::cctv::check_cctv_ready(), std::make_pair(true, std::string("CCTV 公开内容，无需登录")));
    EXPECT_TRUE(platforms::cctv::verify_cctv_login());
    // The arguments have no influence on the answer, not even a null pointer.
    EXPECT_TRUE(platforms::cctv::verify_cctv_login(1, "anything", nullptr));
}

TEST_F(PlatformModuleTest, XiaohongshuDirectDownload) {
    tarnwicket::testing::PageServer server;
    server.handle("/img.jpg", [](const httplib::Request&, httplib::Response& res) {
        // 3000 bytes divided by 1024 is 2.93, which the log line below shows as 2.9 KB.
        res.set_content(std::string(3000, 'j'), "image/jpeg");
    });
    // A successful reply without a body, so that an empty download is tested apart from the 404
    // below.
    server.handle("/empty.jpg", [](const httplib::Request&, httplib::Response& res) { res.set_content("", "image/jpeg"); });
    server.handle("/gone.jpg", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    // The test does not create this directory itself before the first download.
    const fs::path out = roots_.dir() / "media";

    tarnwicket::testing::LogCapture logs;
    auto file = platforms::xiaohongshu::download_media(server.url("/img.jpg"), "note1", "image", out);
    ASSERT_TRUE(file);
    // The file name is the note id plus an extension: note1 becomes note1.jpg.
    EXPECT_EQ(*file, out / "note1.jpg");
    EXPECT_EQ(fs::file_size(*file), 3000u);
    EXPECT_EQ(logs.count("INFO Downloaded image: " + file->string() + " (2.9 KB)"), 1u);
    auto seen = server.requests_to("/img.jpg");
    // This stops the test on a wrong count, because seen[0] is read next and must exist.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].headers.find("Accept")->second, "image/webp,image/apng,image/*,*/*;q=0.8");
    EXPECT_THAT(seen[0].headers.find("Referer")->second, HasSubstr("xiaohongshu"));

    // An existing target is returned without any request.
    EXPECT_EQ(platforms::xiaohongshu::download_media(server.url("/img.jpg"), "note1", "image", out), file);
    // The count is still 1 after two calls, so the second answer came from the disk.
    EXPECT_EQ(server.requests_to("/img.jpg").size(), 1u);

    EXPECT_FALSE(platforms::xiaohongshu::download_media(server.url("/empty.jpg"), "note2", "image", out));
    EXPECT_EQ(logs.count("ERROR Downloaded file is empty: "), 1u);
    // No file may stay behind after a failure. An existing target is returned without a request,
    // so an empty leftover would pass for a finished download at the next call.
    EXPECT_FALSE(fs::exists(out / "note2.jpg"));
    EXPECT_FALSE(platforms::xiaohongshu::download_media(server.url("/gone.jpg"), "note3", "image", out));
    EXPECT_FALSE(fs::exists(out / "note3.jpg"));
    // A note id that would leave the directory is refused before anything is fetched.
    EXPECT_FALSE(platforms::xiaohongshu::download_media(server.url("/img.jpg"), "../escape", "image", out));
    // The address is the one that worked for note1, so the refusal comes from the id and not from
    // the server's reply.
    EXPECT_EQ(server.requests_to("/img.jpg").size(), 1u);
}

}  // namespace
}  // namespace tarnwicket::login
