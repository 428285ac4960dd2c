// The checker's page judgement, keyword verification, login commands and the login-expired notice.
// Host names inside markers come from the host table, so they follow TARNWICKET_HOST_MAP.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "login/login_checker.h"
#include "shell/hosts.h"
#include "support/log_capture.h"
#include "support/test_env.h"
#include "util/files.h"

namespace tarnwicket::login {
namespace {

using ::testing::HasSubstr;

// Judges plain strings, so no browser is needed. Matches are listed in the order of the marker
// table, not of the page: in the first case header-avatar comes earlier in the markup, yet the
// detail reads "投稿, header-avatar".
TEST(LoginCheckerTest, CheckPageJudgementFollowsTheMarkerOrder) {
    struct Case {
        std::string platform;
        std::string url;
        std::string html;
        LoginStatus status;
        std::string detail;
    };
    const std::vector<Case> cases = {
        {"bilibili", "https://www.bilibili.com/", "<a class='header-avatar'>投稿</a>", LoginStatus::logged_in,
         "Logged in (detected: 投稿, header-avatar)"},
        // A sign-in address wins over everything the page shows, compared without case.
        {"bilibili", "https://PASSPORT.bilibili.com/x", "<a class='header-avatar'>", LoginStatus::not_logged_in,
         "Redirected to login ('passport.bilibili.com')"},
        {"zhihu", "https://www.zhihu.com/SignIn?next=/", "", LoginStatus::not_logged_in,
         "Redirected to login ('/signin')"},
        // Logged-out markers win over logged-in keywords on the same page.
        {"weibo", "https://weibo.com/", "全部关注 立即登录 扫码登录", LoginStatus::not_logged_in,
         "Logged-out markers: 立即登录, 扫码登录"},
        // Neither: absence of the logged-out markers counts as logged in.
        {"xiaohongshu", "https://www.xiaohongshu.com/", "<div>feed</div>", LoginStatus::logged_in,
         "no logged-out markers present"},
        // HTML markers are case-sensitive.
        {"youtube", "https://www.youtube.com/account", "<button>sign in</button>", LoginStatus::logged_in,
         "no logged-out markers present"},
        {"youtube", "https://www.youtube.com/account", "<button>Sign in</button>", LoginStatus::not_logged_in,
         "Logged-out markers: Sign in"},
        {"cctv", "https://tv.cctv.com/", "anything", LoginStatus::unknown, "no keywords configured"},
    };
    testing::EnvGuard env;
    env.unset("TARNWICKET_HOST_MAP");
    // Setting or unsetting the variable has no effect on the markers until the map is loaded
    // again, so the load has to follow the change.
    shell::load_host_map();
    for (const auto& c : cases) {
        auto [status, detail] = judge_check_page(login_of(c.platform), c.url, c.html);
        EXPECT_EQ(status_value(status), status_value(c.status)) << c.url << " " << c.html;
        EXPECT_EQ(detail, c.detail) << c.url << " " << c.html;
    }
}

TEST(LoginCheckerTest, HostMarkersFollowTheHostMap) {
    testing::EnvGuard env;
    env.set("TARNWICKET_HOST_MAP", R"({"douyin.passport": "http://127.0.0.1:5999"})");
    shell::load_host_map();
    auto row = keyword_row(login_of("douyin"));
    EXPECT_THAT(row.signin_url_markers, ::testing::Contains("127.0.0.1:5999"));
    // The HTML is empty, so the address alone has to produce the verdict.
    auto [status, detail] = judge_check_page(login_of("douyin"), "http://127.0.0.1:5999/qr", "");
    EXPECT_EQ(status, LoginStatus::not_logged_in);
    EXPECT_EQ(detail, "Redirected to login ('127.0.0.1:5999')");
    env.unset("TARNWICKET_HOST_MAP");
    // The guard puts the variable back but does not reload the table. Without this call the mapped
    // passport host would stay in force for later tests in the same process.
    shell::load_host_map();
}

TEST(LoginCheckerTest, KeywordVerificationAndLoginCommands) {
    EXPECT_EQ(LoginChecker::verify_login_with_keywords("<b>写文章</b><i>创作中心</i>", login_of("zhihu")),
              std::make_pair(true, std::string("Logged in (detected: 写文章, 创作中心)")));
    EXPECT_EQ(LoginChecker::verify_login_with_keywords("<b>登录知乎</b>", login_of("zhihu")),
              std::make_pair(false, std::string("Not logged in or session expired")));
    // The answer is not necessarily a command: platforms with public content return a sentence
    // saying that no login is needed, and an unrecognised name returns "Unknown". Callers must not
    // run the string blindly.
    EXPECT_EQ(get_login_command("bilibili"), "tarnwicket-login-bilibili --login");
    EXPECT_EQ(get_login_command("xiaoyuzhou"), "（小宇宙是公开内容，无需登录）");
    EXPECT_EQ(get_login_command("cctv"), "（央视是公开内容，无需登录）");
    EXPECT_EQ(get_login_command("myspace"), "Unknown");
    // The same bracketed, single-quoted form appears in the login timeout message and in the
    // cookie check's detail.
    EXPECT_EQ(quoted_list({"SESSDATA", "bili_jct"}), "['SESSDATA', 'bili_jct']");
}

// The second argument picks the destination: "log" writes to the log only, "file" to the file
// only, and "all" to both.
TEST(LoginCheckerTest, LoginExpiredNoticeGoesToTheLogAndOrTheFile) {
    testing::ScratchRoots roots;
    const auto file = roots.dir() / "notices.log";
    LoginChecker checker(file);
    // The parentheses matter: with braces this would be a string of two characters, code 60 and
    // '=', instead of sixty equals signs.
    const std::string rule(60, '=');
    // The time is passed in, so the whole text can be compared exactly. Notices sent through
    // notify_login_expired carry the current time, and those checks stop at "Time: ".
    EXPECT_EQ(LoginChecker::login_expired_notice(login_of("weibo"), "2024-05-01 08:00:00"),
              "\n" + rule + "\n[Login Expired]\nPlatform: weibo\nTime: 2024-05-01 08:00:00\nRe-login: " +
                  "tarnwicket-login-weibo --login\n" + rule + "\n");
    {
        testing::LogCapture logs;
        checker.notify_login_expired(login_of("weibo"), "log");
        EXPECT_EQ(logs.count("[Login Expired]"), 1u);
        EXPECT_FALSE(std::filesystem::exists(file));
    }
    {
        // A new capture starts counting from zero. Two notices are sent but one is logged, because
        // the weibo notice goes to the file only.
        testing::LogCapture logs;
        checker.notify_login_expired(login_of("weibo"), "file");
        checker.notify_login_expired(login_of("zhihu"), "all");
        EXPECT_EQ(logs.count("[Login Expired]"), 1u);
    }
    auto text = util::read_file(file);
    ASSERT_TRUE(text);
    EXPECT_THAT(*text, HasSubstr("Platform: weibo\nTime: "));
    EXPECT_THAT(*text, HasSubstr("Platform: zhihu\nTime: "));
    // The three line breaks add up as follows: one ends the closing rule, one is the empty line
    // added after the notice, and one opens the next notice before its own rule.
    EXPECT_THAT(*text, HasSubstr(rule + "\n\n\n" + rule)) << "each notice is followed by an empty line";

    testing::LogCapture logs;
    // The parent directory does not exist and is not created for the notice, so the write fails.
    // The failure ends up as a single log line and does not reach the caller as an exception.
    LoginChecker unwritable(roots.dir() / "missing-dir" / "x.log");
    unwritable.notify_login_expired(login_of("weibo"), "file");
    EXPECT_EQ(logs.count("ERROR could not write notification file: "), 1u);
}

}  // namespace
}  // namespace tarnwicket::login
