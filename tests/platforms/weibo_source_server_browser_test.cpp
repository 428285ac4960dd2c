// End to end, as a new user meets it: a running tarnwicket-server fetching Weibo for real
// (WEIBO_USE_REAL=1) with a logged-in fixture profile, the pooled browser in a window on a virtual
// display, and the fixture Weibo on loopback. The user is added by pasting a profile address, fetched
// through the API and read back from the timeline; a second fetch adds nothing. When Weibo then sends
// the profile and the private pages to the passport's QR-code login, the fetch passes with nothing, the
// fetch log shows it, and the deep verification that follows shows the login as expired.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <thread>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/login_sites.h"
#include "support/subscribe_flow.h"
#include "support/test_env.h"
#include "support/weibo_fixture.h"

namespace tarnwicket {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string login_status_of(int port, const std::string& platform) {
    auto status = json::parse(testing::http_get(port, "/api/login/status").body);
    for (const auto& p : status["platforms"])
        if (p["platform"] == platform) return p["status"].get<std::string>();
    return {};
}

TEST(WeiboEndToEnd, PasteFetchTimelineRefetchThenAPassportWallExpiresTheLogin) {
    testing::WeiboFixtureSite site;
    util::TempDir scratch(fs::temp_directory_path(), "tw-weibo-e2e-");
    const fs::path profile = scratch.path() / "weibo-profile";
    testing::make_logged_in_profile(profile, site.web.url("/set-login-cookies"));
    testing::VisibleDisplay display;
    ASSERT_TRUE(display.ok());
    const char* shown_on = std::getenv("DISPLAY");
    const char* scale = std::getenv("TARNWICKET_PAUSE_SCALE");

    testing::ServerProcess server({{"WEIBO_USE_REAL", "1"},
                                   {"WEIBO_PROFILE_DIR", profile.string()},
                                   {"TARNWICKET_BROWSER_PATH", "/usr/bin/chromium"},
                                   {"TARNWICKET_BROWSER_EXTRA_ARGS", testing::NO_OUTSIDE_BROWSER_ARGS},
                                   {"TARNWICKET_HOST_MAP", site.host_map().dump()},
                                   {"TARNWICKET_PAUSE_SCALE", scale && *scale ? scale : "0.05"},
                                   {"DISPLAY", shown_on ? shown_on : ""}});

    const std::string web = site.web_origin();
    const auto pasted = testing::paste_address(server.port(), web + "/u/1234567890?tabtype=feed&is_all=1");
    EXPECT_EQ(pasted.account["platform"], "weibo");
    EXPECT_EQ(pasted.account["account_id"], "1234567890");

    auto fetched = testing::timed_fetch(server.port(), pasted.fetch_path).answer;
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
        {"PaA1bC", "第一条微博：加粗 & \"引号\" 'single'\n第二行文字，这一条的正文超过五十个字，所以标题会被...", nullptr,
         "https://wx2.sinaimg.cn/large/one.jpg"},
        {"PbB2cD", "[3 张图片]", nullptr, "https://wx3.sinaimg.cn/large/a.jpg"},
        // A video post: its link is a player page, which the length probe cannot read, so the
        // placeholder length stands.
        {"PcC3dE", "[视频]", 1, ""},
        {"PeE5fG", "一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十", nullptr, ""},
        {"PfF6gH", "十二张图", nullptr, "https://wx1.sinaimg.cn/large/p1.jpg"},
        {"PgG7hI", "旧版正文", nullptr, ""},
        {"PhH8iJ", "post_PhH8iJ", nullptr, ""},
    };
    ASSERT_EQ(by_url.size(), expected.size()) << json(by_url).dump();
    for (const auto& e : expected) {
        SCOPED_TRACE(e.id);
        auto it = by_url.find(web + "/1234567890/" + e.id);
        ASSERT_NE(it, by_url.end());
        const json& item = it->second;
        EXPECT_EQ(item["platform"], "weibo");
        EXPECT_EQ(item["title"], e.title);
        EXPECT_EQ(item["duration_sec"], e.duration);
        EXPECT_EQ(item["cover_url"].is_null() ? std::string() : item["cover_url"].get<std::string>(), e.cover);
        // The fetch time in Shanghai, as the profile gives no times.
        const std::string published = item["published_at"].get<std::string>();
        EXPECT_TRUE(std::regex_match(published, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+08:00)")))
            << published;
    }
    EXPECT_NE(login_status_of(server.port(), "weibo"), "expired");

    auto again = testing::http_send(server.port(), "POST", pasted.fetch_path, "{}");
    ASSERT_EQ(again.status, 200) << again.body;
    EXPECT_EQ(json::parse(again.body)["new_items"], 0);
    EXPECT_EQ(json::parse(testing::http_get(server.port(), "/api/timeline?limit=50").body).size(), 7u);

    // The login runs out: Weibo sends the profile, its home page and the private messages page to the
    // QR-code login.
    for (const char* path : {"/u/1234567890", "/", "/messages"})
        site.redirect(path, site.passport_url("/sso/signin?entry=miniblog"));
    auto walled = testing::http_send(server.port(), "POST", pasted.fetch_path, "{}");
    ASSERT_EQ(walled.status, 200) << walled.body;
    EXPECT_EQ(json::parse(walled.body)["new_items"], 0);
    const json newest = testing::newest_fetch_log(server.port());
    EXPECT_EQ(newest["new_items"], 0);
    EXPECT_TRUE(server.wait_for_output("Redirected to login — Weibo profile may have expired")) << server.output();

    // The cookies are still there, so the empty result asks for a deep verification, which meets the
    // passport too.
    EXPECT_TRUE(server.wait_for_output("deep verify weibo → EXPIRED", std::chrono::seconds(60))) << server.output();
    EXPECT_EQ(login_status_of(server.port(), "weibo"), "expired");
}

}  // namespace
}  // namespace tarnwicket
