// Launching, quitting and losing real browsers: every way it can fail ends in a clear error within
// its limit, and a gone browser fails every call on every handle.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <sys/stat.h>
#include <thread>

#include "cdp_test_browser.h"
#include "support/page_server.h"
#include "support/process_group.h"
#include "util/files.h"

namespace tarnwicket::cdp {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using tarnwicket::testing::launch_test_browser;
using tarnwicket::testing::PageServer;
using tarnwicket::testing::pids_in_group;
using tarnwicket::testing::test_launch_options;
using Clock = std::chrono::steady_clock;

namespace fs = std::filesystem;

// The kernel separates the arguments with NUL bytes. Turning them into newlines lets a search for
// an argument plus newline match up to its very end. If the process is gone, the result is an
// empty string.
std::string read_cmdline(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (auto& c : s)
        if (c == '\0') c = '\n';
    return s;
}

// Signal 0 delivers nothing and only checks the target. An error other than ESRCH, such as a lack
// of permission, still means the process exists, and so does a zombie that has not been reaped.
bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

class LaunchTest : public ::testing::Test {
protected:
    util::TempDir dir_{fs::temp_directory_path(), "tw-cdp-launch-"};
};

TEST_F(LaunchTest, LaunchSkipsAStalePortFileAndRunsWithTheProfileAndArguments) {
    fs::path profile = dir_.path() / "profile";
    fs::create_directories(profile);
    // Left by an earlier run: a port nobody listens on.
    std::ofstream(profile / "DevToolsActivePort") << "1\n/devtools/browser/stale\n";

    auto opts = test_launch_options();
    opts.set_user_data_dir(profile.string()).auto_port().add_argument("--window-size=900,700");
    auto browser = launch_test_browser(opts);
    EXPECT_EQ(browser->url(), "about:blank");
    EXPECT_EQ(browser->user_data_dir(), profile.string());

    std::ifstream port_file(profile / "DevToolsActivePort");
    std::string port_line;
    std::getline(port_file, port_line);
    // The browser is told to use port 0, so it picks a free port and writes it on the first line
    // of this file. A "1" would mean the stale file was still there.
    EXPECT_NE(port_line, "1");

    auto pid = browser->pid();
    ASSERT_TRUE(pid);
    std::string cmdline = read_cmdline(*pid);
    // The newline makes each match run to the argument's end, so a longer value such as
    // "--remote-debugging-port=01" would not pass. The list mixes the caller's arguments with
    // --disable-sync, which the launch adds without being asked here.
    for (const std::string& arg : {"--user-data-dir=" + profile.string(), std::string("--remote-debugging-port=0"),
                                   std::string("--headless=new"), std::string("--window-size=900,700"),
                                   std::string("--disable-sync")})
        EXPECT_THAT(cmdline, HasSubstr(arg + "\n")) << arg;
    EXPECT_EQ(browser->window_bounds().width, 900);  // the caller's argument reached the browser
}

TEST_F(LaunchTest, TwoBrowsersRunSideBySideOnPortsOfTheirOwn) {
    auto a = launch_test_browser();
    auto b = launch_test_browser();
    // No profile was named, so each browser is asked for the directory it runs in, and its port is
    // read from the file there.
    auto port_of = [](const std::shared_ptr<Browser>& br) {
        std::ifstream in(fs::path(br->user_data_dir()) / "DevToolsActivePort");
        std::string line;
        std::getline(in, line);
        return line;
    };
    EXPECT_NE(port_of(a), port_of(b));
    EXPECT_NE(a->pid(), b->pid());
    // Both marks are set before either is read. If the two handles shared a page, the second write
    // would show up in the first read.
    a->run_script("window.mark = 'a'");
    b->run_script("window.mark = 'b'");
    EXPECT_EQ(a->run_script("window.mark"), "a");
    EXPECT_EQ(b->run_script("window.mark"), "b");
}

TEST_F(LaunchTest, ProfileKeepsItsCookiesAcrossLaunches) {
    PageServer server;
    // Max-Age makes this a persistent cookie; without it, it would be a session cookie, which is
    // not meant to outlast the browser.
    server.page("/login", "<html><body>in</body></html>", {{"Set-Cookie", "token=kept; Path=/; Max-Age=86400"}});
    auto opts = test_launch_options();
    opts.set_user_data_dir((dir_.path() / "profile").string());
    {
        auto browser = launch_test_browser(opts);
        ASSERT_TRUE(browser->open(server.url("/login")));
        browser->quit();  // only a clean close writes the cookie store
    }
    auto again = launch_test_browser(opts);
    bool found = false;
    // The browser scope is needed because the second browser has not opened the server's page. The
    // domain holds no port, as cookies are not tied to one.
    for (const auto& c : again->cookies(CookieScope::browser))
        if (c.name == "token" && c.value == "kept" && c.domain == "127.0.0.1") found = true;
    EXPECT_TRUE(found);
}

TEST_F(LaunchTest, EachWayOfNotStartingEndsInLaunchErrorWithinTheLimit) {
    // Starts, but never opens a DevTools port; records its pid so the test can see it was killed.
    fs::path silent = dir_.path() / "silent-browser";
    fs::path silent_pid = dir_.path() / "silent.pid";
    // exec replaces the shell with sleep under the same pid, so the number written by "echo $$" is
    // that of the process the launch has to kill.
    std::ofstream(silent) << "#!/bin/sh\necho $$ > " << silent_pid.string() << "\nexec sleep 60\n";
    chmod(silent.c_str(), 0755);

    // Three kinds of failure: a program that cannot be started, one that exits at once with status
    // 1, and one that stays up without ever opening its port.
    struct Case {
        std::string executable;
        std::string message;
    } cases[] = {
        {"/nonexistent/chromium", "cannot start the browser"},
        {"/bin/false", "browser exited while starting (status 1)"},
        {silent.string(), "did not open its DevTools port within 1500 ms"},
    };
    for (const auto& c : cases) {
        auto opts = test_launch_options();
        opts.executable = c.executable;
        // Shortens the usual 30 s so that the silent case ends soon; the same figure appears in
        // the message that case expects.
        opts.launch_timeout = 1500ms;
        auto start = Clock::now();
        // Only LaunchError is caught. Another exception type would escape and fail the test, so
        // the type is checked along with the text.
        try {
            launch_test_browser(opts);
            ADD_FAILURE() << "launched " << c.executable;
        } catch (const LaunchError& e) {
            EXPECT_THAT(e.what(), HasSubstr(c.message)) << c.executable;
        }
        // Not a speed figure: only that it did not hang past its limit (plus the quit's grace).
        EXPECT_LT(Clock::now() - start, 1500ms + 8s) << c.executable;
    }
    auto pid_text = util::read_file(silent_pid);
    ASSERT_TRUE(pid_text);
    // The process must have been reaped as well as killed, because a zombie would still count as
    // existing.
    EXPECT_FALSE(process_exists(std::stoi(*pid_text)));
}

TEST_F(LaunchTest, QuitEndsTheWholeProcessGroupAndIsIdempotent) {
    auto browser = launch_test_browser();
    auto pid = browser->pid();
    ASSERT_TRUE(pid);
    // The browser's pid is also its process group's id. Seeing more than one member now gives the
    // later check for an empty group its meaning.
    ASSERT_GT(pids_in_group(*pid).size(), 1u);  // helpers run beside the main process
    EXPECT_TRUE(browser->alive());
    browser->quit();
    EXPECT_FALSE(browser->alive());
    // The handle forgets its pid after quitting, so the next check relies on the copy taken
    // before.
    EXPECT_EQ(browser->pid(), std::nullopt);
    EXPECT_TRUE(pids_in_group(*pid).empty());
    EXPECT_NO_THROW(browser->quit());
}

TEST_F(LaunchTest, DroppingTheLastHandleQuitsTheBrowser) {
    auto browser = launch_test_browser();
    // Taken while there is still a handle to ask. The reset below drops the sole owner, and the
    // group must be empty as soon as it returns.
    pid_t pid = browser->pid().value();
    browser.reset();
    EXPECT_TRUE(pids_in_group(pid).empty());
}

// Every operation, on the browser, on a tab and on an element taken before the browser went.
void expect_every_call_fails_with_browser_gone(const std::shared_ptr<Browser>& browser, const Tab& tab,
                                               const Element& element) {
    // Each call is wrapped so that it runs on its own and reports its name on failure. Those that
    // wait get short limits, so one that wrongly keeps going does not hold up the test for long.
    std::vector<std::pair<const char*, std::function<void()>>> calls = {
        {"open", [&] { browser->open("about:blank"); }},
        {"url", [&] { browser->url(); }},
        {"html", [&] { browser->html(); }},
        {"title", [&] { browser->title(); }},
        {"find", [&] { browser->find("css:p", 1); }},
        {"find_all", [&] { browser->find_all("tag:p"); }},
        {"run_script", [&] { browser->run_script("1"); }},
        {"page cookies", [&] { browser->cookies(CookieScope::page); }},
        {"browser cookies", [&] { browser->cookies(CookieScope::browser); }},
        {"scroll_to_bottom", [&] { browser->scroll_to_bottom(); }},
        {"scroll_to_top", [&] { browser->scroll_to_top(); }},
        {"pause", [&] { browser->pause(0.01); }},
        {"start_capture", [&] { browser->start_capture(); }},
        {"take_packets", [&] { browser->take_packets(0.1, 1); }},
        {"stop_capture", [&] { browser->stop_capture(); }},
        {"new_tab", [&] { browser->new_tab(); }},
        {"restore_window", [&] { browser->restore_window(); }},
        {"move_window", [&] { browser->move_window(0, 0); }},
        {"window_bounds", [&] { browser->window_bounds(); }},
        {"command", [&] { browser->command("Browser.getVersion"); }},
        {"tab url", [&] { tab.url(); }},
        {"tab close", [&] { tab.close(); }},
        {"element text", [&] { element.text(); }},
        {"element click", [&] { element.click(); }},
        {"element find", [&] { element.find("css:b"); }},
    };
    for (const auto& [name, call] : calls) EXPECT_THROW(call(), BrowserGone) << name;
    // These two are the exceptions to the rule: they answer for a gone browser instead of
    // throwing.
    EXPECT_EQ(browser->pid(), std::nullopt);
    EXPECT_FALSE(browser->alive());
}

TEST_F(LaunchTest, AfterQuitEveryCallFailsWithBrowserGone) {
    auto browser = launch_test_browser();
    browser->run_script("document.body.innerHTML = '<p>x</p>'");
    // The element and the tab must be obtained while the browser lives, since the list includes
    // calls on handles that outlast it. value() throws if the paragraph is missing, which ends the
    // test here.
    auto element = browser->find("css:p").value();
    Tab tab = browser->new_tab();
    browser->quit();
    expect_every_call_fails_with_browser_gone(browser, tab, element);
}

TEST_F(LaunchTest, AKilledBrowserFailsTheCommandsInFlightAndEveryLaterCall) {
    auto browser = launch_test_browser();
    browser->run_script("document.body.innerHTML = '<p>x</p>'");
    auto element = browser->find("css:p").value();
    Tab tab = browser->new_tab();
    tab.start_capture();
    pid_t pid = browser->pid().value();

    auto start = Clock::now();
    // A promise that never settles keeps its command pending until the socket closes.
    auto script = std::async(std::launch::async, [&] { return browser->run_script("new Promise(() => {})", 60s); });
    // Nothing is loaded in this tab, so the call is left waiting for packets when the browser
    // dies.
    auto capture = std::async(std::launch::async, [&] { return tab.take_packets(60, 10); });
    // Gives both threads time to get their calls under way before the kill. The negative pid then
    // signals the whole process group, helpers included.
    std::this_thread::sleep_for(300ms);
    ::kill(-pid, SIGKILL);

    // get() alone would block for as long as the call hangs. Waiting with a limit first turns a
    // call that is never woken into a failed check, and get() then rethrows what the thread threw.
    ASSERT_EQ(script.wait_for(10s), std::future_status::ready);
    EXPECT_THROW(script.get(), BrowserGone);
    ASSERT_EQ(capture.wait_for(10s), std::future_status::ready);
    EXPECT_THROW(capture.get(), BrowserGone);
    EXPECT_LT(Clock::now() - start, 30s);  // far inside the 60 s limits: the close woke them

    // A crash must leave the same state as a quit, although nobody called quit() here.
    expect_every_call_fails_with_browser_gone(browser, tab, element);
}

TEST_F(LaunchTest, ACommandPastItsLimitFailsWithTimeoutAndTheBrowserGoesOn) {
    auto browser = launch_test_browser();
    // The 300 ms given here apply to this one call and not the 15 s set as the browser's command
    // timeout.
    EXPECT_THROW(browser->run_script("new Promise(() => {})", 300ms), Timeout);
    // The unanswered command must not disturb the next: its result is the number 42, matched to
    // the right call.
    EXPECT_EQ(browser->run_script("6 * 7"), 42);
    EXPECT_TRUE(browser->alive());
}

TEST_F(LaunchTest, PauseSleepsAtLeastTheGivenSeconds) {
    tarnwicket::testing::EnvGuard env;
    // The variable scales pauses, so it is fixed at 1 here. With a scale of 0.05 the quarter
    // second would shrink to 12.5 ms and the check below would fail.
    env.set("TARNWICKET_PAUSE_SCALE", "1");
    auto browser = launch_test_browser();
    auto start = Clock::now();
    browser->pause(0.25);
    // Only a lower bound, because a busy machine may stretch the sleep.
    EXPECT_GE(Clock::now() - start, 250ms);
}

}  // namespace
}  // namespace tarnwicket::cdp
