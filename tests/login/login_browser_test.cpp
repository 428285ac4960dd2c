// Logins against fixture sites with real Chromium: the interactive login (visible window, under Xvfb
// when there is no display), session verification, the checker's page check, and login status read
// from a profile that a real browser logged in to.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <sstream>

#include "login/interactive_login.h"
#include "login/login_checker.h"
#include "login/login_status.h"
#include "browser/profiles.h"
#include "support/login_sites.h"
#include "support/test_env.h"
#include "util/context.h"

namespace tarnwicket::login {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using tarnwicket::testing::LoginSites;

// Nothing on this page sets a cookie, so a login that stays on it cannot complete.
const char* kQrPage = R"(<!doctype html><html><head><title>扫码登录</title></head><body>
<div id="qr">请用 App 扫码登录</div></body></html>)";

// Sets the marker cookie a moment after loading, as the page does once the phone confirmed the scan.
std::string scan_completes_page(const std::string& cookie) {
    // The cookie argument is a name=value pair pasted into a single-quoted script string, so it
    // must not contain a quote. The 800 ms delay lets the page load first without the cookie.
    return "<!doctype html><html><body><div id='qr'>扫码登录</div><script>setTimeout(() => { document.cookie = '" +
           cookie + "; max-age=3600; path=/'; }, 800);</script></body></html>";
}

// Runs login_and_wait against local sites, with settings made through the environment guard of
// roots_. Member order matters: login_state_ is declared before bound_login_, which keeps a
// pointer to it, so the state exists before the binding and outlives it. The guard is also ready
// before the constructor body hands it to sites_.
class LoginBrowserTest : public ::testing::Test {
protected:
    LoginBrowserTest()
        : sites_({"douyin.web", "bilibili.passport", "bilibili.message", "bilibili.web", "xiaohongshu.web"}) {
        sites_.apply(roots_.guard());
        roots_.guard().set("TARNWICKET_PAUSE_SCALE", "0.1");
        roots_.guard().set("TARNWICKET_OFFSCREEN_BROWSER", "0");
    }

    // Empties the captured output first, so a test that reads out_ sees the messages of its latest
    // login only. The result is that of login_and_wait: true for a confirmed login, false when the
    // timeout runs out.
    bool login(const std::string& platform, bool fresh, int timeout) {
        out_.str("");
        return login_and_wait(platform, fresh, timeout, 5, &out_);
    }

    tarnwicket::testing::ScratchRoots roots_;
    login::LoginState login_state_;  // flags and deep results of this test alone
    util::BindToThread<login::LoginState> bound_login_{&login_state_};
    LoginSites sites_;
    tarnwicket::testing::VisibleDisplay display_;
    std::ostringstream out_;
};

// The login cookie never appears, so the wait uses up its 6 seconds. The request counts are the
// proof: a reload of the QR page would show as a second request to "/", and a verification started
// without a cookie would show as a request to "/follow".
TEST_F(LoginBrowserTest, UnscannedLoginPageIsNeverReloaded) {
    ASSERT_TRUE(display_.ok());
    auto& web = sites_.site("douyin.web");
    web.page("/", kQrPage);
    web.page("/follow", "<div data-e2e='user-info'>me</div>");
    EXPECT_FALSE(login("douyin", true, 6));
    EXPECT_EQ(web.requests_to("/").size(), 1u) << out_.str();
    EXPECT_TRUE(web.requests_to("/follow").empty());
    EXPECT_THAT(out_.str(), HasSubstr("⏱  douyin 登录超时（6s）"));
    EXPECT_THAT(out_.str(), HasSubstr("特征 cookie: ['sessionid_ss', 'sessionid']"));
}

// With fresh=false a cookie that was in the profile beforehand is good enough, provided that
// verification agrees. The page at "/" still shows the QR code, so success can only come from the
// stored cookie and the "/follow" check.
TEST_F(LoginBrowserTest, ProfileAlreadyLoggedInSucceedsOnTheFirstPoll) {
    ASSERT_TRUE(display_.ok());
    auto& web = sites_.site("douyin.web");
    // Max-Age makes this a persistent cookie. A session cookie would not be kept for the next
    // browser that opens the profile.
    web.page("/set-login", "<p>ok</p>", {{"Set-Cookie", "sessionid=s1; Max-Age=86400; Path=/"}});
    web.page("/", kQrPage);
    web.page("/follow", "<div data-e2e='user-info'>我的关注</div>");
    // Has to run before the login, which opens the same profile and expects to find the cookie
    // there.
    tarnwicket::testing::make_logged_in_profile(browser::profile_dir("douyin"), web.url("/set-login"));

    EXPECT_TRUE(login("douyin", false, 30));
    EXPECT_THAT(out_.str(), HasSubstr("✅ douyin 登录成功（"));
    EXPECT_THAT(out_.str(), HasSubstr("cookies: sessionid, verify=ok: 检测到已登录标志(css:[data-e2e='user-info'])"));
    EXPECT_THAT(out_.str(), Not(HasSubstr("等待确认")));
    EXPECT_EQ(web.requests_to("/follow").size(), 1u);
}

// The cookie arrives about 800 ms after loading, and "/follow" then shows a captcha page that
// proves neither state. Verification returns unknown, and on a fresh login the newly set cookie
// settles it as success.
TEST_F(LoginBrowserTest, FreshLoginTrustsFreshCookiesOverAnUndecidedVerification) {
    ASSERT_TRUE(display_.ok());
    auto& web = sites_.site("douyin.web");
    web.page("/", scan_completes_page("sessionid_ss=fresh1"));
    web.page("/follow", "<html><body><h1>验证码中间页</h1></body></html>");
    EXPECT_TRUE(login("douyin", true, 30)) << out_.str();
    EXPECT_THAT(out_.str(), HasSubstr("verify=unknown（以新鲜 cookie 为准）: 疑似反爬/异常页(验证码中间页)"));
    EXPECT_EQ(web.requests_to("/").size(), 1u);
}

// The counterpart of the undecided case: here the new cookie is present too, but verification says
// expired, and that outweighs the cookie. The login goes on waiting and ends as a timeout.
TEST_F(LoginBrowserTest, FreshLoginThatVerificationCallsExpiredKeepsWaiting) {
    ASSERT_TRUE(display_.ok());
    // With one second between verifications, at least two fit into the 6 second timeout, which the
    // request count at the end relies on.
    roots_.guard().set("LOGIN_VERIFY_INTERVAL_SEC", "1");
    sites_.site("bilibili.passport").page("/login", scan_completes_page("SESSDATA=fresh2"));
    // The private page sends a logged-out visitor to a login path spelled with a capital letter.
    auto& msg = sites_.site("bilibili.message");
    msg.handle("/", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/Login?from=message"); });
    msg.page("/Login", "<p>请登录</p>");
    EXPECT_FALSE(login("bilibili", true, 6));
    EXPECT_THAT(out_.str(), HasSubstr("等待确认：fresh=True, verify=expired: 被踢到登录页: "));
    EXPECT_THAT(out_.str(), HasSubstr("/Login?from=message"));
    EXPECT_GE(msg.requests_to("/").size(), 2u) << "verified again at every interval";
}

// Each test gets one headless browser, launched after the environment is set and reused for every
// check in that test. The destructor body quits it before any member is destroyed, so the fixture
// sites are still up at that moment.
class SessionVerifyBrowserTest : public ::testing::Test {
protected:
    SessionVerifyBrowserTest() : sites_({"xiaohongshu.web", "bilibili.web"}) {
        sites_.apply(roots_.guard());
        roots_.guard().set("TARNWICKET_PAUSE_SCALE", "0.05");
        cdp::LaunchOptions o;
        o.executable = "/usr/bin/chromium";
        o.headless = true;
        browser_ = browser::BrowserHandle(cdp::Browser::launch(o));
    }
    ~SessionVerifyBrowserTest() override { browser_.quit(); }

    tarnwicket::testing::ScratchRoots roots_;
    LoginSites sites_;
    browser::BrowserHandle browser_;
};

// Feeds one page after another to the same browser and compares the verdicts. The cases also fix
// the precedence: a visible login box beats an avatar, and an error response in the text beats an
// avatar too, giving unknown instead of ok.
TEST_F(SessionVerifyBrowserTest, ElementsCountOnlyWhenPresentInTheSourceAndDisplayed) {
    struct Case {
        std::string html;
        std::string status;
        std::string detail_start;
    };
    const std::vector<Case> cases = {
        // The login modal's class only inside an inert template: not a logged-out page.
        {"<template><div class='login-modal'>手机号</div></template><img class='user-avatar' src='data:,'>"
         "<span class='user-avatar'>me</span>",
         "ok", "检测到已登录标志(css:.user-avatar) @ http://127.0.0.1:"},
        {"<div class='login-modal'>扫码</div><span class='user-avatar'>me</span>", "expired",
         "检测到登录框/二维码(css:.login-modal)"},
        // A plain-text logged-out element is searched in the HTML.
        {"<p>手机号登录</p>", "expired", "检测到登录框/二维码(手机号登录)"},
        // Present but hidden: neither state.
        {"<span class='user-avatar' style='display:none'>me</span>", "unknown", "无明确登录/未登录特征 @ "},
        {"<p>\"result\":2,\"error_msg\":\"x\"</p><span class='user-avatar'>me</span>", "unknown",
         "疑似反爬/异常页(\"result\":2,\"error_msg\")"},
    };
    // The handler captures this by reference and serves whatever it holds at the time of the
    // request, so it must be assigned before each verification.
    std::string current;
    sites_.site("xiaohongshu.web").handle("/messages", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content("<!doctype html><html><body>" + current + "</body></html>", "text/html; charset=utf-8");
    });
    for (const auto& c : cases) {
        current = c.html;
        auto [status, detail] = verify_session_alive(browser_, "xiaohongshu");
        EXPECT_EQ(status, c.status) << c.html << " -> " << detail;
        // Searching with rfind from position 0 is a prefix test. Some details go on with the page
        // address, whose port is left out of the expected text.
        EXPECT_EQ(detail.rfind(c.detail_start, 0), 0u) << detail;
    }
    // A platform without a verify address is reported as unknown, not as expired.
    EXPECT_EQ(verify_session_alive(browser_, "cctv"), std::make_pair(std::string("unknown"), std::string("no verify URL for cctv")));
}

// Covers the two ways the checker decides: from the page's markup and from the browser's cookies.
// The steps depend on their order, since the "no auth cookies" answer is possible only until
// "/set" has been opened.
TEST_F(SessionVerifyBrowserTest, CheckerPageCheckAndCookieCheck) {
    std::string current;
    sites_.site("bilibili.web").handle("/", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content("<!doctype html><html><body>" + current + "</body></html>", "text/html; charset=utf-8");
    });
    sites_.site("bilibili.web").page("/set", "<p>set</p>", {{"Set-Cookie", "bili_jct=j; Max-Age=600; Path=/"}});
    LoginChecker checker(roots_.dir() / "notices.log");
    current = "<div class='header-avatar'></div>";
    EXPECT_EQ(checker.check_login(login_of("bilibili"), browser_),
              std::make_pair(LoginStatus::logged_in, std::string("Logged in (detected: header-avatar)")));
    current = "<a class='header-login-entry'>登录</a>";
    EXPECT_EQ(checker.check_login(login_of("bilibili"), browser_).first, LoginStatus::not_logged_in);
    EXPECT_EQ(checker.check_by_cookies(login_of("bilibili"), browser_),
              std::make_pair(LoginStatus::not_logged_in, std::string("no auth cookies")));
    // Stores bili_jct in the browser that the next check inspects. That one cookie is enough for a
    // logged-in answer, without SESSDATA.
    browser_->open(sites_.site("bilibili.web").url("/set"));
    EXPECT_EQ(checker.check_by_cookies(login_of("bilibili"), browser_),
              std::make_pair(LoginStatus::logged_in, std::string("auth cookies: ['bili_jct']")));
}

// Reads the cookie store from disk, first with no browser of the test's own open on the profile
// and then while one is running.
TEST(LoginProfileBrowserTest, StatusReadFromARealProfileAlsoWhileItsBrowserRuns) {
    tarnwicket::testing::ScratchRoots roots;
    LoginSites sites({"bilibili.web"});
    sites.apply(roots.guard());
    login::LoginState login_state;
    util::BindToThread<login::LoginState> bound_login(&login_state);
    auto& web = sites.site("bilibili.web");
    web.page("/set", "<p>ok</p>", {{"Set-Cookie", "SESSDATA=abc; Max-Age=86400; Path=/"}});
    web.page("/more", "<p>ok</p>", {{"Set-Cookie", "DedeUserID=42; Max-Age=86400; Path=/"}});
    tarnwicket::testing::make_logged_in_profile(browser::profile_dir("bilibili"), web.url("/set"));

    auto store = locate_cookie_store("bilibili");
    ASSERT_TRUE(store);
    EXPECT_EQ(*store, *tarnwicket::testing::cookie_store_of(browser::profile_dir("bilibili")));
    // Cookies alone do not make the status ok, because no deep check has stored a result yet. The
    // gate below is more lenient and lets the platform through with an empty reason.
    EXPECT_EQ(check_one(login_of("bilibili")).status, "unknown");
    EXPECT_TRUE(check_one(login_of("bilibili")).profile_exists);
    EXPECT_EQ(login_gate("bilibili"), std::make_pair(true, std::string()));

    // A browser running on the profile holds its cookie store open and writes to it.
    cdp::LaunchOptions o;
    o.executable = "/usr/bin/chromium";
    o.headless = true;
    o.user_data_dir = browser::profile_dir("bilibili").string();
    auto running = cdp::Browser::launch(o);
    running->open(web.url("/more"));
    // Only SESSDATA is expected here. It was written by the earlier browser, while DedeUserID from
    // "/more" may still be in the running browser's memory and not yet in the file.
    auto names = read_cookie_names(*store);
    ASSERT_TRUE(names.has_value());
    EXPECT_THAT(*names, ::testing::Contains("SESSDATA"));
    EXPECT_EQ(login_gate("bilibili").first, true);
    running->quit();
}

}  // namespace
}  // namespace tarnwicket::login
