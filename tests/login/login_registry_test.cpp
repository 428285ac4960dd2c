// The login registry is the login floor's one list of platforms: an eleventh platform that exists only
// in a registry made here is known to the status, the gate, the checker, the login commands, the QR-code
// login and the by-hand tool, and the ten platforms are unknown while it is bound.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "browser/profiles.h"
#include "login/cli_login.h"
#include "login/interactive_login.h"
#include "login/login_checker.h"
#include "login/login_status.h"
#include "login/platform_browser.h"
#include "shell/hosts.h"
#include "support/test_env.h"
#include "util/context.h"

namespace tarnwicket::login {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A platform with a login. Host rows are the one thing a platform adds outside its own folder and
// the registry, so it borrows two roles the host table has.
PlatformLogin mockland() {
    PlatformLogin l;
    l.id = "mockland";
    l.display_name = "Mockland";
    l.needs_login = true;
    // Two cookies count as proof of a login, but the by-hand tool below polls for mock_session
    // alone.
    l.auth_cookies = {"mock_session", "mock_uid"};
    // An address is kept as a host key and a path. The key is turned into a real address when
    // somebody asks, which is why a changed host map takes effect without a new row.
    l.check_page = {"xiaoyuzhou.web", "/me"};
    // A marker is either a piece of an address, such as /enter, or a host key that is resolved
    // through the host map.
    l.signin_url_markers = {"/enter", Marker::host("google.accounts")};
    l.logged_in_keywords = {"mock-avatar"};
    l.logged_out_markers = {"mock-login-wall"};
    l.shared_signin_hosts = {"google.accounts"};
    l.module = gated_module("xiaoyuzhou.web", "Mockland login failed: ", "Please re-login to Mockland: ");
    // Filled by position, so the order matters: the first address comes back from login_page_for()
    // as login_page and the third member as private_page.
    l.pages = LoginPages{{"google.accounts", "/qr"}, {"mock_session"}, {"xiaoyuzhou.web", "/inbox"},
                         {"css:.mock-qr"},           {"css:.mock-avatar"}, {"mock-avatar"}};
    l.cli.kind = CliLoginKind::cookie_polling;
    l.cli.login_page = {"xiaoyuzhou.web", "/"};
    l.cli.poll_cookies = {"mock_session"};
    l.cli.scan_name = "模拟站";
    return l;
}

// A public one, listed first.
PlatformLogin openland() {
    PlatformLogin l;
    l.id = "openland";
    l.display_name = "Openland";
    // needs_login, module and pages keep their defaults. That is what makes platform_module() and
    // login_page_for() throw for this platform.
    l.check_page = {"xiaoyuzhou.web", "/"};
    // get_login_command() returns this note in place of a command.
    l.no_login_note = "（公开内容，无需登录）";
    return l;
}

// Binds a registry of two platforms to the thread for the length of a test. The host map must be
// loaded after its variable is set, and the registry must be bound after it is built, which the
// member order ensures.
class LoginRegistryTest : public ::testing::Test {
protected:
    LoginRegistryTest() {
        // This program exits at once with a failure, so a launch attempt ends quickly and no
        // browser window opens.
        roots_.guard().set("TARNWICKET_BROWSER_PATH", "/bin/false");
        roots_.guard().set("BRACKFEN_PATH", (roots_.dir() / "no-brackfen").string());
        // No test here starts a server on these ports; the addresses are compared as text.
        roots_.guard().set("TARNWICKET_HOST_MAP",
                           R"({"google.accounts": "http://127.0.0.1:5991", "xiaoyuzhou.web": "http://127.0.0.1:5992"})");
        shell::load_host_map();
    }
    ~LoginRegistryTest() override {
        // The loaded map is kept apart from the environment, so unsetting the variable is not
        // enough. Without the reload the two addresses would leak into later tests.
        roots_.guard().unset("TARNWICKET_HOST_MAP");
        shell::load_host_map();
    }
    tarnwicket::testing::ScratchRoots roots_;
    tarnwicket::testing::FreshState<LoginState> login_state_;
    const LoginRegistry registry_{{openland(), mockland()}};
    util::BindToThread<const LoginRegistry> bound_{&registry_};
};

TEST_F(LoginRegistryTest, StatusGateAndCommandsKnowOnlyTheBoundRegistry) {
    std::vector<std::string> listed;
    // Joining id and status lets one matcher check the order and the result together.
    for (const auto& r : check_all()) listed.push_back(r.platform + ":" + r.status);
    EXPECT_THAT(listed, ElementsAre("mockland:no_profile", "openland:no_login_needed")) << "login platforms first";

    EXPECT_EQ(login_gate("mockland"), std::make_pair(false, std::string("未检测到登录 profile，请先扫码登录")));
    EXPECT_EQ(login_gate("bilibili"), std::make_pair(true, std::string()));  // no such platform here

    EXPECT_EQ(get_login_command("mockland"), "tarnwicket-login-mockland --login");
    EXPECT_EQ(get_login_command("openland"), "（公开内容，无需登录）");
    EXPECT_EQ(get_login_command("bilibili"), "Unknown");
    // An unknown id is answered in three ways: get_login_command() returns a word, find_login()
    // returns null and login_of() throws.
    EXPECT_EQ(find_login("weibo"), nullptr);
    EXPECT_THROW(login_of("weibo"), std::invalid_argument);
}

TEST_F(LoginRegistryTest, CheckerAndLoginPagesResolveTheRowsHostsWhenAsked) {
    // The reference stays usable after the remapping below, since the row holds host keys and no
    // finished addresses.
    const PlatformLogin& m = login_of("mockland");
    EXPECT_EQ(keyword_row(m).check_page, "http://127.0.0.1:5992/me");
    // The address is judged before the content: the page shows the logged-in keyword, yet its host
    // is the sign-in host, so the verdict is not logged in.
    EXPECT_EQ(judge_check_page(m, "http://127.0.0.1:5991/x", "mock-avatar"),
              LoginCheck(LoginStatus::not_logged_in, "Redirected to login ('127.0.0.1:5991')"));
    EXPECT_EQ(judge_check_page(m, "http://127.0.0.1:5992/me", "mock-avatar"),
              LoginCheck(LoginStatus::logged_in, "Logged in (detected: mock-avatar)"));
    // A logged-out marker outweighs a logged-in keyword when a page has both.
    EXPECT_EQ(judge_check_page(m, "http://127.0.0.1:5992/me", "mock-login-wall mock-avatar"),
              LoginCheck(LoginStatus::not_logged_in, "Logged-out markers: mock-login-wall"));
    // The time is passed in as text, so the whole notice can be compared exactly.
    EXPECT_EQ(LoginChecker::login_expired_notice(m, "T"),
              "\n" + std::string(60, '=') + "\n[Login Expired]\nPlatform: mockland\nTime: T\nRe-login: " +
                  "tarnwicket-login-mockland --login\n" + std::string(60, '=') + "\n");

    EXPECT_THAT(login_platforms(), ElementsAre("mockland"));
    EXPECT_TRUE(is_login_platform("mockland"));
    EXPECT_FALSE(is_login_platform("openland"));
    EXPECT_FALSE(is_login_platform("bilibili"));
    const LoginPage pages = login_page_for("mockland");
    EXPECT_EQ(pages.login_page, "http://127.0.0.1:5991/qr");
    EXPECT_EQ(pages.private_page, "http://127.0.0.1:5992/inbox");
    EXPECT_THROW(login_page_for("openland"), std::invalid_argument);
    // The host marker appears as host and port without the scheme, so it matches whatever scheme
    // an address has.
    EXPECT_THAT(login_url_markers(), Contains("127.0.0.1:5991"));

    // Remapping a host moves every address at the next call.
    roots_.guard().set("TARNWICKET_HOST_MAP", R"({"google.accounts": "http://127.0.0.1:5993"})");
    // The new value counts from this call on; setting the variable alone changes nothing.
    shell::load_host_map();
    EXPECT_EQ(login_page_for("mockland").login_page, "http://127.0.0.1:5993/qr");
    // The content is empty, so the verdict can only come from the address, and the message must
    // name the new port.
    EXPECT_EQ(judge_check_page(m, "http://127.0.0.1:5993/", "").second, "Redirected to login ('127.0.0.1:5993')");
}

TEST_F(LoginRegistryTest, BrowserModuleAndByHandToolComeFromTheRow) {
    const PlatformModule& module = platform_module("mockland");
    EXPECT_EQ(module.id, "mockland");  // filled by the registry from the row
    EXPECT_EQ(module.display, "Mockland");
    // Openland is registered but has no module, whereas douyin below is not in this registry at
    // all. Both end in the same exception.
    EXPECT_THROW(platform_module("openland"), std::out_of_range);
    EXPECT_THROW(platform_module("douyin"), std::out_of_range);
    // No profile was made, so the check answers from the directory and never gets as far as the
    // browser.
    EXPECT_EQ(module_check_ready(module),
              std::make_pair(false, "Profile not found at " + browser::profile_dir("mockland").string() +
                                        ". Run: tarnwicket-login-mockland --login"));

    EXPECT_EQ(cli_login_kind("mockland"), CliLoginKind::cookie_polling);
    std::istringstream in;
    std::ostringstream out;
    // The launch fails because of /bin/false, and the tool reports that as a false result, not as
    // an exception.
    EXPECT_FALSE(run_cli_login("mockland", in, out, 5));
    EXPECT_THAT(out.str(), HasSubstr("\nMockland Login Setup\nProfile directory: " +
                                     browser::profile_dir("mockland").string() + "\n"));
    // Prompt and error are matched as one string, which shows that the prompt is printed first and
    // the failure follows directly.
    EXPECT_THAT(out.str(), HasSubstr(">>> 浏览器即将打开，请扫码登录模拟站，登录成功后脚本会自动检测。<<<\nERROR: "));
}

}  // namespace
}  // namespace tarnwicket::login
