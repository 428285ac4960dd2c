// The browser's command line and the launch options, without starting a browser.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "cdp/browser.h"
#include "support/test_env.h"
#include "util/files.h"

namespace tarnwicket::cdp {
namespace {

using tarnwicket::testing::EnvGuard;

// The profile path contains a space and is expected to stay inside one argument, with no quoting
// added. The full vector is compared, so both the contents and the order of the switches are fixed
// here.
TEST(BrowserArguments, OurSwitchesThenTheCallersThenTheEnvironmentsLast) {
    EnvGuard env;
    // The variable holds a JSON array, so one entry may contain spaces: the resolver rule arrives
    // as a single argument, not three.
    env.set("TARNWICKET_BROWSER_EXTRA_ARGS", R"(["--disable-sync", "--host-resolver-rules=MAP * ~NOTFOUND"])");
    LaunchOptions o;
    o.set_headless().add_argument("--window-size=800,600").add_argument("--lang=de");
    auto args = browser_arguments(o, "/tmp/profile x");
    std::vector<std::string> expected = {"--user-data-dir=/tmp/profile x", "--remote-debugging-port=0", "--no-first-run",
                                         "--no-default-browser-check", "--headless=new"};
    // Chromium will not start as root with its sandbox on, so the expected list depends on who
    // runs the test. The extra switch sits after the built-in ones and before the caller's.
    if (geteuid() == 0) expected.push_back("--no-sandbox");
    for (const char* a : {"--window-size=800,600", "--lang=de", "--disable-sync", "--host-resolver-rules=MAP * ~NOTFOUND"})
        expected.push_back(a);
    EXPECT_EQ(args, expected);
}

TEST(BrowserArguments, NoHeadlessSwitchUnlessAskedAndNothingExtraWithoutTheVariable) {
    EnvGuard env;
    env.unset("TARNWICKET_BROWSER_EXTRA_ARGS");
    auto args = browser_arguments(LaunchOptions{}, "/p");
    // rfind with position 0 is a prefix test, so both "--headless" and "--headless=new" would be
    // counted.
    EXPECT_EQ(std::count_if(args.begin(), args.end(), [](const std::string& a) { return a.rfind("--headless", 0) == 0; }), 0);
    EXPECT_EQ(args.back(), geteuid() == 0 ? "--no-sandbox" : "--no-default-browser-check");
    // Never a fixed port.
    EXPECT_EQ(std::count(args.begin(), args.end(), "--remote-debugging-port=0"), 1);
}

TEST(BrowserArguments, AnExtraArgsVariableThatIsNotAListOfStringsIsRefused) {
    // In turn: text that is not JSON, an object instead of an array, an array holding a number,
    // and an array that is never closed.
    for (const char* bad : {"--disable-sync", "{\"a\": 1}", "[\"--ok\", 3]", "[\"--ok\""}) {
        EnvGuard env;
        env.set("TARNWICKET_BROWSER_EXTRA_ARGS", bad);
        EXPECT_THROW(browser_arguments(LaunchOptions{}, "/p"), LaunchError) << bad;
    }
}

TEST(LaunchOptions, SetBrowserPathRefusesWhatCannotBeRunAndKeepsThePreviousChoice) {
    util::TempDir dir(std::filesystem::temp_directory_path(), "tw-cdp-opts-");
    auto plain = dir.path() / "not-executable";
    // The temporary stream is destroyed at the end of this statement, so the file is written and
    // closed before its mode changes.
    std::ofstream(plain) << "#!/bin/sh\n";
    chmod(plain.c_str(), 0644);

    LaunchOptions o;
    o.set_browser_path("/bin/true");
    EXPECT_EQ(o.executable, "/bin/true");
    // A missing path, a directory, a regular file without execute permission and an empty path.
    // The failed call must leave executable untouched, which is checked after each one.
    for (std::string bad : {std::string("/no/such/browser"), dir.path().string(), plain.string(), std::string()}) {
        EXPECT_THROW(o.set_browser_path(bad), LaunchError) << bad;
        EXPECT_EQ(o.executable, "/bin/true") << bad;
    }
}

TEST(PacketHeaders, LookupIgnoresCase) {
    Packet p;
    p.request_headers = {{"Cookie", "a=1"}, {":authority", "x"}, {"x-probe", "p1"}};
    EXPECT_EQ(p.request_header("cookie"), "a=1");
    EXPECT_EQ(p.request_header("X-Probe"), "p1");
    // An absent header gives nullopt, which callers can tell apart from a header with an empty
    // value.
    EXPECT_EQ(p.request_header("Referer"), std::nullopt);
}

}  // namespace
}  // namespace tarnwicket::cdp
