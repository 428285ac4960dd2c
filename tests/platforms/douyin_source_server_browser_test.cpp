// End to end, as a new user meets it: a running tarnwicket-server fetching Douyin for real
// (DOUYIN_USE_REAL=1) with a logged-in fixture profile, the pooled browser in a window on a virtual
// display, and the fixture Douyin on loopback. One creator is added by pasting a profile address, one
// by pasting a short link (read in the browser); both are fetched and read back from the timeline. Then
// the walls: a captcha fails the fetch and expires the login; a QR-login page gives an empty fetch,
// and the deep verification that follows finds the login gone.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/douyin_fixture.h"
#include "support/login_sites.h"
#include "support/subscribe_flow.h"
#include "support/test_env.h"
#include "util/files.h"

namespace tarnwicket {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::DOUYIN_USER_A;
using testing::DOUYIN_USER_B;

class DouyinEndToEnd : public ::testing::Test {
protected:
    testing::DouyinFixtureSite site;
    util::TempDir scratch{fs::temp_directory_path(), "tw-douyin-e2e-"};
    fs::path profile = scratch.path() / "douyin-profile";
    testing::VisibleDisplay display;
    std::unique_ptr<testing::ServerProcess> server;

    void SetUp() override {
        testing::make_logged_in_profile(profile, site.web().url("/set-login"));
        ASSERT_TRUE(display.ok());
        const char* shown_on = std::getenv("DISPLAY");
        const char* scale = std::getenv("TARNWICKET_PAUSE_SCALE");
        server = std::make_unique<testing::ServerProcess>(std::map<std::string, std::string>{
            {"DOUYIN_USE_REAL", "1"},
            {"DOUYIN_PROFILE_DIR", profile.string()},
            {"TARNWICKET_BROWSER_PATH", "/usr/bin/chromium"},
            {"TARNWICKET_BROWSER_EXTRA_ARGS", testing::NO_OUTSIDE_BROWSER_ARGS},
            {"TARNWICKET_HOST_MAP", site.host_map()},
            {"TARNWICKET_PAUSE_SCALE", scale && *scale ? scale : "0.05"},
            {"DISPLAY", shown_on ? shown_on : ""}});
    }

    int port() const { return server->port(); }

    // POST the fetch path; the answer, with the wall time it took recorded on the test.
    testing::HttpAnswer fetch(const std::string& path, const std::string& figure) {
        const auto started = std::chrono::steady_clock::now();
        auto answer = testing::http_send(port(), "POST", path, "{}");
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        ::testing::Test::RecordProperty(figure, std::to_string(seconds));
        std::cout << "[ figure ] " << figure << " = " << seconds << " s" << std::endl;
        return answer;
    }

    std::string douyin_login_status() {
        auto status = json::parse(testing::http_get(port(), "/api/login/status").body);
        for (const auto& p : status["platforms"])
            if (p["platform"] == "douyin") return p["status"].get<std::string>();
        return "";
    }
};

TEST_F(DouyinEndToEnd, PasteAProfileAndAShortLinkFetchBothThenACaptchaFailsTheFetch) {
    const auto by_profile = testing::paste_address(port(), site.web().url("/user/" + DOUYIN_USER_A + "?from_tab_name=main"));
    EXPECT_EQ(by_profile.account["platform"], "douyin");
    EXPECT_EQ(by_profile.account["account_id"], DOUYIN_USER_A);
    const auto by_short_link = testing::paste_address(port(), "长按复制此条消息 " + site.short_links().url("/iUserB/") + " 打开抖音");
    EXPECT_EQ(by_short_link.account["platform"], "douyin");
    EXPECT_EQ(by_short_link.account["account_id"], DOUYIN_USER_B);

    auto fetched = fetch(by_profile.fetch_path, "fetch_seconds_user_a");
    ASSERT_EQ(fetched.status, 200) << fetched.body << "\n" << server->output();
    EXPECT_EQ(json::parse(fetched.body)["new_items"], 5) << server->output();
    auto fetched_b = fetch(by_short_link.fetch_path, "fetch_seconds_user_b");
    ASSERT_EQ(fetched_b.status, 200) << fetched_b.body;
    EXPECT_EQ(json::parse(fetched_b.body)["new_items"], 2) << server->output();

    auto by_url = testing::timeline_by_url(port());
    struct Expected {
        std::string url;
        std::string title;
        json duration;
        std::string cover;
        std::string published;  // exact, or "" for the fetch time
    };
    const std::vector<Expected> expected = {
        {"https://www.douyin.com/video/7301000000000000001?previous_page=app_code_link", "第一条视频 12:34", 754,
         "https://p3-pc.douyinpic.com/cover/v1.jpeg?a=1&b=2", ""},
        {site.web().url("/note/7401000000000000001"), "春日笔记", nullptr, testing::DOUYIN_PHOTO_1,
         "2023-11-15T06:13:20+08:00"},
        {site.web().url("/video/7302000000000000002"), "video_7302000000000000002", 1,
         "https://p3-pc.douyinpic.com/cover/v2.jpeg", ""},
        {site.web().url("/video/7303000000000000003"), "第三条 视频", 1, "", ""},
        {site.web().url("/note/7402000000000000002"), testing::DOUYIN_NOTE_2_DESC.substr(0, 150) + "…", nullptr,
         "https://p3-pc.douyinpic.com/cover/n2.jpeg", ""},
        {site.web().url("/video/7501000000000000001"), "链接视频一", 1, "https://p3-pc.douyinpic.com/cover/b1.jpeg", ""},
        {"https://www.douyin.com/video/7502000000000000002", "video_7502000000000000002", 1, "", ""},
    };
    ASSERT_EQ(by_url.size(), expected.size()) << json(by_url).dump();
    for (const auto& e : expected) {
        SCOPED_TRACE(e.url);
        auto it = by_url.find(e.url);
        ASSERT_NE(it, by_url.end());
        const json& item = it->second;
        EXPECT_EQ(item["title"], e.title);
        EXPECT_EQ(item["duration_sec"], e.duration);
        EXPECT_EQ(item["cover_url"], e.cover);
        EXPECT_EQ(item["platform"], "douyin");
        const std::string published = item["published_at"].get<std::string>();
        if (!e.published.empty()) EXPECT_EQ(published, e.published);
        else EXPECT_EQ(published.substr(published.size() - 6), "+08:00") << published;
    }
    EXPECT_EQ(by_url[site.web().url("/video/7501000000000000001")]["platform_uid"], DOUYIN_USER_B);

    // Douyin now answers the profile with a captcha: the fetch fails with the source's line, nothing is
    // stored, and the login shows as expired.
    site.web().page("/user/" + DOUYIN_USER_A,
                    "<html><body><p>请完成验证</p><script>window.verify_page = 1;</script></body></html>");
    auto refused = fetch(by_profile.fetch_path, "fetch_seconds_captcha");
    EXPECT_EQ(refused.status, 500) << refused.body;
    const json newest = testing::newest_fetch_log(port());
    EXPECT_EQ(newest["ok"], false);
    EXPECT_EQ(newest["error"], "Captcha detected, please solve in browser and rerun") << newest.dump();
    EXPECT_EQ(douyin_login_status(), "expired");
    EXPECT_EQ(json::parse(testing::http_get(port(), "/api/timeline?limit=50").body).size(), expected.size());
}

TEST_F(DouyinEndToEnd, AQrLoginProfileGivesAnEmptyFetchAndTheDeepVerificationExpiresTheLogin) {
    const auto pasted = testing::paste_address(port(), site.web().url("/user/" + testing::DOUYIN_QR_USER));
    // The page deep verification reads asks for the QR login too: the login is really gone.
    site.web().page("/follow", "<html><body><div id=\"login-panel\">扫码登录</div></body></html>");

    auto fetched = fetch(pasted.fetch_path, "fetch_seconds_qr_wall");
    ASSERT_EQ(fetched.status, 200) << fetched.body << "\n" << server->output();
    EXPECT_EQ(json::parse(fetched.body)["new_items"], 0);
    EXPECT_TRUE(server->wait_for_output("Login required — Douyin profile may have expired")) << server->output();

    // The empty result with cookies present starts a deep verification on its own thread.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (douyin_login_status() != "expired" && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(douyin_login_status(), "expired") << server->output();
    EXPECT_TRUE(server->wait_for_output("deep verify douyin → EXPIRED")) << server->output();
    EXPECT_GE(site.web().requests_to("/follow").size(), 1u);
}

}  // namespace
}  // namespace tarnwicket
