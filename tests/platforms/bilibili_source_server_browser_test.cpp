// End to end, as a new user meets it: a running tarnwicket-server fetching for real (BILIBILI_USE_REAL=1)
// with a logged-in fixture profile and the fixture uploader site. The uploader is added by pasting its
// space address, fetched through the API, and read back from the timeline; a second fetch adds
// nothing; with the login cookies gone the fetch fails with the not-ready text and the login status
// shows Bilibili as expired.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <thread>
#include <csignal>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "support/test_env.h"
#include "util/process.h"
#include "support/bilibili_source_fixture.h"
#include "support/login_sites.h"
#include "support/subscribe_flow.h"

namespace tarnwicket {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Removes the login cookies from a profile's cookie store, leaving the others, as an expired login
// leaves it.
void drop_login_cookies(const fs::path& profile) {
    for (const fs::path& store : {profile / "Default" / "Network" / "Cookies", profile / "Default" / "Cookies"}) {
        if (!fs::exists(store)) continue;
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(store.c_str(), &db), SQLITE_OK);
        char* err = nullptr;
        ASSERT_EQ(sqlite3_exec(db, "DELETE FROM cookies WHERE name IN ('SESSDATA', 'bili_jct', 'DedeUserID')",
                               nullptr, nullptr, &err),
                  SQLITE_OK)
            << (err ? err : "");
        sqlite3_close(db);
    }
}

TEST(BilibiliEndToEnd, PasteFetchTimelineRefetchThenExpiredLogin) {
    testing::BilibiliFixtureSite site;
    util::TempDir scratch(fs::temp_directory_path(), "tw-bili-e2e-");
    const fs::path profile = scratch.path() / "bilibili-profile";
    testing::make_logged_in_profile(profile, site);
    // The server opens the pooled Bilibili browser with a visible window, as it does on a desktop.
    testing::VisibleDisplay display;
    ASSERT_TRUE(display.ok()) << "no virtual display could be started";

    // The space host is told apart from the web host by its name, as the real hosts are.
    const std::string space = "http://localhost:" + std::to_string(site.server.port());
    const std::string web = site.origin();
    const std::string host_map = R"({"bilibili.space": ")" + space + R"(", "bilibili.web": ")" + web +
                                 R"(", "bilibili.api": ")" + web + R"("})";
    const char* scale = std::getenv("TARNWICKET_PAUSE_SCALE");
    testing::ServerProcess server({{"BILIBILI_USE_REAL", "1"},
                                   {"BILIBILI_PROFILE_DIR", profile.string()},
                                   {"TARNWICKET_BROWSER_PATH", "/usr/bin/chromium"},
                                   {"TARNWICKET_BROWSER_EXTRA_ARGS", testing::NO_OUTSIDE_BROWSER_ARGS},
                                   {"TARNWICKET_HOST_MAP", host_map},
                                   {"TARNWICKET_PAUSE_SCALE", scale && *scale ? scale : "0.05"},
                                   // The browser runs as users get it: a visible window parked off screen,
                                   // which must still lazy-load the uploader page.
                                   {"DISPLAY", std::getenv("DISPLAY")}});

    auto added = testing::http_send(server.port(), "POST", "/api/accounts/add_by_url",
                                    json{{"url", space + "/1001?spm_id_from=333.1007.0.0"}}.dump());
    ASSERT_EQ(added.status, 200) << added.body;
    const json account = json::parse(added.body);
    EXPECT_EQ(account["platform"], "bilibili");
    EXPECT_EQ(account["account_id"], "1001");
    const std::string fetch_path = "/api/accounts/" + std::to_string(account["account_local_id"].get<long long>()) +
                                   "/fetch";

    auto fetched = testing::timed_fetch(server.port(), fetch_path).answer;
    ASSERT_EQ(fetched.status, 200) << fetched.body << "\n" << server.output();
    EXPECT_EQ(json::parse(fetched.body)["new_items"], 7) << server.output();

    const auto by_url = testing::timeline_by_url(server.port());
    struct Expected {
        std::string id;
        std::string title;
        json duration;
        std::string cover;
    };
    const std::vector<Expected> expected = {
        {"BV1aa411A7aa", "第一条 视频 标题", 3723, "c1"}, {"BV1bb411B7bb", "会员专享 第二条", 754, "c2"},
        {"BV1cc411C7cc", "BV1cc411C7cc", 754, "c3"},      {"BV1dd411D7dd", "没有时长的视频", 321, "c4"},
        {"av170001", "老视频 av 号", nullptr, "c5"},      {"BV1ee411E7ee", "充电 第六条", nullptr, "c6"},
        {"BV1gg411G7gg", "BV1gg411G7gg", 245, "c7"},
    };
    ASSERT_EQ(by_url.size(), expected.size()) << json(by_url).dump();
    for (const auto& e : expected) {
        SCOPED_TRACE(e.id);
        auto it = by_url.find(web + "/video/" + e.id + "/");
        ASSERT_NE(it, by_url.end());
        EXPECT_EQ(it->second["title"], e.title);
        EXPECT_EQ(it->second["duration_sec"], e.duration);
        EXPECT_EQ(it->second["cover_url"], "https://i0.hdslb.com/bfs/archive/" + e.cover + ".jpg");
        EXPECT_EQ(it->second["platform"], "bilibili");
        EXPECT_EQ(it->second["creator_name"].get<std::string>().empty(), false);
    }

    auto again = testing::http_send(server.port(), "POST", fetch_path, "{}");
    ASSERT_EQ(again.status, 200) << again.body;
    EXPECT_EQ(json::parse(again.body)["new_items"], 0);
    EXPECT_EQ(json::parse(testing::http_get(server.port(), "/api/timeline?limit=50").body).size(), 7u);

    // The login goes: the pooled browser is let go (so it cannot write its cookies back), then the
    // profile loses its login cookies.
    ASSERT_EQ(testing::http_send(server.port(), "POST", "/api/browser/pool/quit-all", "{}").status, 200);
    drop_login_cookies(profile);
    auto refused = testing::http_send(server.port(), "POST", fetch_path, "{}");
    EXPECT_EQ(refused.status, 500);
    auto logs = json::parse(testing::http_get(server.port(), "/api/fetch/logs").body);
    const std::string logs_text = logs.dump();
    EXPECT_NE(logs_text.find("bilibili profile not ready: 登录态已失效（未找到有效 cookie），请点「重新登录」重新扫码. "
                             "Run: tarnwicket-login-bilibili --login"),
              std::string::npos)
        << logs_text;

    auto status = json::parse(testing::http_get(server.port(), "/api/login/status").body);
    std::string bilibili_status;
    for (const auto& p : status["platforms"])
        if (p["platform"] == "bilibili") bilibili_status = p["status"].get<std::string>();
    EXPECT_EQ(bilibili_status, "expired") << status.dump();
}

// An uploader page showing a dozen cards at once, with the end of the list below them.
std::string dozen_cards_page() {
    std::string cards;
    for (int i = 10; i < 22; ++i) {
        const std::string n = std::to_string(i);
        cards += "<div class=\"bili-video-card\"><a href=\"/video/BV1kk411K7" + n +
                 "\"><img data-src=\"//i0.hdslb.com/bfs/archive/k" + n + ".jpg\" alt=\"第" + n +
                 "条\"></a><div class=\"bili-video-card__title\">第" + n + "条视频</div></div>";
    }
    return "<!doctype html><html><head><meta charset=\"utf-8\"></head><body><span id=\"h-name\">一打UP</span>" +
           cards + "<div class=\"be-pager-end\">没有更多了</div></body></html>";
}

// The pooled browser dies while the cards are being read: the fetch fails as a whole (nothing of the
// half-read page is stored) and its fetch-log record says the browser was lost; the next fetch gets a
// new browser and reads the page in full.
TEST(BilibiliEndToEnd, ABrowserLostWhileReadingTheCardsFailsTheFetchAndSaysSo) {
    testing::BilibiliFixtureSite site;
    site.server.page("/1004/video", dozen_cards_page());
    util::TempDir scratch(fs::temp_directory_path(), "tw-bili-lost-");
    const fs::path profile = scratch.path() / "bilibili-profile";
    testing::make_logged_in_profile(profile, site);
    // The server opens the pooled Bilibili browser with a visible window, as it does on a desktop.
    testing::VisibleDisplay display;
    ASSERT_TRUE(display.ok()) << "no virtual display could be started";
    const std::string space = "http://localhost:" + std::to_string(site.server.port());
    const std::string host_map = R"({"bilibili.space": ")" + space + R"(", "bilibili.web": ")" + site.origin() +
                                 R"(", "bilibili.api": ")" + site.origin() + R"("})";
    testing::ServerProcess server({{"BILIBILI_USE_REAL", "1"},
                                   {"BILIBILI_PROFILE_DIR", profile.string()},
                                   {"TARNWICKET_BROWSER_PATH", "/usr/bin/chromium"},
                                   {"TARNWICKET_BROWSER_EXTRA_ARGS", testing::NO_OUTSIDE_BROWSER_ARGS},
                                   {"TARNWICKET_HOST_MAP", host_map},
                                   // Slow enough that reading a dozen cards takes seconds.
                                   {"TARNWICKET_PAUSE_SCALE", "0.2"},
                                   {"DISPLAY", std::getenv("DISPLAY")}});

    auto added = testing::http_send(server.port(), "POST", "/api/accounts/add_by_url",
                                    json{{"url", space + "/1004"}}.dump());
    ASSERT_EQ(added.status, 200) << added.body;
    const std::string fetch_path =
        "/api/accounts/" + std::to_string(json::parse(added.body)["account_local_id"].get<long long>()) + "/fetch";

    testing::HttpAnswer fetched;
    std::thread fetch([&] { fetched = testing::http_send(server.port(), "POST", fetch_path, "{}"); });
    const bool reading = server.wait_for_output("Using .bili-video-card", std::chrono::seconds(60));
    auto stats = json::parse(testing::http_get(server.port(), "/api/browser/pool/stats").body);
    if (reading && stats["platforms_active"] == 1) ::kill(stats["instances"][0]["pid"].get<pid_t>(), SIGKILL);
    fetch.join();
    ASSERT_TRUE(reading) << server.output();
    ASSERT_EQ(stats["platforms_active"], 1) << stats.dump();

    EXPECT_EQ(fetched.status, 500) << fetched.body << "\n" << server.output();
    const json newest = testing::newest_fetch_log(server.port());
    EXPECT_EQ(newest["ok"], false) << newest.dump();
    EXPECT_EQ(newest["new_items"], 0);
    EXPECT_EQ(newest["error"].get<std::string>().rfind("browser lost during the fetch: ", 0), 0u) << newest.dump();
    EXPECT_EQ(json::parse(testing::http_get(server.port(), "/api/timeline?limit=50").body).size(), 0u);
    EXPECT_EQ(server.output().find("Failed to parse video card"), std::string::npos) << server.output();

    auto again = testing::http_send(server.port(), "POST", fetch_path, "{}");
    ASSERT_EQ(again.status, 200) << again.body << "\n" << server.output();
    EXPECT_EQ(json::parse(again.body)["new_items"], 10);  // the first ten cards: the fetch's cap
}

}  // namespace
}  // namespace tarnwicket
