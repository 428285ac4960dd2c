// QR-code re-login through a running tarnwicket-server, with real Chromium under a virtual display:
// the pooled fetch browser is let go before the login browser opens the same profile, a fixture login
// page sets fresh login cookies a moment after loading (standing in for the phone's scan), and the
// success is followed by a fetch of every account and the status turning ok.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/bilibili_source_fixture.h"
#include "support/login_sites.h"
#include "support/test_env.h"
#include "util/files.h"
#include "util/proc.h"

namespace tarnwicket {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;

const char* kScanPage = R"(<!doctype html><html><head><title>扫码登录</title></head><body>
<div id="qr">请用 App 扫码登录</div>
<script>setTimeout(() => {
  document.cookie = 'SESSDATA=relogin-sess; max-age=3600; path=/';
  document.cookie = 'bili_jct=relogin-csrf; max-age=3600; path=/';
}, 800);</script></body></html>)";

std::string status_of(const json& login_status, const std::string& platform) {
    for (const auto& p : login_status["platforms"])
        if (p["platform"] == platform) return p["status"].get<std::string>();
    return {};
}

TEST(ReloginServerTest, PoolQuitFirstThenLoginThenFetchOfAllAccountsAndStatusOk) {
    testing::BilibiliFixtureSite site;
    testing::PageServer login_site;  // the passport and message hosts
    util::TempDir scratch(fs::temp_directory_path(), "tw-relogin-");
    const fs::path profile = scratch.path() / "bilibili-profile";
    testing::make_logged_in_profile(profile, site);
    testing::VisibleDisplay display;
    ASSERT_TRUE(display.ok());

    const std::string space = "http://localhost:" + std::to_string(site.server.port());
    const std::string login_origin = "http://127.0.0.1:" + std::to_string(login_site.port());
    const json host_map = {{"bilibili.space", space},
                           {"bilibili.web", site.origin()},
                           {"bilibili.api", site.origin()},
                           {"bilibili.passport", login_origin},
                           {"bilibili.message", login_origin}};
    testing::ServerProcess server({{"BILIBILI_USE_REAL", "1"},
                                   {"BILIBILI_PROFILE_DIR", profile.string()},
                                   {"BRACKFEN_PATH", (scratch.path() / "no-brackfen").string()},
                                   {"TARNWICKET_BROWSER_PATH", "/usr/bin/chromium"},
                                   {"TARNWICKET_BROWSER_EXTRA_ARGS", testing::NO_OUTSIDE_BROWSER_ARGS},
                                   {"TARNWICKET_HOST_MAP", host_map.dump()},
                                   {"TARNWICKET_PAUSE_SCALE", "0.05"},
                                   {"LOGIN_VERIFY_INTERVAL_SEC", "1"},
                                   {"DISPLAY", std::getenv("DISPLAY")}});
    const int port = server.port();
    auto get = [port](const std::string& path) {
        auto a = testing::http_get(port, path);
        EXPECT_EQ(a.status, 200) << path << ": " << a.body;
        return json::parse(a.body, nullptr, false);
    };
    auto post = [port](const std::string& path, const json& body) {
        auto a = testing::http_send(port, "POST", path, body.dump());
        EXPECT_EQ(a.status, 200) << path << ": " << a.body;
        return json::parse(a.body, nullptr, false);
    };

    // The login page notes how many pooled browsers the server still had when it opened.
    std::mutex mu;
    std::vector<int> pooled_at_login_page;
    login_site.handle("/login", [&](const httplib::Request&, httplib::Response& res) {
        auto stats = json::parse(testing::http_get(port, "/api/browser/pool/stats").body, nullptr, false);
        {
            std::lock_guard lk(mu);
            pooled_at_login_page.push_back(stats.value("platforms_active", -1));
        }
        res.set_content(kScanPage, "text/html; charset=utf-8");
    });
    // The private page knows the session only by the cookie the scan gives; the stale one of the
    // profile sends the browser to the login page, as the site does.
    login_site.handle("/", [](const httplib::Request& req, httplib::Response& res) {
        if (req.get_header_value("Cookie").find("SESSDATA=relogin-sess") != std::string::npos)
            res.set_content("<div class='header-avatar'>我的消息</div>", "text/html; charset=utf-8");
        else
            res.set_redirect("/login");
    });

    // A Bilibili uploader fetched for real (which pools its browser) and an account on another platform.
    auto added = post("/api/accounts/add_by_url", {{"url", space + "/1001"}});
    const long long bili_id = added["account_local_id"].get<long long>();
    auto fetched = post("/api/accounts/" + std::to_string(bili_id) + "/fetch", json::object());
    ASSERT_EQ(fetched["new_items"], 7) << server.output();
    auto creator = post("/api/creators", {{"name", "另一位"}});
    post("/api/creators/" + std::to_string(creator["id"].get<long long>()) + "/accounts",
         {{"platform", "douyin"}, {"platform_uid", "77001"}});

    auto stats = get("/api/browser/pool/stats");
    ASSERT_EQ(stats["platforms_active"], 1) << stats.dump();
    const pid_t pooled_pid = stats["instances"][0]["pid"].get<pid_t>();
    EXPECT_EQ(status_of(get("/api/login/status"), "bilibili"), "unknown");
    const size_t logs_before = get("/api/fetch/logs").size();

    auto started = post("/api/login/start/bilibili", json::object());
    EXPECT_EQ(started, json({{"ok", true}, {"started", true}, {"platform", "bilibili"}}));

    // Wait for the status to turn ok and for the follow-up fetch of both accounts to be logged.
    json logs;
    std::string status;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline) {
        status = status_of(get("/api/login/status"), "bilibili");
        logs = get("/api/fetch/logs");
        if (status == "ok" && logs.size() >= logs_before + 2) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    // The fetch-log records come before the line that closes the follow-up fetch.
    server.wait_for_output("post-login immediate fetch done: ");
    const std::string out = server.output();
    ASSERT_EQ(status, "ok") << out;
    ASSERT_GE(logs.size(), logs_before + 2) << logs.dump() << "\n" << out;

    {
        std::lock_guard lk(mu);
        // Opened (by the login and by the stale session's redirect) only after the pooled browser had
        // been quit.
        ASSERT_FALSE(pooled_at_login_page.empty());
        EXPECT_THAT(pooled_at_login_page, ::testing::Each(0)) << out;
    }
    auto st = util::read_proc_stat(pooled_pid);
    EXPECT_TRUE(!st || !st->alive()) << "the pooled browser still runs";

    // The fetch after the login covers every account, not only Bilibili's.
    std::set<std::string> fetched_platforms;
    for (size_t i = 0; i < logs.size() - logs_before; ++i) fetched_platforms.insert(logs[i]["platform"].get<std::string>());
    EXPECT_EQ(fetched_platforms, (std::set<std::string>{"bilibili", "douyin"})) << logs.dump();

    EXPECT_THAT(out, HasSubstr("re-login success: bilibili"));
    EXPECT_THAT(out, HasSubstr("post-login immediate fetch done: "));
    EXPECT_LT(out.find("re-login success: bilibili"), out.find("post-login immediate fetch done: "));
    auto deep = json::parse(util::read_file(server.roots() / "config" / "login_deep_results.json").value_or("null"),
                            nullptr, false);
    EXPECT_EQ(deep["bilibili"]["status"], "ok") << deep.dump();
    EXPECT_EQ(deep["bilibili"]["detail"], "扫码登录成功");
    ASSERT_EQ(testing::http_send(port, "POST", "/api/browser/pool/quit-all", "{}").status, 200);
}

}  // namespace
}  // namespace tarnwicket
