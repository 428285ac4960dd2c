// End to end, as a new user meets it: a running tarnwicket-server fetching Xiaohongshu for real
// (XHS_USE_REAL=1) with a logged-in fixture profile, the pooled browser in a window on a virtual
// display, and the fixture Xiaohongshu on loopback. The creator is added by pasting a profile address,
// fetched through the API and read back from the timeline; then the walls: a QR-code login page is an
// empty fetch that the deep verification turns into an expired login, a slider challenge a failed
// fetch that expires the login at once.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <thread>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "fetchers/article.h"
#include "support/login_sites.h"
#include "support/subscribe_flow.h"
#include "support/test_env.h"
#include "support/xiaohongshu_fixture.h"
#include "util/files.h"
#include "util/process.h"

namespace tarnwicket {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string xhs_login_status(int port) {
    auto status = json::parse(testing::http_get(port, "/api/login/status").body);
    for (const auto& p : status["platforms"])
        if (p["platform"] == "xiaohongshu") return p.dump();
    return "";
}

// platform_item_id by URL, as the server stored them.
std::map<std::string, std::string> stored_ids(const fs::path& db_file) {
    // Read-write with a busy wait: a read-only connection cannot join the write-ahead log while the
    // server's own connections come and go, and an error here must fail the test, not read as "none".
    std::map<std::string, std::string> out;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(db_file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << "cannot open " << db_file << ": " << sqlite3_errmsg(db);
        sqlite3_close(db);
        return out;
    }
    sqlite3_busy_timeout(db, 10000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT url, platform_item_id FROM items", -1, &st, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << "cannot read the items: " << sqlite3_errmsg(db);
    } else {
        int rc;
        while ((rc = sqlite3_step(st)) == SQLITE_ROW)
            out[reinterpret_cast<const char*>(sqlite3_column_text(st, 0))] =
                reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
        if (rc != SQLITE_DONE) ADD_FAILURE() << "reading the items failed: " << sqlite3_errmsg(db);
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
}

class XiaohongshuEndToEnd : public ::testing::Test {
protected:
    testing::XiaohongshuFixtureSite site;
    util::TempDir scratch{fs::temp_directory_path(), "tw-xhs-e2e-"};
    fs::path profile = scratch.path() / "xiaohongshu-profile";
    std::unique_ptr<testing::VisibleDisplay> display;
    std::unique_ptr<testing::ServerProcess> server;

    void SetUp() override {
        testing::make_xhs_logged_in_profile(profile, site);
        display = std::make_unique<testing::VisibleDisplay>();
        ASSERT_TRUE(display->ok());
        const char* shown_on = std::getenv("DISPLAY");
        const char* scale = std::getenv("TARNWICKET_PAUSE_SCALE");
        server = std::make_unique<testing::ServerProcess>(std::map<std::string, std::string>{
            {"XHS_USE_REAL", "1"},
            {"XIAOHONGSHU_PROFILE_DIR", profile.string()},
            {"TARNWICKET_BROWSER_PATH", "/usr/bin/chromium"},
            {"TARNWICKET_BROWSER_EXTRA_ARGS", testing::NO_OUTSIDE_BROWSER_ARGS},
            {"TARNWICKET_HOST_MAP", site.host_map()},
            {"TARNWICKET_PAUSE_SCALE", scale && *scale ? scale : "0.05"},
            {"DISPLAY", shown_on ? shown_on : ""}});
    }
    void TearDown() override { server.reset(); }

    testing::PastedAccount paste(const std::string& uid) {
        return testing::paste_address(server->port(), "https://www.xiaohongshu.com/user/profile/" + uid +
                                                          "?xsec_token=ABpasted%3D&xsec_source=pc_note");
    }
};

TEST_F(XiaohongshuEndToEnd, PasteFetchTimelineThenQrLoginWallExpiresTheLoginThroughDeepVerification) {
    // A real three-second clip behind the video note's stream address, so the remote probe can measure it.
    const fs::path clip = scratch.path() / "v3.mp4";
    auto made = util::run_process({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=duration=3:size=96x64:rate=5",
                                   "-movflags", "+faststart", "-y", clip.string()});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    const std::string bytes = util::read_file(clip).value_or("");
    site.server.handle("/stream/v3.mp4", [bytes](const httplib::Request&, httplib::Response& res) {
        res.set_content(bytes, "video/mp4");
    });

    const auto pasted = paste(testing::XHS_USER);
    EXPECT_EQ(pasted.account["platform"], "xiaohongshu");
    EXPECT_EQ(pasted.account["account_id"], testing::XHS_USER);

    const auto [fetched, seconds] = testing::timed_fetch(server->port(), pasted.fetch_path);
    std::printf("xiaohongshu fetch of %s: %.1f s\n", testing::XHS_USER, seconds);
    ASSERT_EQ(fetched.status, 200) << fetched.body << "\n" << server->output();
    EXPECT_EQ(json::parse(fetched.body)["new_items"], 5) << server->output();

    const auto by_url = testing::timeline_by_url(server->port());
    const auto ids_stored = stored_ids(server->db_file());
    const auto& ids = testing::xhs_card_note_ids();
    struct Expected {
        std::string id;
        std::string title;
        std::string cover;
        std::string published;  // "" for the fetch time
        json duration;
    };
    const std::vector<Expected> expected = {
        {ids[0], "十二张图的笔记", site.picture("g1"), "2023-11-14T22:13:20+00:00", nullptr},
        {ids[2], "一条视频", "", "", 3},  // measured by the probe on the stream
        {ids[3], "链接在封面上", site.picture("p4a"), "2024-03-09T16:00:00+00:00", nullptr},
        {ids[4], "只有封面的视频", site.picture("poster5"), "2024-01-11T19:06:40+00:00", 1},
        {ids[7], "原始视频键", "", "2024-03-09T16:00:00+00:00", 1},  // the key's address answers 404
    };
    ASSERT_EQ(by_url.size(), expected.size()) << json(by_url).dump();
    for (const auto& e : expected) {
        SCOPED_TRACE(e.id);
        const std::string url = site.note_url(testing::XHS_USER, e.id);
        auto it = by_url.find(url);
        ASSERT_NE(it, by_url.end());
        const json& item = it->second;
        EXPECT_EQ(item["title"], e.title);
        EXPECT_EQ(item["cover_url"], e.cover);
        EXPECT_EQ(item["duration_sec"], e.duration);
        EXPECT_EQ(item["platform"], "xiaohongshu");
        EXPECT_EQ(item["creator_name"].get<std::string>().empty(), false);
        if (!e.published.empty()) EXPECT_EQ(item["published_at"], e.published);
        else {
            // The fetch time, in UTC.
            const std::string after = fetchers::iso_text(fetchers::DateTime::utc(std::chrono::system_clock::now()));
            const std::string at = item["published_at"].get<std::string>();
            EXPECT_EQ(at.substr(0, 10), after.substr(0, 10)) << item.dump();
            EXPECT_EQ(at.substr(at.size() - 6), "+00:00") << item.dump();
        }
        auto stored = ids_stored.find(url);
        ASSERT_NE(stored, ids_stored.end());
        EXPECT_EQ(stored->second, e.id);
    }

    // The login page: the profile shows the QR-code login and the messages page the login box.
    site.server.page(std::string("/user/profile/") + testing::XHS_USER,
                     "<html><head><title>小红书</title></head><body><div class=\"login-container\">登录后查看"
                     "<div>扫码登录</div></div></body></html>");
    site.server.page("/messages",
                     "<html><head><title>小红书</title></head><body><div class=\"login-modal\">手机号登录 扫码登录</div></body></html>");
    auto walled = testing::http_send(server->port(), "POST", pasted.fetch_path, "{}");
    ASSERT_EQ(walled.status, 200) << walled.body;
    EXPECT_EQ(json::parse(walled.body)["new_items"], 0);
    EXPECT_EQ(testing::newest_fetch_log(server->port())["ok"], true);
    EXPECT_TRUE(server->wait_for_output("Not logged in or session expired"));
    // The empty result with cookies present asks for a deep verification, which finds the login box.
    EXPECT_TRUE(server->wait_for_output("deep verify xiaohongshu → EXPIRED", std::chrono::seconds(60))) << server->output();
    const std::string status = xhs_login_status(server->port());
    EXPECT_NE(status.find("\"status\":\"expired\""), std::string::npos) << status;
}

TEST_F(XiaohongshuEndToEnd, SliderChallengeFailsTheFetchAndExpiresTheLogin) {
    site.server.page(std::string("/user/profile/") + testing::XHS_SINGLE_USER,
                     "<html><head><title>安全验证 - 小红书</title></head><body>请拖动下方滑块完成验证</body></html>");
    const auto pasted = paste(testing::XHS_SINGLE_USER);
    auto refused = testing::http_send(server->port(), "POST", pasted.fetch_path, "{}");
    EXPECT_EQ(refused.status, 500) << refused.body;
    const json newest = testing::newest_fetch_log(server->port());
    EXPECT_EQ(newest["ok"], false);
    EXPECT_EQ(newest["error"], "Detected verification challenge, please solve manually");
    EXPECT_EQ(newest["new_items"], 0);
    const std::string status = xhs_login_status(server->port());
    EXPECT_NE(status.find("\"status\":\"expired\""), std::string::npos) << status;
    auto timeline = json::parse(testing::http_get(server->port(), "/api/timeline?limit=50").body);
    EXPECT_TRUE(timeline.empty()) << timeline.dump();
}

}  // namespace
}  // namespace tarnwicket
