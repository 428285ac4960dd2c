// Deep verification and diagnosis with real Chromium against a fixture Bilibili message page that shows
// a logged-in header only to a request carrying the login cookie: the pooled browser is used (under the
// platform's fetch lock) when there is one, else a fresh off-screen browser that is quit afterwards;
// the deep-check and diagnose endpoints store and report what was seen.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sqlite3.h>
#include <thread>

#include "api/login_api.h"
#include "browser/fetch_slots.h"
#include "browser/pool.h"
#include "platforms/bilibili/browser.h"
#include "login/interactive_login.h"
#include "login/login_status.h"
#include "browser/profiles.h"
#include "shell/config.h"
#include "support/login_sites.h"
#include "support/test_env.h"
#include "util/files.h"
#include "util/proc.h"
#include "util/text.h"
#include "util/context.h"

namespace tarnwicket::login {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using tarnwicket::testing::LoginSites;

// The main browser processes (not their renderers and helpers) running on `profile`, with their
// command lines.
std::vector<std::string> main_browsers_on(const fs::path& profile) {
    // Looks through /proc for processes whose arguments name this profile. A browser's helper
    // processes carry a --type= argument, and leaving them out gives one entry for each running
    // browser.
    std::vector<std::string> out;
    const std::string want = "--user-data-dir=" + profile.string();
    for (pid_t pid : util::list_pids()) {
        auto st = util::read_proc_stat(pid);
        // A process can end between the listing and this read, in which case there is nothing left
        // to inspect.
        if (!st || !st->alive()) continue;
        std::string raw = util::read_file("/proc/" + std::to_string(pid) + "/cmdline").value_or("");
        std::vector<std::string> args;
        std::string cur;
        // The kernel separates arguments with NUL bytes, so splitting there keeps an argument that
        // contains spaces in one piece. Text after the last NUL is dropped.
        for (char c : raw) {
            if (c == '\0') {
                args.push_back(cur);
                cur.clear();
            } else {
                cur += c;
            }
        }
        bool on_profile = false, helper = false;
        for (const auto& a : args) {
            // Compares the whole argument, so a profile whose path merely begins with this one
            // does not count.
            if (a == want) on_profile = true;
            if (a.rfind("--type=", 0) == 0) helper = true;
        }
        if (!on_profile || helper) continue;
        std::string line;
        // Each argument is followed by a space, and has_arg depends on that to match an argument
        // at the end of the line.
        for (const auto& a : args) line += a + " ";
        out.push_back(line);
    }
    return out;
}

// Takes the login cookies out of the profile's cookie store, leaving the visitor cookie, as an expired
// login leaves it.
void drop_login_cookies(const fs::path& profile) {
    // Must run while no browser is open on the profile, because a running one works from its own
    // copy of the cookies in memory. A failed assertion here leaves only this function, and the
    // calling test carries on.
    auto store = tarnwicket::testing::cookie_store_of(profile);
    ASSERT_TRUE(store);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(store->c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "DELETE FROM cookies WHERE name IN ('SESSDATA', 'bili_jct', 'DedeUserID')", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
}

// The login routes on an in-process server (the handlers the running client uses).
class LoginRoutes {
public:
    LoginRoutes() {
        api::register_login_routes(router_);
        router_.mount(server_);
        // Binding happens before the thread starts, so port_ is already known when the constructor
        // returns. The loop after the thread's start then waits until the server is accepting
        // requests.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ~LoginRoutes() {
        // Stopping makes listen_after_bind return, which lets the join finish. Joining first would
        // block forever.
        server_.stop();
        thread_.join();
    }
    json post(const std::string& path) {
        auto a = tarnwicket::testing::http_send(port_, "POST", path, "{}");
        EXPECT_EQ(a.status, 200) << path << ": " << a.body;
        // Parsing without exceptions turns a malformed body into a discarded value, so the test
        // fails on its own expectations instead of on a throw.
        return json::parse(a.body, nullptr, false);
    }

private:
    api::Router router_;
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
};

// Carries both the .header-avatar and the img.bili-avatar-img marker. The verification details
// name .header-avatar, the first of the two in the selector list.
const char* kLoggedInMessages = R"(<!doctype html><html><head><title>消息中心</title></head><body>
<div class="header-avatar"><img class="bili-avatar-img" src="data:,"></div><p>我的消息</p></body></html>)";

const char* kPassportLogin = R"(<!doctype html><html><head><title>登录</title></head><body>
<div class="login-btn">登录</div>
<p>请使用哔哩哔哩 App 扫码登录，或输入手机号</p></body></html>)";

// Every test starts from a profile that a real browser has logged in to. The message page decides
// by the Cookie header alone, and on each request it also records which browsers are running on
// the profile. That record shows whether a check used the pooled browser or started one of its
// own.
class DeepVerifyBrowserTest : public ::testing::Test {
protected:
    DeepVerifyBrowserTest() : sites_({"bilibili.message", "bilibili.passport", "bilibili.web"}) {
        sites_.apply(roots_.guard());
        roots_.guard().set("TARNWICKET_PAUSE_SCALE", "0.05");
        roots_.guard().set("BRACKFEN_PATH", (roots_.dir() / "no-brackfen").string());
        // Clears a value inherited from the environment, so a dump directory is in effect only
        // where a test sets one.
        roots_.guard().unset("DIAG_HTML_DIR");
        // Captured by value in the handler below, because this local is gone by the time a request
        // arrives.
        const std::string login = sites_.site("bilibili.passport").url("/login");
        sites_.site("bilibili.passport").page("/login", kPassportLogin);
        // A visitor without the session cookie is sent to the passport login page.
        sites_.site("bilibili.message").handle("/", [this, login](const httplib::Request& req, httplib::Response& res) {
            {
                // Handlers run on the server's threads while the test reads the list from its own,
                // hence the lock here and in the accessor.
                std::lock_guard lk(mu_);
                browsers_at_message_.push_back(main_browsers_on(profile()));
            }
            if (req.get_header_value("Cookie").find("SESSDATA=") != std::string::npos)
                res.set_content(kLoggedInMessages, "text/html; charset=utf-8");
            else
                res.set_redirect(login);
        });
        // Cookies belong to a host regardless of port, so those set here are also sent to the
        // message page when both are served from the same host.
        sites_.site("bilibili.web")
            .page("/set-login", "<p>ok</p>",
                  {{"Set-Cookie", "SESSDATA=deep-sess; Max-Age=86400; Path=/"},
                   {"Set-Cookie", "bili_jct=deep-csrf; Max-Age=86400; Path=/"},
                   {"Set-Cookie", "buvid3=visitor; Max-Age=86400; Path=/"}});
        // The visit goes to bilibili.web only, so it leaves no entry in browsers_at_message_ and
        // the tests can count from zero.
        tarnwicket::testing::make_logged_in_profile(profile(), sites_.site("bilibili.web").url("/set-login"));
    }
    ~DeepVerifyBrowserTest() override {
        // A pooled browser keeps running after its handle is quit, so it has to be ended here.
        // Otherwise it would outlive the test that created it.
        browser::quit_all_pooled();
    }

    fs::path profile() const { return browser::profile_dir("bilibili"); }
    // Returns a copy taken under the lock. The outer list has one entry for each request to the
    // message page, the inner one a command line for each browser seen at that moment.
    std::vector<std::vector<std::string>> browsers_at_message() {
        std::lock_guard lk(mu_);
        return browsers_at_message_;
    }
    static bool has_arg(const std::string& cmdline, const std::string& arg) {
        // The surrounding spaces demand a whole argument. The program path at the start has no
        // space before it and therefore cannot match.
        return cmdline.find(" " + arg + " ") != std::string::npos;
    }

    tarnwicket::testing::ScratchRoots roots_;
    login::LoginState login_state_;  // flags and deep results of this test alone
    util::BindToThread<login::LoginState> bound_login_{&login_state_};
    LoginSites sites_;
    tarnwicket::testing::VisibleDisplay display_;
    std::mutex mu_;
    std::vector<std::vector<std::string>> browsers_at_message_;
};

// Runs the same check twice on one profile, with the login cookies and then without them. The
// second run is redirected to the passport page, and the detail must give that exact address.
TEST_F(DeepVerifyBrowserTest, FreshOffscreenBrowserSeesTheLoginThenTheExpiry) {
    ASSERT_TRUE(display_.ok());
    ASSERT_TRUE(main_browsers_on(profile()).empty());

    auto [status, detail] = deep_verify_login("bilibili");
    EXPECT_EQ(status, "ok") << detail;
    EXPECT_THAT(detail, StartsWith("检测到已登录标志(css:.header-avatar) @ " +
                                   sites_.site("bilibili.message").url("/")));
    // One browser of its own on the profile, visible but parked off screen, never pooled, and quit.
    auto seen = browsers_at_message();
    ASSERT_EQ(seen.size(), 1u);
    ASSERT_EQ(seen[0].size(), 1u);
    EXPECT_TRUE(has_arg(seen[0][0], "--window-position=-32000,-32000")) << seen[0][0];
    EXPECT_FALSE(has_arg(seen[0][0], "--headless") || seen[0][0].find("--headless=") != std::string::npos)
        << seen[0][0];
    EXPECT_EQ(browser::get_pool_stats()["platforms_active"], 0);
    EXPECT_TRUE(main_browsers_on(profile()).empty());

    // Done only after the process list was seen to be empty, so no browser can write the deleted
    // cookies back.
    drop_login_cookies(profile());
    auto [status2, detail2] = deep_verify_login("bilibili");
    EXPECT_EQ(status2, "expired") << detail2;
    EXPECT_EQ(detail2, "被踢到登录页: " + sites_.site("bilibili.passport").url("/login"));
    EXPECT_TRUE(main_browsers_on(profile()).empty());
}

// A second thread plays a fetch that holds the platform's lock. The check must stay blocked until
// the lock is released and then do its work in the browser that is already in the pool.
TEST_F(DeepVerifyBrowserTest, PooledBrowserIsUsedUnderThePlatformFetchLock) {
    ASSERT_TRUE(display_.ok());
    auto pooled = platforms::bilibili::create_bilibili_browser(true, true);
    ASSERT_TRUE(pooled);
    // Kept for later: finding the same process id in the pool statistics proves that the browser
    // was reused and not replaced.
    const auto pid = pooled.pid();
    pooled.quit();  // back to the pool; it keeps running

    // A fetch of the platform holds its lock: the check waits for it instead of driving the browser
    // under the fetch's feet.
    std::promise<void> release;
    std::promise<void> held;
    std::thread fetch([&] {
        auto guard = browser::fetch_lock(30.0, std::string("bilibili"));
        held.set_value();
        release.get_future().wait();
    });
    // Without this wait the check could take the lock before the fetch does, and the test would
    // show nothing about blocking.
    held.get_future().wait();
    // The login state is bound to a thread, and the check runs on another one. carry_context takes
    // the test's binding along, so the check works with this test's state.
    auto verdict = std::async(std::launch::async, util::carry_context([] { return deep_verify_login("bilibili"); }));
    // A timeout here means that the check is still waiting. These are expectations and not
    // assertions for a reason: returning early would destroy the fetch thread unjoined, which
    // terminates the program.
    EXPECT_EQ(verdict.wait_for(std::chrono::milliseconds(1500)), std::future_status::timeout);
    EXPECT_TRUE(browsers_at_message().empty()) << "the private page was opened while a fetch held the lock";
    // Has to come before the join, since the fetch thread ends, and gives up the lock, only after
    // this signal.
    release.set_value();
    fetch.join();
    auto [status, detail] = verdict.get();

    EXPECT_EQ(status, "ok") << detail;
    EXPECT_THAT(detail, StartsWith("(复用抓取会话) 检测到已登录标志(css:.header-avatar) @ "));
    // The pooled browser did the work: it alone runs on the profile, still pooled, now on the page.
    auto seen = browsers_at_message();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].size(), 1u);
    auto stats = browser::get_pool_stats();
    ASSERT_EQ(stats["platforms_active"], 1) << stats.dump();
    EXPECT_EQ(stats["instances"][0]["pid"], *pid) << stats.dump();
    auto again = browser::peek_pooled_browser("bilibili");
    ASSERT_TRUE(again);
    EXPECT_THAT(again->url(), StartsWith(sites_.site("bilibili.message").url("/")));
}

// Follows one result through three places: the endpoint's answer, the JSON file under the config
// root, and the status that check_one derives from it. The second check replaces the stored entry
// of the first.
TEST_F(DeepVerifyBrowserTest, DeepCheckEndpointStoresOkThenExpired) {
    ASSERT_TRUE(display_.ok());
    LoginRoutes routes;
    const fs::path file = shell::config_root() / "login_deep_results.json";
    // Taken in whole seconds before the request. The stored time can fall in the same second, so
    // it is compared with greater-or-equal.
    const long long before = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();

    auto answer = routes.post("/api/login/deep-check/bilibili");
    EXPECT_EQ(answer["status"], "ok") << answer.dump();
    // A missing file is read as "null", which parses but is not an object, so the assertion below
    // reports it clearly.
    auto stored = json::parse(util::read_file(file).value_or("null"), nullptr, false);
    ASSERT_TRUE(stored.is_object()) << file;
    EXPECT_EQ(stored["bilibili"]["status"], "ok");
    EXPECT_EQ(stored["bilibili"]["detail"], answer["detail"]);
    EXPECT_GE(stored["bilibili"]["ts"].get<long long>(), before);
    EXPECT_EQ(check_one(login_of("bilibili")).status, "ok");

    drop_login_cookies(profile());
    answer = routes.post("/api/login/deep-check/bilibili");
    EXPECT_EQ(answer["status"], "expired") << answer.dump();
    stored = json::parse(util::read_file(file).value_or("null"), nullptr, false);
    EXPECT_EQ(stored["bilibili"]["status"], "expired");
    EXPECT_THAT(stored["bilibili"]["detail"].get<std::string>(), StartsWith("被踢到登录页: "));
    auto row = check_one(login_of("bilibili"));
    EXPECT_EQ(row.status, "expired");
    // An expired verdict changes more than the status: the row also gets the time of the last
    // failure.
    EXPECT_TRUE(row.last_failure_ts.has_value());
}

// Checks the three outputs of a diagnosis against each other: the raw record, the saved page and
// the readable report.
TEST_F(DeepVerifyBrowserTest, DiagnosisSavesThePageAndItsReportNamesWhatItSaw) {
    ASSERT_TRUE(display_.ok());
    drop_login_cookies(profile());  // the logged-out page has the most to observe
    LoginRoutes routes;
    // Neither level of this path is created by the test, so the diagnosis has to create both
    // before it can save the page.
    const fs::path dump_dir = roots_.dir() / "diag" / "html";
    roots_.guard().set("DIAG_HTML_DIR", dump_dir.string());

    auto answer = routes.post("/api/login/diagnose");
    ASSERT_TRUE(answer["raw"].is_array()) << answer.dump();
    // The report has a record for each of eight platforms. Those without a profile are listed too,
    // as the xiaohongshu entry with its no_profile error shows.
    ASSERT_EQ(answer["raw"].size(), 8u);
    const json& rec = answer["raw"][0];
    EXPECT_EQ(rec["platform"], "bilibili");
    EXPECT_EQ(rec["via"], "fresh");
    EXPECT_EQ(rec["error"], "");
    // This is the address after the redirect, not the message page that was asked for.
    EXPECT_EQ(rec["final_url"], sites_.site("bilibili.passport").url("/login"));
    EXPECT_EQ(rec["title"], "登录");

    const fs::path saved = dump_dir / "bilibili.html";
    EXPECT_EQ(rec["html_file"], saved.string());
    const std::string html = util::read_file(saved).value_or("");
    EXPECT_THAT(html, HasSubstr("请使用哔哩哔哩 App 扫码登录"));
    // Counted in characters, not bytes: the page is mostly Chinese.
    EXPECT_EQ(rec["html_len"], static_cast<long long>(util::utf8_length(html)));
    // Strictly smaller because a Chinese character takes three bytes in UTF-8: the title 登录 is 2
    // characters but 6 bytes.
    EXPECT_LT(rec["html_len"].get<long long>(), static_cast<long long>(html.size()));

    const std::string text = answer["text"];
    EXPECT_THAT(text, HasSubstr("===== bilibili (via=fresh) =====\n  final_url: " +
                                sites_.site("bilibili.passport").url("/login") + "\n  title: 登录\n"));
    // The two hits come from the passport page, one by its text and one by its class. The avatar
    // selectors are listed as n, so the line shows what was looked for as well as what was found.
    EXPECT_THAT(text, HasSubstr("  元素: 扫码登录=Y | .login-btn=Y | .header-avatar=n | .bili-avatar=n | "
                                "img.bili-avatar-img=n | .right-entry__outside=n\n"));
    EXPECT_THAT(text, HasSubstr("  片段: ..."));
    EXPECT_THAT(text, HasSubstr("扫码登录，或输入手机号"));
    EXPECT_THAT(text, HasSubstr("===== xiaohongshu (via=-) =====\n  ERROR: no_profile（未登录过）"));
    EXPECT_TRUE(main_browsers_on(profile()).empty());
}

// Saving the page is optional. An unset and an empty directory both mean no dump and no error,
// while a directory that cannot be created is reported in a field of its own.
TEST_F(DeepVerifyBrowserTest, DiagnosisWithoutOrWithAnUnwritableDumpDirectory) {
    ASSERT_TRUE(display_.ok());
    struct Case {
        std::string name;
        std::optional<std::string> dir;
        bool saved;
        bool dump_error;
    };
    // A directory below a regular file cannot be created by anyone. Removed write permission would
    // not give the same result when the tests run as root.
    const fs::path blocker = roots_.dir() / "a-file";
    std::ofstream(blocker) << "x";
    const std::vector<Case> cases = {
        {"unset", std::nullopt, false, false},
        {"empty", std::string(), false, false},
        {"under a regular file", (blocker / "diag").string(), false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.dir) roots_.guard().set("DIAG_HTML_DIR", *c.dir);
        else roots_.guard().unset("DIAG_HTML_DIR");
        auto rec = diagnose_login("bilibili");
        // A failed dump leaves error empty, since the diagnosis itself succeeded. Only
        // html_dump_err records the problem.
        EXPECT_EQ(rec.error, "");
        EXPECT_EQ(rec.via, std::optional<std::string>("fresh"));
        EXPECT_EQ(rec.html_file.has_value(), c.saved);
        EXPECT_EQ(rec.html_len.has_value(), c.saved);
        EXPECT_EQ(rec.html_dump_err.has_value(), c.dump_error);
        if (rec.html_dump_err) {
            // The message is limited to 80 characters, counted as characters and not bytes.
            EXPECT_LE(util::utf8_length(*rec.html_dump_err), 80u);
        }
        // The observations stand whatever happened to the dump.
        ASSERT_FALSE(rec.selectors.empty());
        // Index 2 follows the order of the report line: 扫码登录 is 0, .login-btn is 1 and
        // .header-avatar is 2. The login cookies are still in the profile here, so the avatar is
        // found.
        EXPECT_EQ(rec.selectors[2], std::make_pair(std::string(".header-avatar"), true));
        EXPECT_EQ(rec.title, "消息中心");
    }
}

}  // namespace
}  // namespace tarnwicket::login
