// The by-hand login tools up to the browser: what each platform's tool tells the user first, how it
// treats a profile that is already there, and its readiness check. The browser is /bin/false, so
// every flow ends at the launch with the launch error.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "browser/profiles.h"
#include "login/cli_login.h"
#include "login/login_status.h"
#include "shell/hosts.h"
#include "support/test_env.h"
#include "util/context.h"

namespace tarnwicket::login {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// What a case finds on disk before its tool runs. An empty directory is kept apart from a filled
// one because the platforms disagree on whether it counts as a profile.
enum class Profile { none, empty_directory, with_content };

// Each test gets its own fixture object, so the environment and the host table are set up before
// the test body and put back after it.
class CliLoginTest : public ::testing::Test {
protected:
    // Both members are already built when this body runs. The variables have to be set before
    // load_host_map, which is called last so that the table takes in the mapping.
    CliLoginTest() {
        roots_.guard().set("TARNWICKET_BROWSER_PATH", "/bin/false");
        roots_.guard().set("BRACKFEN_PATH", (roots_.dir() / "no-brackfen").string());
        // PublicPlatformsHaveNoLoginFlow expects this address at the front of CCTV's example
        // column, so change the two together.
        roots_.guard().set("TARNWICKET_HOST_MAP", R"({"cctv.video": "http://127.0.0.1:5998"})");
        shell::load_host_map();
    }
    // The body runs before roots_ is destroyed, so its guard is still usable here. Unsetting the
    // variable alone is not enough: without the reload, the mapping would stay in the table for
    // later tests.
    ~CliLoginTest() override {
        roots_.guard().unset("TARNWICKET_HOST_MAP");
        shell::load_host_map();
    }
    // Only adds to what is on disk and never deletes, so a caller that needs exactly state p must
    // clear the directory first. The temporary ofstream closes at the end of its statement, so the
    // file is complete before a tool looks at it.
    static void make_profile(const std::string& platform, Profile p) {
        if (p == Profile::none) return;
        fs::create_directories(browser::profile_dir(platform));
        if (p == Profile::with_content) std::ofstream(browser::profile_dir(platform) / "Local State") << "{}";
    }
    tarnwicket::testing::ScratchRoots roots_;
    tarnwicket::testing::FreshState<LoginState> login_state_;
};

std::string banner(const std::string& display, const std::string& platform) {
    const std::string rule(60, '=');
    return rule + "\n" + display + " Login Setup\nProfile directory: " + browser::profile_dir(platform).string() + "\n" +
           rule + "\n";
}

// first_step brings its own "1. " because the next step is numbered 2 here.
std::string enter_steps(const std::string& first_step) {
    return "Browser will open. Please:\n" + first_step + "\n2. After login success, come back and press Enter\n";
}

// The wait limit in this text goes with the 5 that the test passes as the last argument of
// run_cli_login.
std::string scan_line(const std::string& name) {
    return "Will poll every 5s for up to 5s.\n>>> 浏览器即将打开，请扫码登录" + name + "，登录成功后脚本会自动检测。<<<\n";
}

TEST_F(CliLoginTest, EachToolSaysItsOwnStepsAndKeepsOrReplacesTheProfile) {
    const std::string exists = "Profile exists. Delete and create new? [y/N]: ";
    struct Case {
        std::string platform;
        Profile profile;
        std::string answer;
        // The whole output up to the first "ERROR: ", compared exactly. A case without the
        // "Profile exists" question therefore also proves that the tool did not ask it.
        std::string said_before_the_browser;
    };
    const std::vector<Case> cases = {
        {"bilibili", Profile::none, "",
         banner("Bilibili", "bilibili") + enter_steps("1. Login to Bilibili (scan QR code or use SMS)")},
        // An empty directory is no profile for Bilibili …
        {"bilibili", Profile::empty_directory, "n",
         banner("Bilibili", "bilibili") + enter_steps("1. Login to Bilibili (scan QR code or use SMS)")},
        {"bilibili", Profile::with_content, "n",
         banner("Bilibili", "bilibili") + enter_steps("1. Login to Bilibili (scan QR code or use SMS)") + exists +
             "Keeping existing profile.\n"},
        // … but is one for Zhihu.
        {"zhihu", Profile::empty_directory, "",
         banner("Zhihu", "zhihu") + enter_steps("1. Login to Zhihu (scan QR code or use phone)") + exists +
             "Keeping existing profile.\n"},
        // YouTube keeps the profile without saying so.
        {"youtube", Profile::with_content, "N",
         banner("YouTube", "youtube") + enter_steps("1. Sign in to your Google / YouTube account in the browser") +
             exists},
        {"douyin", Profile::none, "", banner("Douyin", "douyin") + scan_line("抖音")},
        {"kuaishou", Profile::none, "", banner("Kuaishou", "kuaishou") + scan_line("快手")},
        {"xiaohongshu", Profile::none, "", banner("Xiaohongshu", "xiaohongshu") + scan_line("小红书")},
        {"weibo", Profile::with_content, "", banner("Weibo", "weibo") + scan_line("微博")},
        {"tiktok", Profile::none, "",
         banner("TikTok", "tiktok") + "Will poll every 5s for up to 5s.\n"
                                      ">>> Browser will open, please sign in to TikTok. Auto-detect when done. <<<\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.platform);
        // Bilibili comes up three times, and a directory left by one case would change what the
        // next one finds.
        fs::remove_all(browser::profile_dir(c.platform));
        make_profile(c.platform, c.profile);
        // With "n" the input is "n" and then an empty line: the first answers the question, the
        // second stands for the Enter after login. An empty answer is a bare Enter, which takes
        // the default N.
        std::istringstream in(c.answer + "\n\n");
        std::ostringstream out;
        EXPECT_FALSE(run_cli_login(c.platform, in, out, 5));
        const std::string text = out.str();
        EXPECT_EQ(text.substr(0, text.find("ERROR: ")), c.said_before_the_browser);
        // Needed beside the check above: if no error were printed, find would return npos, substr
        // would give the whole text and that comparison could still pass. Here the remainder would
        // be empty and fail.
        EXPECT_THAT(text.substr(c.said_before_the_browser.size()), StartsWith("ERROR: "));
    }

    // "y" deletes the old profile before the browser starts on a new one.
    make_profile("bilibili", Profile::with_content);
    std::istringstream yes("y\n\n");
    std::ostringstream out;
    EXPECT_FALSE(run_cli_login("bilibili", yes, out, 5));
    // One joined string, so the removal must follow the question directly and the launch error
    // must come after the removal.
    EXPECT_THAT(out.str(), HasSubstr(exists + "Old profile removed.\nERROR: "));
    // Looks for the old file, not the directory, since a new profile uses the same path.
    EXPECT_FALSE(fs::exists(browser::profile_dir("bilibili") / "Local State"));
}

TEST_F(CliLoginTest, PublicPlatformsHaveNoLoginFlow) {
    std::istringstream in;
    std::ostringstream cctv, xiaoyuzhou;
    // False does not mean an error here; there is simply no login to complete. The input stream is
    // empty, so these calls cannot depend on an answer.
    EXPECT_FALSE(run_cli_login("cctv", in, cctv));
    // The example column is an address on the CCTV host as the host table has it now.
    EXPECT_EQ(cctv.str(), "CCTV 是公开内容平台，无需扫码登录。\n直接添加栏目地址即可订阅，例如：http://127.0.0.1:5998/zixun/whgc/index.shtml\n");
    EXPECT_FALSE(run_cli_login("xiaoyuzhou", in, xiaoyuzhou));
    EXPECT_EQ(xiaoyuzhou.str(), "");
    EXPECT_EQ(cli_login_kind("cctv"), CliLoginKind::none);
    // An unknown name gives the same kind as a public platform, so none alone does not show that a
    // platform is known.
    EXPECT_EQ(cli_login_kind("myspace"), CliLoginKind::none);
}

TEST_F(CliLoginTest, CheckSaysWhyAProfileIsNotReady) {
    struct Case {
        std::string platform;
        // The expected return value of run_cli_check: 0 when ready, 1 when not.
        int status;
        std::string said;
    };
    const std::vector<Case> cases = {
        {"bilibili", 1,
         "Ready: False\nMessage: Profile not found at " + browser::profile_dir("bilibili").string() +
             ". Run: tarnwicket-login-bilibili --login\n"},
        {"tiktok", 1,
         "Ready: False\nMessage: Profile not found at " + browser::profile_dir("tiktok").string() +
             ". Run: tarnwicket-login-tiktok --login\n"},
        // Douyin's profile need not hold anything to exist; the login gate then finds no cookie store.
        {"douyin", 1, "Ready: False\nMessage: 未检测到登录 profile，请先扫码登录\n"},
        {"cctv", 0, "Ready: True, Message: CCTV 公开内容，无需登录\n"},
    };
    // Bilibili and TikTok get no directory, which is why their messages name the path that was not
    // found.
    fs::create_directories(browser::profile_dir("douyin"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.platform);
        std::ostringstream out;
        EXPECT_EQ(run_cli_check(c.platform, out), c.status);
        EXPECT_EQ(out.str(), c.said);
    }
}

}  // namespace
}  // namespace tarnwicket::login
