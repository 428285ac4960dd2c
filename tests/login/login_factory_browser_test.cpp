// Platform browser factories, navigation verification and a by-hand login flow with real Chromium
// against fixture sites.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "browser/pool.h"
#include "login/cli_login.h"
#include "platforms/douyin/browser.h"
#include "login/login_status.h"
#include "browser/profiles.h"
#include "platforms/youtube/browser.h"
#include "support/log_capture.h"
#include "support/login_sites.h"
#include "support/test_env.h"
#include "util/context.h"

namespace tarnwicket::login {
namespace {

using ::testing::HasSubstr;
using tarnwicket::testing::LoginSites;

// Drives the Douyin and YouTube browser factories and the by-hand login tool with a running
// browser and local sites. The fixture starts three sites, points the program at them through the
// environment guard, and binds a login state of its own to the thread, so no flag passes from one
// test to the next. The factory tests first give a profile directory some content, since a factory
// refuses an empty one, and then judge the handle, the pool statistics and the log. Pooled
// browsers outlive their handles, so the destructor ends them.
class FactoryBrowserTest : public ::testing::Test {
protected:
    FactoryBrowserTest() : sites_({"douyin.web", "youtube.web", "google.accounts"}) {
        sites_.apply(roots_.guard());
        roots_.guard().set("TARNWICKET_PAUSE_SCALE", "0.1");
        roots_.guard().set("BRACKFEN_PATH", (roots_.dir() / "no-brackfen").string());
    }
    // This body runs before the members are destroyed, so the browsers quit while their sites and
    // profile directories still exist.
    ~FactoryBrowserTest() override { browser::quit_all_pooled(); }
    tarnwicket::testing::ScratchRoots roots_;
    login::LoginState login_state_;  // flags and deep results of this test alone
    // Declared after login_state_ so that the binding, which holds its address, is destroyed
    // first.
    util::BindToThread<login::LoginState> bound_login_{&login_state_};
    LoginSites sites_;
};

TEST_F(FactoryBrowserTest, PooledCallsShareOneBrowserAndAPrivateOneIsSeparate) {
    auto& web = sites_.site("douyin.web");
    // Max-Age gives the cookie a life of its own, here 86400 seconds. Without it the cookie would
    // last only for the browser session that set it.
    web.page("/set-login", "<p>ok</p>", {{"Set-Cookie", "sessionid=s; Max-Age=86400; Path=/"}});
    tarnwicket::testing::make_logged_in_profile(browser::profile_dir("douyin"), web.url("/set-login"));

    // The second argument chooses between the pool (true) and a private browser (false, further
    // down).
    auto first = platforms::douyin::create_douyin_browser(true, true);
    ASSERT_TRUE(first);
    auto second = platforms::douyin::create_douyin_browser(true, true);
    EXPECT_TRUE(first == second);
    EXPECT_EQ(browser::get_pool_stats()["platforms_active"], 1);
    first.quit();  // hands it back: the pooled browser keeps running
    // url() throws once the browser behind a handle has gone, as the private handle shows at the
    // end, so a quiet call proves it still runs.
    EXPECT_NO_THROW((void)second.url());

    // The pooled browser holds the profile; a private one is a second browser of its own.
    roots_.guard().set("DOUYIN_PROFILE_DIR", (roots_.dir() / "second-douyin").string());
    tarnwicket::testing::make_logged_in_profile(roots_.dir() / "second-douyin", web.url("/set-login"));
    auto priv = platforms::douyin::create_douyin_browser(true, false);
    ASSERT_TRUE(priv);
    EXPECT_FALSE(priv == second);
    // Two unequal handles could still lead to one process; different process ids rule that out.
    EXPECT_NE(priv.pid(), second.pid());
    priv.quit();
    EXPECT_ANY_THROW((void)priv.url());
}

TEST_F(FactoryBrowserTest, YoutubeVerifiesByWhereTheAccountPageLeads) {
    // The comma operator creates the directory before the path of x is formed, so the stream opens
    // a file in a directory that exists.
    std::ofstream((std::filesystem::create_directories(browser::profile_dir("youtube")), browser::profile_dir("youtube") / "x")) << "x";
    const std::string accounts = sites_.site("google.accounts").url("/o/challenge?continue=youtube");
    bool logged_in = true;
    // The handler reads logged_in and accounts by reference at each request, so one browser sees
    // both answers. Both are locals, so the browser must quit before the test ends.
    sites_.site("youtube.web").handle("/account", [&](const httplib::Request&, httplib::Response& res) {
        if (logged_in) res.set_content("<div id='account-info-header'>me</div>", "text/html");
        else res.set_redirect(accounts);
    });
    sites_.site("google.accounts").page("/o/challenge", "<p>Verify it's you</p>");

    auto b = platforms::youtube::create_youtube_browser(true);
    ASSERT_TRUE(b);
    EXPECT_TRUE(platforms::youtube::verify_youtube_login(b));
    logged_in = false;
    // Capture begins after the successful check, so the counts cover the failing one alone.
    tarnwicket::testing::LogCapture logs;
    // No "/signin" in the path: the accounts host alone tells.
    EXPECT_FALSE(platforms::youtube::verify_youtube_login(b));
    EXPECT_EQ(logs.count("WARNING YouTube not logged in: redirected to http://127.0.0.1:"), 1u);
    EXPECT_EQ(logs.count("ERROR Please re-login: tarnwicket-login-youtube --login"), 1u);
    b.quit();
    // Never pooled: every call launches its own browser.
    EXPECT_EQ(browser::get_pool_stats()["platforms_active"], 0);
}

TEST_F(FactoryBrowserTest, DouyinByHandLoginDetectsTheCookiesAtTheNextPoll) {
    tarnwicket::testing::VisibleDisplay display;
    ASSERT_TRUE(display.ok());
    // The cookie appears 1.5 seconds after the page loads. An early poll therefore finds nothing
    // and a later one finds the cookie, which gives both status lines checked below.
    sites_.site("douyin.web").page("/", "<p>扫码登录</p><script>setTimeout(() => { document.cookie = "
                                        "'passport_auth_status=1; max-age=3600; path=/'; }, 1500);</script>");
    // The stream is empty, so no typed reply can end the flow; only the cookie can.
    std::istringstream in;
    std::ostringstream out;
    EXPECT_TRUE(run_cli_login("douyin", in, out, 60)) << out.str();
    EXPECT_THAT(out.str(), HasSubstr("Douyin Login Setup\nProfile directory: " + browser::profile_dir("douyin").string()));
    EXPECT_THAT(out.str(), HasSubstr("no auth cookies yet (url=http://127.0.0.1:"));
    EXPECT_THAT(out.str(), HasSubstr("s] LOGGED IN  (auth cookies: ['passport_auth_status'])"));
    EXPECT_THAT(out.str(), HasSubstr("Profile saved at: " + browser::profile_dir("douyin").string()));
}

}  // namespace
}  // namespace tarnwicket::login
