// End to end, as a new user meets it: a running tarnwicket-server fetching Kuaishou for real
// (KUAISHOU_USE_REAL=1) with a logged-in fixture profile, the pooled browser in a window on a virtual
// display, and the fixture Kuaishou on loopback. One creator is added by pasting a profile address,
// another by pasting a short link; both are fetched through the API and read back from the timeline
// and the database. Then the walls: a captcha fails the fetch and expires the login by itself; after a
// good fetch, a QR-login page gives an empty fetch that deep verification judges expired.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "store/db.h"
#include "support/kuaishou_fixture.h"
#include "support/login_sites.h"
#include "support/subscribe_flow.h"
#include "support/test_env.h"
#include "util/files.h"

namespace tarnwicket {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string kuaishou_login_status(int port) {
    auto status = json::parse(testing::http_get(port, "/api/login/status").body);
    for (const auto& p : status["platforms"])
        if (p["platform"] == "kuaishou") return p["status"].get<std::string>();
    return "(none)";
}

std::map<std::string, std::string> item_ids_by_url(const testing::ServerProcess& server) {
    store::Connection c(server.db_file());
    auto st = c.prepare("SELECT url, platform_item_id FROM items");
    std::map<std::string, std::string> out;
    while (st.step()) out[st.text_at(0)] = st.text_at(1);
    return out;
}

TEST(KuaishouEndToEnd, PasteFetchTimelineThenCaptchaAndLoginWalls) {
    testing::KuaishouFixtureSite site;
    util::TempDir scratch(fs::temp_directory_path(), "tw-kuaishou-e2e-");
    const fs::path profile = scratch.path() / "kuaishou-profile";
    testing::make_logged_in_profile(profile, site.web.url("/set-login-cookies"));
    testing::VisibleDisplay display;
    ASSERT_TRUE(display.ok());
    const char* shown_on = std::getenv("DISPLAY");

    testing::ServerProcess server({{"KUAISHOU_USE_REAL", "1"},
                                   {"KUAISHOU_PROFILE_DIR", profile.string()},
                                   {"TARNWICKET_BROWSER_PATH", "/usr/bin/chromium"},
                                   {"TARNWICKET_BROWSER_EXTRA_ARGS", testing::NO_OUTSIDE_BROWSER_ARGS},
                                   {"TARNWICKET_HOST_MAP", site.host_map()},
                                   {"TARNWICKET_PAUSE_SCALE", "0.05"},
                                   {"DISPLAY", shown_on ? shown_on : ""}});
    const std::string web = site.web_origin();

    // A profile address copied from the site, share query and all, and a short link from the app.
    const auto lazy = testing::paste_address(server.port(), "https://www.kuaishou.com/profile/3xlazy?fid=0&cc=share_copylink");
    EXPECT_EQ(lazy.account["platform"], "kuaishou");
    EXPECT_EQ(lazy.account["account_id"], "3xlazy");
    const auto four = testing::paste_address(server.port(), site.short_links.url("/f/four"));
    EXPECT_EQ(four.account["platform"], "kuaishou");
    EXPECT_EQ(four.account["account_id"], "3xfour");

    const auto [fetched, seconds] = testing::timed_fetch(server.port(), lazy.fetch_path);
    std::cout << "kuaishou fetch of 3xlazy at scale 0.05: " << seconds << " s\n";
    ASSERT_EQ(fetched.status, 200) << fetched.body << "\n" << server.output();
    EXPECT_EQ(json::parse(fetched.body)["new_items"], 6) << server.output();
    auto fetched_four = testing::http_send(server.port(), "POST", four.fetch_path, "{}");
    ASSERT_EQ(fetched_four.status, 200) << fetched_four.body;
    EXPECT_EQ(json::parse(fetched_four.body)["new_items"], 4);

    const auto by_url = testing::timeline_by_url(server.port());
    const auto ids = item_ids_by_url(server);
    struct Expected {
        std::string id;
        std::string title;
        std::string cover;
        long long duration;
    };
    const std::vector<Expected> expected = {
        {"3xaaa111", "第一条 快手视频", "https://p1.a.yximgs.com/upic/a.jpg?clientCacheKey=3xaaa111.jpg&di=1", 1},
        {"3xbbb222", "封面标题二", "https://p2.a.yximgs.com/upic/b.jpg?clientCacheKey=3xbbb222.jpg", 1},
        {"3xccc333", "video_3xccc333", "https://p3.a.yximgs.com/upic/c.jpg?clientCacheKey=3xccc333.webp", 1},
        {"3xeee555", "合集 1:05 精彩", "https://p4.a.yximgs.com/upic/e.jpg?clientCacheKey=3xeee555.jpg", 65},
        {"3xfff666", "他说\"好\" src=\"https://evil.example/x.jpg\" <加粗>",
         "https://p4.a.yximgs.com/upic/f.jpg?clientCacheKey=3xfff666.jpg", 1},
        {"3xggg777", "最后一条", "https://p5.a.yximgs.com/upic/g.jpg?clientCacheKey=3xggg777.jpg", 1},
        {"3xf0", "四条之一 0", "https://p6.a.yximgs.com/upic/3xf0.jpg?clientCacheKey=3xf0.jpg", 1},
        {"3xf3", "四条之一 3", "https://p6.a.yximgs.com/upic/3xf3.jpg?clientCacheKey=3xf3.jpg", 1},
    };
    ASSERT_EQ(by_url.size(), 10u) << json(by_url).dump();
    for (const auto& e : expected) {
        SCOPED_TRACE(e.id);
        const std::string url = web + "/short-video/" + e.id;
        auto it = by_url.find(url);
        ASSERT_NE(it, by_url.end());
        EXPECT_EQ(ids.at(url), e.id);
        EXPECT_EQ(it->second["title"], e.title);
        EXPECT_EQ(it->second["cover_url"], e.cover);
        EXPECT_EQ(it->second["duration_sec"], e.duration);
        EXPECT_EQ(it->second["platform"], "kuaishou");
        const std::string published = it->second["published_at"].get<std::string>();
        EXPECT_EQ(published.substr(published.size() - 6), "+08:00") << published;
    }

    auto again = testing::http_send(server.port(), "POST", lazy.fetch_path, "{}");
    ASSERT_EQ(again.status, 200) << again.body;
    EXPECT_EQ(json::parse(again.body)["new_items"], 0);
    EXPECT_NE(kuaishou_login_status(server.port()), "expired");

    // A captcha in place of the profile: a failed fetch that says why, and the login marked expired.
    site.web.page("/profile/3xlazy", "<!doctype html><html><head><meta charset=\"utf-8\"></head><body>"
                                     "<div class=\"verify-box\">请完成安全验证</div></body></html>");
    auto blocked = testing::http_send(server.port(), "POST", lazy.fetch_path, "{}");
    EXPECT_EQ(blocked.status, 500) << blocked.body;
    const json failed = testing::newest_fetch_log(server.port());
    EXPECT_EQ(failed["ok"], false);
    EXPECT_EQ(failed["error"], "Captcha detected, please solve in browser and rerun");
    EXPECT_EQ(kuaishou_login_status(server.port()), "expired");

    // The profile is back: items come back and clear the mark.
    site.web.page("/profile/3xlazy", testing::kuaishou_lazy_profile());
    auto recovered = testing::http_send(server.port(), "POST", lazy.fetch_path, "{}");
    ASSERT_EQ(recovered.status, 200) << recovered.body;
    EXPECT_NE(kuaishou_login_status(server.port()), "expired");

    // A QR-login page: an empty fetch, and deep verification finds the login gone.
    site.web.page("/profile/3xfour", testing::KuaishouFixtureSite::qr_login_page());
    site.web.page("/profile", testing::KuaishouFixtureSite::qr_login_page());
    site.web.page("/", testing::KuaishouFixtureSite::qr_login_page());
    auto walled = testing::http_send(server.port(), "POST", four.fetch_path, "{}");
    ASSERT_EQ(walled.status, 200) << walled.body;
    EXPECT_EQ(json::parse(walled.body)["new_items"], 0);
    EXPECT_EQ(testing::newest_fetch_log(server.port())["ok"], true);
    EXPECT_TRUE(server.wait_for_output("Login required — Kuaishou profile may have expired"));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (kuaishou_login_status(server.port()) != "expired" && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(kuaishou_login_status(server.port()), "expired") << server.output();
    EXPECT_TRUE(server.wait_for_output("deep verify kuaishou → EXPIRED")) << server.output();
}

}  // namespace
}  // namespace tarnwicket
