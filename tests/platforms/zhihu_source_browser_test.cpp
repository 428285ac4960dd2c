// The Zhihu user source with real Chromium on a logged-in fixture profile against a fixture Zhihu on
// loopback: the activity page's first render, limit 3 of 10 in page order, and the walls Zhihu puts
// up instead of an activity page (sign-in, verification, a refusal status, a page that is none, a
// logged-out home page), each a failed fetch that says why.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "browser/pool.h"
#include "cdp/browser.h"
#include "fetchers/adapters.h"
#include "platforms/registry.h"
#include "support/login_sites.h"
#include "support/page_server.h"
#include "support/source_browser.h"
#include "support/test_env.h"
#include "support/zhihu_fixture.h"
#include "util/files.h"

namespace tarnwicket::platforms::zhihu {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The suite shares these two: SetUpTestSuite creates them and TearDownTestSuite deletes them, so a
// page that one test replaces on the server stays replaced until something puts it back.
testing::PageServer* site = nullptr;
util::TempDir* profiles = nullptr;

void serve_zhihu(testing::PageServer& s) {
    s.page("/", testing::zhihu_home_page(true));
    // A Max-Age makes these persistent cookies, kept in the profile on disk; session cookies would
    // normally vanish when the browser that collected them closes.
    s.page("/login-fixture", "<html><body>ok</body></html>",
           {{"Set-Cookie", "z_c0=fixture-z-c0; Max-Age=31536000; Path=/"},
            {"Set-Cookie", "z_c1=fixture-z-c1; Max-Age=31536000; Path=/"},
            {"Set-Cookie", "BEC=fixture-bec; Max-Age=31536000; Path=/"}});
    std::vector<testing::ZhihuFixtureActivity> ten;
    // Each card carries its index in every field: i = 2 gives question 2, answer 1002 and
    // 2024-01-12. With ten cards 10 + i ends at 19, so the day needs no padding.
    for (int i = 0; i < 10; ++i)
        ten.push_back({"回答了问题", "/question/" + std::to_string(i) + "/answer/" + std::to_string(1000 + i),
                       "第 " + std::to_string(i) + " 个回答", "摘要 " + std::to_string(i), "",
                       "<span data-tooltip=\"发布于 2024-01-" + std::to_string(10 + i) + " 08:00\">x</span>"});
    s.page("/people/loopuser/activities", testing::zhihu_activity_page("环路用户", ten));
    s.page("/people/quiet/activities", testing::zhihu_activity_page("安静的人", {}));
    s.page("/signin", testing::zhihu_signin_page());
    s.page("/account/unhuman", testing::zhihu_unhuman_page());
    // The target is served as an ordinary page, so the browser ends on a successful response and
    // only the address it landed on betrays the wall.
    s.handle("/people/walled/activities", [](const httplib::Request&, httplib::Response& res) {
        res.status = 302;
        res.set_header("Location", "/signin?next=%2Fpeople%2Fwalled%2Factivities");
    });
    s.handle("/people/robot/activities", [](const httplib::Request&, httplib::Response& res) {
        res.status = 302;
        res.set_header("Location", "/account/unhuman?type=unhuman&need_login=false");
    });
    // The body is ordinary HTML that the browser renders like any other page, so the refusal shows
    // in the status.
    s.handle("/people/missing/activities", [](const httplib::Request&, httplib::Response& res) {
        res.status = 404;
        res.set_content("<html><body>你似乎来到了没有知识存在的荒原</body></html>", "text/html");
    });
    // Neither status nor address is unusual here; what gives this page away is that it holds no
    // activity list.
    s.page("/people/odd/activities", "<html><body><div>页面改版了</div></body></html>");
}

// Each test fetches through the registry with a real browser. The server and the logged-in profile
// last for the whole suite, while environment, home page and pooled browsers are set up or closed
// again around each test.
class ZhihuSourceBrowser : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        site = new testing::PageServer();
        serve_zhihu(*site);
        profiles = new util::TempDir(fs::temp_directory_path(), "tw-zhihu-profiles-");
        // The server must be serving by now, because the profile gets its login cookies from a
        // visit to /login-fixture.
        testing::make_logged_in_profile(profiles->path() / "zhihu", site->url("/login-fixture"));
    }
    static void TearDownTestSuite() {
        delete profiles;
        delete site;
    }

    void SetUp() override {
        auto& env = roots_.guard();
        env.set("ZHIHU_USE_REAL", "1");
        // The logged-out test replaces this page on the shared server; without restoring it here,
        // the outcome would depend on test order.
        site->page("/", testing::zhihu_home_page(true));
        testing::prepare_source_browser(env, "zhihu", profiles->path() / "zhihu",
                                        json{{"zhihu.web", "http://127.0.0.1:" + std::to_string(site->port())}}.dump());
    }
    // Pooled browsers must be gone before the next test sets up its environment, and before the
    // suite deletes the profile directory they use.
    void TearDown() override { browser::quit_all_pooled(); }

    std::vector<fetchers::FetchedItem> fetch(const std::string& uid, int limit) {
        return platforms::get_fetcher("zhihu")->fetch_recent(uid, limit);
    }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(site->port()); }

    testing::ScratchRoots roots_;
};

TEST_F(ZhihuSourceBrowser, LimitThreeOfTenInPageOrder) {
    auto items = fetch("loopuser", 3);
    ASSERT_EQ(items.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(items[i].title, "第 " + std::to_string(i) + " 个回答");
        EXPECT_EQ(items[i].platform_item_id, std::to_string(1000 + i));
        EXPECT_EQ(items[i].url, origin() + "/question/" + std::to_string(i) + "/answer/" + std::to_string(1000 + i));
        // The tooltip has no zone and is read as Shanghai time: "2024-01-10 08:00" on card 0
        // becomes 08:00+08:00.
        EXPECT_EQ(items[i].published_at, "2024-01-" + std::to_string(10 + i) + "T08:00:00+08:00");
        EXPECT_EQ(items[i].duration_sec, std::nullopt);
    }
}

// No cards is a valid answer, unlike the "odd" page below, where the list itself is absent and the
// fetch fails.
TEST_F(ZhihuSourceBrowser, AUserWithoutActivitiesIsAnEmptySuccess) { EXPECT_TRUE(fetch("quiet", 10).empty()); }

TEST_F(ZhihuSourceBrowser, WallsInsteadOfTheActivityPageFailTheFetchWithTheReason) {
    struct Case {
        std::string uid;
        std::string error;  // the start of the error text
    };
    // The last case shows that the user id stays one path segment: its slashes become %2F, so the
    // browser cannot resolve the dots to another page, and the fixture has no such route and
    // answers 404.
    const std::vector<Case> cases = {
        {"walled", "Error fetching user walled: redirected to the sign-in page " + origin() + "/signin?next="},
        {"robot", "Error fetching user robot: redirected to the verification page " + origin() + "/account/unhuman"},
        {"missing", "Error fetching user missing: HTTP 404 for " + origin() + "/people/missing/activities"},
        {"odd", "Error fetching user odd: no activity list on " + origin() + "/people/odd/activities"},
        {"a/../../signin", "Error fetching user a/../../signin: HTTP 404 for " + origin() + "/people/a%2F..%2F..%2Fsignin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uid);
        try {
            fetch(c.uid, 10);
            ADD_FAILURE() << "no error";
        } catch (const fetchers::SourceFailed& e) {
            // Comparing only as many characters as expected leaves the rest of the message free,
            // such as the query after "next=".
            EXPECT_EQ(std::string(e.what()).substr(0, c.error.size()), c.error) << e.what();
        }
    }
}

TEST_F(ZhihuSourceBrowser, ALoggedOutHomePageFailsTheFetchNamingTheLogin) {
    // The activity page of loopuser is still served in full, so the failure can come only from the
    // home page.
    site->page("/", testing::zhihu_home_page(false));
    try {
        fetch("loopuser", 10);
        ADD_FAILURE() << "no error";
    } catch (const fetchers::SourceFailed& e) {
        EXPECT_EQ(std::string(e.what()), "Not logged in to Zhihu. Run: tarnwicket-login-zhihu --login");
    }
}

}  // namespace
}  // namespace tarnwicket::platforms::zhihu
