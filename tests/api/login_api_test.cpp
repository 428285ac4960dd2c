// The login and browser-pool endpoints against a running server, and the summary's counting rules.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "api/login_api.h"
#include "support/test_env.h"

namespace tarnwicket::api {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using tarnwicket::testing::http_get;
using tarnwicket::testing::http_send;

// A stand-in browser executable: it leaves a trace and never opens a DevTools port, so a login attempt
// that launches it stays busy until the launch time limit.
struct FakeBrowser {
    // The script creates the trace file first, then exec replaces the shell with sleep, so the
    // launched process itself stays alive for up to 20 seconds and then ends on its own.
    explicit FakeBrowser(const fs::path& dir) : exe(dir / "fake-browser"), trace(dir / "fake-browser-ran") {
        fs::create_directories(dir);
        std::ofstream f(exe);
        f << "#!/bin/sh\ntouch '" << trace.string() << "'\nexec sleep 20\n";
        // Closing writes the script out to disk, and it must come before a launch because Linux
        // refuses to execute a file that is still open for writing.
        f.close();
        // A newly written file is not executable; owner_all adds the execute bit.
        fs::permissions(exe, fs::perms::owner_all);
    }
    fs::path exe;
    // Exists only once the script has run, so a test can tell whether a browser was launched.
    fs::path trace;
};

// All tests of this suite share one server, so creators, accounts and running logins left by one
// test are still there for the next. A new test has to fit into that order.
class LoginApiServerTest : public ::testing::Test {
protected:
    // The order is fixed: the script lives in the temporary directory, and the server gets the
    // script's path in its environment. Teardown goes backwards, so the server stops before its
    // browser file is deleted.
    static void SetUpTestSuite() {
        dir_ = new tarnwicket::util::TempDir("/tmp", "tw-login-api-");
        fake_ = new FakeBrowser(dir_->path());
        server_ = new tarnwicket::testing::ServerProcess({{"TARNWICKET_BROWSER_PATH", fake_->exe.string()}});
    }
    static void TearDownTestSuite() {
        delete server_;
        delete fake_;
        delete dir_;
    }
    // A body that is not JSON gives a discarded value instead of an exception, so the test carries
    // on after the status check has reported the path and body.
    static json post(const std::string& path, int expect = 200, const std::string& body = "") {
        auto a = http_send(server_->port(), "POST", path, body);
        EXPECT_EQ(a.status, expect) << path << ": " << a.body;
        return json::parse(a.body, nullptr, false);
    }
    static json get(const std::string& path) {
        auto a = http_get(server_->port(), path);
        EXPECT_EQ(a.status, 200) << path << ": " << a.body;
        return json::parse(a.body, nullptr, false);
    }

    // Static because gtest builds a new fixture object for each test, while the suite's setup runs
    // once.
    static tarnwicket::util::TempDir* dir_;
    static FakeBrowser* fake_;
    static tarnwicket::testing::ServerProcess* server_;
};
tarnwicket::util::TempDir* LoginApiServerTest::dir_ = nullptr;
FakeBrowser* LoginApiServerTest::fake_ = nullptr;
tarnwicket::testing::ServerProcess* LoginApiServerTest::server_ = nullptr;

TEST_F(LoginApiServerTest, PublicPlatformsAreRefusedOrAnsweredWithoutABrowser) {
    // Starting a login on a platform with public content is a 400, whereas the deep check below
    // answers 200 with a status that says no login is needed.
    EXPECT_EQ(post("/api/login/start/xiaoyuzhou", 400), json({{"detail", "unsupported platform: xiaoyuzhou"}}));
    EXPECT_EQ(post("/api/login/start/cctv", 400)["detail"], "unsupported platform: cctv");
    EXPECT_EQ(post("/api/login/deep-check/cctv"),
              json({{"platform", "cctv"}, {"status", "no_login_needed"}, {"detail", "公开内容无需登录"}}));
    // Nothing logged in on this machine: deep check answers without any browser either.
    EXPECT_EQ(post("/api/login/deep-check/weibo"),
              json({{"platform", "weibo"}, {"status", "no_profile"}, {"detail", "未登录过该平台"}}));
    // This holds only as long as no earlier test in the suite has started a login, since the trace
    // file is never removed between tests.
    EXPECT_FALSE(fs::exists(fake_->trace));
}

// The first summary has to be read before any account is added, because the count of needed logins
// depends on the subscriptions.
TEST_F(LoginApiServerTest, StatusRowsAndSummary) {
    auto body = get("/api/login/status");
    ASSERT_EQ(body["platforms"].size(), 10u);
    EXPECT_EQ(body["platforms"][0],
              json({{"platform", "bilibili"}, {"profile_exists", false}, {"last_failure_ts", nullptr},
                    {"deep_checked_at", nullptr}, {"status", "no_profile"}}));
    EXPECT_EQ(body["platforms"][8]["status"], "no_login_needed");
    // The counts add up to the ten platforms: 8 without a profile and 2 that need no login. Still
    // needs_login_count is 0, since nothing is subscribed yet and a missing profile alone does not
    // matter.
    EXPECT_EQ(body["summary"], json({{"ok", 0}, {"expired", 0}, {"unknown", 0}, {"no_profile", 8},
                                     {"no_login_needed", 2}, {"suspect", 0}, {"needs_login_count", 0}}));
    // A subscription on a platform that needs a login and has no profile asks the user to log in;
    // one on YouTube (never gated) does not.
    auto c = post("/api/creators", 200, R"({"name": "someone"})");
    post("/api/creators/" + std::to_string(c["id"].get<int>()) + "/accounts", 200,
         R"({"platform": "zhihu", "platform_uid": "somebody"})");
    post("/api/creators/" + std::to_string(c["id"].get<int>()) + "/accounts", 200,
         R"({"platform": "youtube", "platform_uid": "somebody"})");
    EXPECT_EQ(get("/api/login/status")["summary"]["needs_login_count"], 1);
    // Clearing answers ok although this test has recorded no failure for the platform.
    EXPECT_EQ(post("/api/login/clear-failure/zhihu"), json({{"ok", true}, {"platform", "zhihu"}}));
}

TEST_F(LoginApiServerTest, DiagnosisReportForProfilesNeverLoggedIn) {
    auto body = post("/api/login/diagnose");
    // Eight records, one for each platform that can be logged in to; the two with public content
    // are left out.
    ASSERT_EQ(body["raw"].size(), 8u);
    EXPECT_EQ(body["raw"][0]["platform"], "bilibili");
    EXPECT_EQ(body["raw"][7]["error"], "no_profile（未登录过）");
    const std::string text = body["text"];
    // rfind with position 0 matches only at the start of the text, so this is a prefix check. It
    // fixes the order of the first two sections and shows that an empty via is printed as a dash.
    EXPECT_EQ(text.rfind("===== bilibili (via=-) =====\n  ERROR: no_profile（未登录过）\n===== xiaohongshu (via=-) =====", 0),
              0u)
        << text;
    EXPECT_THAT(text, HasSubstr("===== tiktok (via=-) =====\n  ERROR: no_profile（未登录过）"));
}

TEST_F(LoginApiServerTest, PoolStatsAndQuitAll) {
    EXPECT_EQ(get("/api/browser/pool/stats"), json({{"platforms_active", 0}, {"instances", json::array()}}));
    // Closing an empty pool is a success with a count of 0, not an error.
    EXPECT_EQ(post("/api/browser/pool/quit-all"), json({{"ok", true}, {"closed", 0}}));
}

// Runs last in the suite: it leaves a login attempt busy in the server.
TEST_F(LoginApiServerTest, ZZSecondStartWhileTheFirstRunsAnswersAlreadyRunning) {
    // The answer comes while the attempt is still going: the fake browser sleeps and opens no
    // port, so the second request arrives while the first login is busy. It also gets 200, with
    // already_running in place of started.
    EXPECT_EQ(post("/api/login/start/douyin"), json({{"ok", true}, {"started", true}, {"platform", "douyin"}}));
    EXPECT_EQ(post("/api/login/start/douyin"), json({{"ok", true}, {"already_running", true}, {"platform", "douyin"}}));
    // Another platform is independent.
    EXPECT_EQ(post("/api/login/start/weibo")["started"], true);
}

// A login browser that cannot start (here one that exits at once) is a failure of the browser, said in
// the answer and in the log as such, and never taken for a user who did not scan in time.
TEST(LoginStartTest, ABrowserThatCannotStartIsAnsweredAndLoggedAsALaunchFailure) {
    // A server of its own, because the browser path is fixed through the environment when the
    // server starts.
    tarnwicket::util::TempDir dir("/tmp", "tw-login-launch-");
    const fs::path exe = dir.path() / "broken-browser";
    {
        // The inner block closes the stream, so the script is complete and no longer open for
        // writing when the server runs it.
        std::ofstream f(exe);
        f << "#!/bin/sh\necho 'cannot open display' >&2\nexit 1\n";
    }
    fs::permissions(exe, fs::perms::owner_all);
    tarnwicket::testing::ServerProcess server({{"TARNWICKET_BROWSER_PATH", exe.string()}});

    auto a = http_send(server.port(), "POST", "/api/login/start/bilibili", "");
    EXPECT_EQ(a.status, 500) << a.body;
    const json body = json::parse(a.body, nullptr, false);
    const std::string detail = body.value("detail", "");
    EXPECT_EQ(detail.rfind("登录浏览器启动失败(重试后仍失败): ", 0), 0u) << a.body;
    // Status 1 is the script's own exit code, passed through to the user.
    EXPECT_THAT(detail, HasSubstr("browser exited while starting (status 1)"));

    // The log is awaited, not read at once, because its line need not have arrived when the answer
    // does. It also has to come before the check below, which would prove little on output that is
    // still incomplete.
    ASSERT_TRUE(server.wait_for_output("re-login bilibili failed: 登录浏览器启动失败(重试后仍失败): "))
        << server.output();
    EXPECT_THAT(server.output(), Not(HasSubstr("re-login timed out")));
}

// Calls the counting function directly with made-up rows, so it can include statuses that a fresh
// server does not show.
TEST(LoginSummaryTest, CountsEveryStatusButOnlyExpiredOrMissingLoginsAsNeeded) {
    auto row = [](std::string p, std::string s) {
        login::LoginStatusRecord r;
        r.platform = std::move(p);
        r.status = std::move(s);
        return r;
    };
    std::vector<login::LoginStatusRecord> rows = {
        row("bilibili", "suspect"), row("douyin", "expired"),     row("weibo", "no_profile"),
        row("zhihu", ""),           row("youtube", "no_profile"), row("kuaishou", "strange"),
        row("cctv", "no_login_needed"), row("xiaohongshu", "ok"),
    };
    // The second argument is the set of subscribed platforms. An empty status counts as
    // no_profile, so weibo, zhihu and youtube make 3. Needed logins are also 3: douyin, weibo and
    // zhihu; youtube is not in the set. The unknown status of kuaishou is counted nowhere, so the
    // counts add up to 7 for 8 rows.
    auto s = login_summary(rows, {"bilibili", "douyin", "weibo", "zhihu", "xiaohongshu"});
    // Comparing the dumped text also fixes the order of the keys, which a comparison of JSON
    // objects would not notice.
    EXPECT_EQ(s.dump(), R"({"ok":1,"expired":1,"unknown":0,"no_profile":3,"no_login_needed":1,"suspect":1,)"
                        R"("needs_login_count":3})");
}

TEST(DiagnosisReportTest, ReportLines) {
    login::DiagnosisRecord a;
    a.platform = "weibo";
    a.via = "fresh";
    a.final_url = "https://weibo.com/messages";
    a.title = "消息";
    // Each selector is printed with Y if it was found and n if not, joined by a bar in the order
    // given.
    a.selectors = {{"登录", true}, {".login", false}};
    a.html_snippet = "<a>立即登录</a>";
    // A record with an error prints its heading and the error line only, without the page fields.
    // Sections are separated by one newline, and there is none after the last.
    login::DiagnosisRecord b;
    b.platform = "zhihu";
    b.error = "pooled failed: x";
    EXPECT_EQ(diagnosis_report({a, b}),
              "===== weibo (via=fresh) =====\n  final_url: https://weibo.com/messages\n  title: 消息\n"
              "  元素: 登录=Y | .login=n\n  片段: ...<a>立即登录</a>...\n===== zhihu (via=-) =====\n  ERROR: pooled failed: x");
}

}  // namespace
}  // namespace tarnwicket::api
