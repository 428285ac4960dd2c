// End to end, as a new user meets it: a running tarnwicket-server fetching Zhihu for real
// (ZHIHU_USE_REAL=1) with a logged-in fixture profile, the pooled browser in a window on a virtual
// display, and the fixture Zhihu on loopback. The user is added by pasting the profile address,
// fetched through the API and read back from the timeline; when Zhihu then sends the activity page to
// its sign-in page, the fetch fails, the fetch log says why and the login shows as expired.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "support/login_sites.h"
#include "support/page_server.h"
#include "support/subscribe_flow.h"
#include "support/test_env.h"
#include "support/zhihu_fixture.h"
#include "util/files.h"

namespace tarnwicket {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

TEST(ZhihuEndToEnd, PasteFetchTimelineThenASignInWallFailsTheFetchAndExpiresTheLogin) {
    testing::PageServer site;
    const std::string origin = "http://127.0.0.1:" + std::to_string(site.port());
    site.page("/", testing::zhihu_home_page(true));
    // A Max-Age of 31536000 seconds, 365 days, makes these persistent cookies. The browser writes
    // such cookies to the profile, so they are still there when the server opens it later; session
    // cookies would end with the first browser.
    site.page("/login-fixture", "<html><body>ok</body></html>",
              {{"Set-Cookie", "z_c0=fixture-z-c0; Max-Age=31536000; Path=/"},
               {"Set-Cookie", "z_c1=fixture-z-c1; Max-Age=31536000; Path=/"},
               {"Set-Cookie", "BEC=fixture-bec; Max-Age=31536000; Path=/"}});
    // The answer's picture has a placeholder in src and its real address in data-src, without a
    // scheme. The cover expected below is that address with https: in front. The article has no
    // picture.
    site.page("/people/loop-user/activities",
              testing::zhihu_activity_page(
                  "环路用户", {{"回答了问题", "/question/1/answer/2", "怎样看待环路", "第一条回答的摘要",
                                R"(src="data:image/gif;base64,R0lGOD" data-src="//pic1.zhimg.com/v2-a.jpg")",
                                "<span data-tooltip=\"发布于 2024-01-15 10:30\">x</span>"},
                               {"发表了文章", "/p/123", "一篇专栏", "专栏摘要", "",
                                "<span data-tooltip=\"发布于 2024-01-14 09:00\">x</span>"}}));
    site.page("/signin", testing::zhihu_signin_page());

    util::TempDir scratch(fs::temp_directory_path(), "tw-zhihu-e2e-");
    const fs::path profile = scratch.path() / "zhihu-profile";
    // Needs the cookie page above to be served already, and has to finish before the server
    // starts, since the server is given the same profile folder.
    testing::make_logged_in_profile(profile, site.url("/login-fixture"));
    testing::VisibleDisplay display;
    ASSERT_TRUE(display.ok());
    // Read once the display is up, so the server is told about that one. The variable may be
    // unset, and a null pointer must not become a std::string, hence the empty text below.
    const char* shown_on = std::getenv("DISPLAY");

    // Declared after the site, the scratch folder and the display, so it is destroyed before them
    // and does not outlive what it uses.
    testing::ServerProcess server({{"ZHIHU_USE_REAL", "1"},
                                   {"ZHIHU_PROFILE_DIR", profile.string()},
                                   {"TARNWICKET_BROWSER_PATH", "/usr/bin/chromium"},
                                   {"TARNWICKET_BROWSER_EXTRA_ARGS", testing::NO_OUTSIDE_BROWSER_ARGS},
                                   {"TARNWICKET_HOST_MAP", json{{"zhihu.web", origin}}.dump()},
                                   {"TARNWICKET_PAUSE_SCALE", "0.05"},
                                   {"DISPLAY", shown_on ? shown_on : ""}});

    // The pasted address ends in /answers, but the account is only the user name, and the fetch
    // opens that user's activities page.
    const auto pasted = testing::paste_address(server.port(), "https://www.zhihu.com/people/loop-user/answers");
    const json& account = pasted.account;
    EXPECT_EQ(account["platform"], "zhihu");
    EXPECT_EQ(account["account_id"], "loop-user");
    const std::string& fetch_path = pasted.fetch_path;

    auto fetched = testing::http_send(server.port(), "POST", fetch_path, "{}");
    ASSERT_EQ(fetched.status, 200) << fetched.body << "\n" << server.output();
    EXPECT_EQ(json::parse(fetched.body)["new_items"], 2) << server.output();

    auto timeline = json::parse(testing::http_get(server.port(), "/api/timeline?limit=50").body);
    ASSERT_EQ(timeline.size(), 2u) << timeline.dump();
    // The answer of 15 January comes before the article of 14 January.
    EXPECT_EQ(timeline[0]["title"], "怎样看待环路");
    EXPECT_EQ(timeline[0]["url"], origin + "/question/1/answer/2");
    EXPECT_EQ(timeline[0]["cover_url"], "https://pic1.zhimg.com/v2-a.jpg");
    EXPECT_EQ(timeline[0]["platform"], "zhihu");
    EXPECT_EQ(timeline[1]["title"], "一篇专栏");
    EXPECT_EQ(timeline[1]["url"], origin + "/p/123");

    // Takes over the path that served the activity page. The server keeps running with the same
    // profile, so the login that has just worked now meets the sign-in page.
    site.handle("/people/loop-user/activities", [](const httplib::Request&, httplib::Response& res) {
        res.status = 302;
        res.set_header("Location", "/signin?next=%2Fpeople%2Floop-user%2Factivities");
    });
    auto refused = testing::http_send(server.port(), "POST", fetch_path, "{}");
    EXPECT_EQ(refused.status, 500);
    const json newest = testing::newest_fetch_log(server.port());
    EXPECT_EQ(newest["ok"], false);
    // Only the start is compared, up to "next=", so the test does not depend on how the return
    // address is encoded.
    EXPECT_EQ(newest["error"].get<std::string>().rfind(
                  "Error fetching user loop-user: redirected to the sign-in page " + origin + "/signin?next=", 0),
              0u)
        << newest.dump();

    // Asked for only after the refused fetch, because it is that fetch that turns the login to
    // expired.
    auto status = json::parse(testing::http_get(server.port(), "/api/login/status").body);
    // Stays empty if the platform is not in the answer, so the check below fails in that case too.
    std::string zhihu_status;
    for (const auto& p : status["platforms"])
        if (p["platform"] == "zhihu") zhihu_status = p["status"].get<std::string>();
    EXPECT_EQ(zhihu_status, "expired") << status.dump();
}

}  // namespace
}  // namespace tarnwicket
