// Process hygiene on real processes: the sweep recognises the system's own browsers by name and command
// line, the shutdown kill takes tracked browsers with their descendants, and init() runs the sweep on
// its own thread and registers the exit hook that quits the pool before killing anything.
#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <pthread.h>
#include <set>
#include <thread>
#include <unistd.h>

#include "browser/hygiene.h"
#include "browser/lifecycle.h"
#include "browser/pool.h"
#include "browser/process_inspector.h"
#include "fake_browser.h"
#include "support/log_capture.h"
#include "support/test_env.h"
#include "util/exit_hooks.h"
#include "util/files.h"
#include "util/process.h"
#include "util/text.h"

namespace tarnwicket::browser {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tarnwicket::testing::LogCapture;

TEST(OwnBrowserProcess, RecognisedByNameAndCommandLine) {
    using Cmd = std::optional<std::vector<std::string>>;
    const Cmd ours = std::vector<std::string>{"/opt/chrome", "--user-data-dir=C:\\Users\\a\\TARNWICKET_DATA\\Profiles\\bili"};
    const Cmd old = std::vector<std::string>{"chromium", "--user-data-dir=/home/a/brackfen/profiles/douyin"};
    struct Case {
        const char* name;
        Cmd cmd;
        bool own;
    };
    const std::vector<Case> cases = {
        {"chrome", ours, true},
        {"Google Chrome Helper", ours, true},
        {"chromium", old, true},
        {"chrome.exe", old, true},
        {"msedge", ours, false},  // Edge and Brave are never candidates
        {"brave", old, false},
        {"sleep", ours, false},
        {"chrome", std::vector<std::string>{"chrome", "--user-data-dir=/home/a/.local/share/tarnwicket/profiles/x"}, false},
        {"chrome", std::vector<std::string>{"chrome", "--user-data-dir=/srv/tarnwicket_data/x"}, false},
        {"chrome", std::vector<std::string>{"chrome", "tarnwicket_data", "profiles"}, true},  // joined by blanks
        {"chrome", std::nullopt, false},  // command line not readable
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_own_browser_process(c.name, c.cmd), c.own);
    }
}

// The machine's real processes, narrowed to this test's own children so that a sweep run here can never
// touch anybody else's browser.
class ChildrenOnly : public ProcessInspector {
public:
    explicit ChildrenOnly(ProcessInspector& real) : real_(real) {}
    std::vector<pid_t> list_pids() override {
        std::vector<pid_t> out;
        for (pid_t p : real_.list_pids()) {
            auto stat = util::read_file("/proc/" + std::to_string(p) + "/stat");
            if (!stat) continue;
            auto rest = util::split(stat->substr(stat->rfind(')') + 2), ' ');
            if (rest.size() > 1 && rest[1] == std::to_string(getpid())) out.push_back(p);
        }
        return out;
    }
    std::optional<std::string> name(pid_t p) override { return real_.name(p); }
    std::optional<std::vector<std::string>> command_line(pid_t p) override { return real_.command_line(p); }
    bool exists(pid_t p) override { return real_.exists(p); }
    std::vector<pid_t> descendants(pid_t p) override { return real_.descendants(p); }
    bool kill(pid_t p) override {
        killed.insert(p);
        return real_.kill(p);
    }
    std::set<pid_t> killed;

private:
    ProcessInspector& real_;
};

class HygieneTest : public ::testing::Test {
protected:
    util::TempDir tmp{fs::temp_directory_path(), "tw-hygiene-"};
    ChildrenOnly inspector{*system_process_inspector()};
    ProcessInspector* previous = nullptr;

    void SetUp() override { previous = set_process_inspector_for_tests(&inspector); }
    void TearDown() override { set_process_inspector_for_tests(previous); }

    // A copy of /bin/sleep at `rel` below the temporary folder, started with "300": its command line is
    // its own path, so the path decides whether it looks like one of our browsers.
    util::ChildProcess start(const std::string& rel) {
        fs::path exe = tmp.path() / rel;
        fs::create_directories(exe.parent_path());
        fs::copy_file("/bin/sleep", exe, fs::copy_options::overwrite_existing);
        auto child = util::ChildProcess::spawn({exe.string(), "300"});
        wait_until_started(child.pid(), exe.filename().string());
        return child;
    }
    static void wait_until_started(pid_t pid, const std::string& name) {
        for (int i = 0; i < 200; ++i) {
            auto comm = util::read_file("/proc/" + std::to_string(pid) + "/comm");
            if (comm && util::trim(*comm) == name.substr(0, 15)) return;
            std::this_thread::sleep_for(10ms);
        }
        FAIL() << "process " << pid << " did not start as " << name;
    }
    static bool killed_by_sigkill(util::ChildProcess& c) { return c.wait_for(5s) == 128 + 9; }
};

TEST_F(HygieneTest, StartupSweepKillsOnlyTheSystemsOwnBrowsers) {
    auto ours = start("home/TARNWICKET_DATA/profiles/bilibili/chrome");
    auto earlier = start("brackfen/profiles/douyin/chromium");
    auto plain_chrome = start("opt/google/chrome/chrome");
    auto not_a_browser = start("tarnwicket_data/profiles/sleeper");
    auto edge = start("tarnwicket_data/profiles/msedge");

    LogCapture logs;
    EXPECT_EQ(startup_cleanup(), 2);
    EXPECT_TRUE(killed_by_sigkill(ours));
    EXPECT_TRUE(killed_by_sigkill(earlier));
    EXPECT_TRUE(plain_chrome.running());
    EXPECT_TRUE(not_a_browser.running());
    EXPECT_TRUE(edge.running());
    EXPECT_EQ(inspector.killed, (std::set<pid_t>{ours.pid(), earlier.pid()}));
    EXPECT_TRUE(logs.contains("INFO startup cleanup: killed 2 residual chrome processes from previous run"));
}

TEST_F(HygieneTest, LinuxInspectorReadsNamesCommandLinesAndLongNames) {
    auto c = start("x/chromium-browser-sandboxed");
    ProcessInspector& real = *system_process_inspector();
    EXPECT_EQ(real.name(c.pid()), "chromium-browser-sandboxed");  // beyond the kernel's 15 characters
    EXPECT_EQ(real.command_line(c.pid()),
              (std::vector<std::string>{(tmp.path() / "x/chromium-browser-sandboxed").string(), "300"}));
    EXPECT_TRUE(real.exists(c.pid()));
    c.kill_group(9);
    c.wait_for(5s);
    EXPECT_FALSE(real.exists(c.pid()));
    EXPECT_EQ(real.name(c.pid()), std::nullopt);
}

TEST_F(HygieneTest, ShutdownKillsTrackedBrowsersWithTheirDescendants) {
    // A "browser" whose helpers are its children, started outside any profile folder: only its tracked
    // id finds it.
    fs::path sh = tmp.path() / "opt" / "chrome";
    fs::create_directories(sh.parent_path());
    fs::copy_file("/bin/sh", sh);
    auto browser = util::ChildProcess::spawn({sh.string(), "-c", "sleep 300 & sleep 300 & wait"});
    std::vector<pid_t> helpers;
    for (int i = 0; i < 200 && helpers.size() < 2; ++i) {
        helpers = system_process_inspector()->descendants(browser.pid());
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(helpers.size(), 2u);
    auto bystander = start("opt/other/chrome");

    track_chrome_spawn(browser.pid());
    LogCapture logs;
    EXPECT_EQ(shutdown_cleanup(), 3);
    EXPECT_TRUE(killed_by_sigkill(browser));
    for (pid_t h : helpers) {
        bool gone = false;
        for (int i = 0; i < 200 && !gone; ++i) {
            gone = !system_process_inspector()->exists(h);
            if (!gone) std::this_thread::sleep_for(10ms);
        }
        EXPECT_TRUE(gone) << h;
    }
    EXPECT_TRUE(bystander.running());
    EXPECT_TRUE(logs.contains("INFO shutdown cleanup: killed 3 chrome processes"));
    // Tracked ids stay; a second run finds the process gone and kills nothing.
    auto t = tracked_chrome_pids();
    EXPECT_NE(std::find(t.begin(), t.end(), browser.pid()), t.end());
    EXPECT_EQ(shutdown_cleanup(), 0);
    untrack_chrome_spawn(browser.pid());
}

TEST(HygieneWithoutInspector, BothSweepsAreSkipped) {
    ProcessInspector* previous = set_process_inspector_for_tests(nullptr);
    LogCapture logs;
    EXPECT_EQ(startup_cleanup(), 0);
    EXPECT_EQ(shutdown_cleanup(), 0);
    EXPECT_EQ(logs.count("WARNING "), 1u);
    set_process_inspector_for_tests(previous);
}

// Records the order of what happens at exit and the thread the sweep ran on; it finds no processes.
class RecordingInspector : public ProcessInspector {
public:
    std::vector<pid_t> list_pids() override {
        char name[32] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        std::lock_guard lock(mu);
        sweep_threads.push_back(name);
        return {};
    }
    std::optional<std::string> name(pid_t) override { return std::nullopt; }
    std::optional<std::vector<std::string>> command_line(pid_t) override { return std::nullopt; }
    bool exists(pid_t) override { return true; }
    std::vector<pid_t> descendants(pid_t) override { return {}; }
    bool kill(pid_t p) override {
        std::lock_guard lock(mu);
        events->push_back("kill " + std::to_string(p));
        return true;
    }
    std::mutex mu;
    std::vector<std::string> sweep_threads;
    std::shared_ptr<std::vector<std::string>> events = std::make_shared<std::vector<std::string>>();
};

TEST(BrowserLifecycleInit, SweepsOnItsOwnThreadAndTheExitHookQuitsBeforeKilling) {
    // Left in place on purpose: the exit hooks of this test process must not sweep the real machine.
    static auto* inspector = new RecordingInspector;
    set_process_inspector_for_tests(inspector);
    LogCapture logs;
    init();
    init();  // once only
    for (int i = 0; i < 500; ++i) {
        {
            std::lock_guard lock(inspector->mu);
            if (!inspector->sweep_threads.empty()) break;
        }
        std::this_thread::sleep_for(10ms);
    }
    {
        std::lock_guard lock(inspector->mu);
        EXPECT_EQ(inspector->sweep_threads, std::vector<std::string>{"zombie-cleanup"});
    }
    EXPECT_EQ(logs.count("INFO browser_lifecycle initialized (fetch_lock + pool + zombie cleanup ready)"), 1u);

    // A pooled browser whose quit is recorded in the same list as the kills.
    auto state = std::make_shared<testing::FakeBrowserState>();
    state->pid = 700777;
    auto events = inspector->events;
    struct OrderedDriver : testing::FakeDriver {
        OrderedDriver(std::shared_ptr<testing::FakeBrowserState> s, std::shared_ptr<std::vector<std::string>> e)
            : FakeDriver(std::move(s)), ev(std::move(e)) {}
        void quit() const override {
            ev->push_back("quit");
            FakeDriver::quit();
        }
        std::shared_ptr<std::vector<std::string>> ev;
    };
    get_or_create_browser("bilibili", [&] { return BrowserHandle(std::make_shared<OrderedDriver>(state, events)); });
    // The pool untracks what it quits; a private browser (audio capture) stays tracked and is killed.
    track_chrome_spawn(700778);

    util::run_exit_hooks();
    EXPECT_EQ(*events, (std::vector<std::string>{"quit", "kill 700778"}));
    EXPECT_EQ(get_pool_stats()["platforms_active"], 0);
}

}  // namespace
}  // namespace tarnwicket::browser
