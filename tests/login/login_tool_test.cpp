// The multi-platform login tool's selection and summary, the selector-name rule of the element check,
// and deep verification and diagnosis of a profile that does not exist.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "login/interactive_login.h"
#include "support/test_env.h"

namespace tarnwicket::login {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Runs the login tool's main function with a callback in place of the login itself, and checks
// selector parsing and deep verification beside it. The callback records platform, mode and
// timeout, so the recorded calls show the selection and its order, while the return code and the
// output show how results are summed up. The last test installs a script as the browser that
// leaves a file when started, which proves that nothing was launched.
int run_tool(std::vector<std::string> args, std::vector<std::string>& calls, std::string& out_text,
             bool succeed = true) {
    std::vector<char*> argv;
    std::string name = "tarnwicket-login";
    argv.push_back(name.data());
    // The pointers lead into args and name, so both must stay unchanged until the tool returns.
    // Taking args by value makes the characters writable.
    for (auto& a : args) argv.push_back(a.data());
    std::ostringstream out;
    int rc = login_tool_main(static_cast<int>(argv.size()), argv.data(),
                             [&](const std::string& p, bool fresh, int timeout) {
                                 calls.push_back(p + (fresh ? ":fresh:" : ":keep:") + std::to_string(timeout));
                                 // Weibo fails in every run, so a run can return 0 only if weibo
                                 // is not selected.
                                 return succeed && p != "weibo";
                             },
                             &out);
    out_text = out.str();
    return rc;
}

TEST(LoginToolTest, AllAnywhereSelectsEveryPlatformInListOrder) {
    std::vector<std::string> calls;
    std::string out;
    EXPECT_EQ(run_tool({"bilibili", "all"}, calls, out), 1);  // weibo "fails" in this run
    // Bilibili was named and is also part of "all", yet it is called once. Without options the
    // mode is fresh and the timeout 600.
    EXPECT_THAT(calls, ElementsAre("bilibili:fresh:600", "xiaohongshu:fresh:600", "douyin:fresh:600",
                                   "kuaishou:fresh:600", "weibo:fresh:600", "zhihu:fresh:600", "youtube:fresh:600",
                                   "tiktok:fresh:600"));
    // One failure does not stop the run: the platforms after weibo are still called, and the
    // summary marks each result.
    EXPECT_THAT(out, HasSubstr(std::string(64, '=') + "\n登录结果汇总\n" + std::string(64, '=') +
                               "\n  ✅ bilibili\n  ✅ xiaohongshu\n  ✅ douyin\n  ✅ kuaishou\n  ❌ weibo\n"));
}

TEST(LoginToolTest, GivenPlatformsInGivenOrderWithKeepAndTimeout) {
    std::vector<std::string> calls;
    std::string out;
    EXPECT_EQ(run_tool({"zhihu", "douyin", "--keep", "--timeout", "30"}, calls, out), 0);
    // Zhihu comes first as given, although the tool's own list has douyin before it.
    EXPECT_THAT(calls, ElementsAre("zhihu:keep:30", "douyin:keep:30"));
}

TEST(LoginToolTest, NoPlatformsPrintsUsageAndUnknownOnesAreRefused) {
    std::vector<std::string> calls;
    std::string out;
    EXPECT_EQ(run_tool({}, calls, out), 0);
    EXPECT_THAT(out, HasSubstr("多平台自动登录工具"));
    EXPECT_THAT(out, HasSubstr("--keep"));
    // Xiaoyuzhou exists as a platform but has no login, so the tool treats it like an unknown
    // name.
    EXPECT_NE(run_tool({"xiaoyuzhou"}, calls, out), 0);
    // Both runs share this vector, so one check covers the usage run and the refused one.
    EXPECT_TRUE(calls.empty());
}

TEST(ElementRuleTest, SelectorNamesAreClassIdWordsAndQuotedValues) {
    EXPECT_THAT(selector_names(".header-avatar"), ElementsAre("header-avatar"));
    EXPECT_THAT(selector_names("#login-panel"), ElementsAre("login-panel"));
    EXPECT_THAT(selector_names("[data-e2e='user-info']"), ElementsAre("user-info"));
    // The tag a and the attribute name k are dropped, .x and #y lose their sign, and the quoted
    // value stays whole with its space.
    EXPECT_THAT(selector_names("a.x#y[k=\"v w\"]"), ElementsAre("x", "y", "v w"));
    // A bare tag yields no name at all.
    EXPECT_TRUE(selector_names("img").empty());
}

TEST(DeepVerifyTest, EmptyOrMissingProfileLaunchesNothing) {
    testing::ScratchRoots roots;
    // A "browser" that leaves a trace if anything ever starts it.
    const auto trace = roots.dir() / "launched";
    const auto fake = roots.dir() / "fake-browser";
    {
        // The inner block closes the stream, so the script is completely written before anything
        // could start it.
        std::ofstream f(fake);
        f << "#!/bin/sh\ntouch '" << trace.string() << "'\n";
    }
    // Without the execute permission a launch would fail and leave no trace, and the test would
    // pass for the wrong reason.
    std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
    testing::EnvGuard env;
    env.set("TARNWICKET_BROWSER_PATH", fake.string());
    std::filesystem::create_directories(roots.dir() / "data" / "profiles" / "weibo");  // exists, empty

    // Weibo's empty directory gets the same answer as douyin's missing one below.
    EXPECT_EQ(deep_verify_login("weibo"), std::make_pair(std::string("no_profile"), std::string("未登录过该平台")));
    EXPECT_EQ(deep_verify_login("douyin").first, "no_profile");
    EXPECT_EQ(diagnose_login("zhihu").error, "no_profile（未登录过）");
    EXPECT_FALSE(std::filesystem::exists(trace));
    EXPECT_THROW(login_and_wait("xiaoyuzhou"), std::invalid_argument);
}

}  // namespace
}  // namespace tarnwicket::login
