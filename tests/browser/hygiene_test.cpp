// Process hygiene on real processes: the sweep recognises the system's own browsers by name and command
// line, the shutdown kill takes tracked browsers with their descendants, and init() runs the sweep on
// its own thread and registers the exit hook that quits the pool before killing anything.
#include <algorithm>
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
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/test_env.h"
#include "util/exit_hooks.h"
#include "util/files.h"
#include "util/proc.h"
#include "util/process.h"
#include "util/text.h"

namespace tarnwicket::browser {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tarnwicket::testing::LogCapture;

TEST(OwnBrowserProcess, RecognisedByNameAndTheProfileFolderOnItsCommandLine) {
    using Cmd = std::optional<std::vector<std::string>>;
    const std::vector<fs::path> roots = {"/srv/a/profiles", "/home/u/bili-profile"};
    auto with_dir = [](const std::string& dir) { return Cmd(std::vector<std::string>{"/opt/chrome", "--user-data-dir=" + dir}); };
    const Cmd ours = with_dir("/srv/a/profiles/bilibili");
    struct Case {
        const char* what;
        const char* name;
        Cmd cmd;
        bool own;
    };
    const std::vector<Case> cases = {
        {"a profile below the root", "chrome", ours, true},
        {"a helper's long name", "Google Chrome Helper", ours, true},
        {"the two-argument form", "chromium", Cmd({"chromium", "--user-data-dir", "/srv/a/profiles/douyin"}), true},
        {"a platform profile set apart", "chrome", with_dir("/home/u/bili-profile"), true},
        {"the root with a trailing slash", "chrome", with_dir("/srv/a/profiles/"), true},
        {"another instance's root", "chrome", with_dir("/srv/b/profiles/bilibili"), false},
        {"a sibling sharing the root's prefix", "chrome", with_dir("/srv/a/profiles-old/bilibili"), false},
        {"dot-dots leading out of the root", "chrome", with_dir("/srv/a/profiles/../../b/profiles/x"), false},
        {"the earlier program's profiles", "chromium", with_dir("/home/u/brackfen/profiles/douyin"), false},
        {"a relative folder", "chrome", with_dir("profiles/bilibili"), false},
        {"the old marker words without a folder", "chrome", Cmd({"chrome", "tarnwicket_data", "profiles"}), false},
        {"the folder only as some other argument", "chrome", Cmd({"chrome", "/srv/a/profiles/bilibili"}), false},
        {"Edge is never a candidate", "msedge", ours, false},
        {"Brave is never a candidate", "brave", ours, false},
        {"not a browser", "sleep", ours, false},
        {"command line not readable", "chrome", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(is_own_browser_process(c.name, c.cmd, roots), c.own);
    }
    EXPECT_FALSE(is_own_browser_process("chrome", ours, {}));
}

TEST(OwnBrowserProcess, TheRootsAreTheProfilesRootAndEveryProfileSetApart) {
    util::TempDir tmp(fs::temp_directory_path(), "tw-roots-");
    tarnwicket::testing::EnvGuard env;
    env.set("TARNWICKET_PROFILES_DIR", (tmp.path() / "profiles").string());
    env.set("DOUYIN_PROFILE_DIR", (tmp.path() / "dy").string());
    env.set("WEIBO_PROFILE_DIR", "");  // empty: not set apart
    const auto roots = own_profile_roots();
    const fs::path real = fs::canonical(tmp.path());
    EXPECT_NE(std::find(roots.begin(), roots.end(), real / "profiles"), roots.end());
    EXPECT_NE(std::find(roots.begin(), roots.end(), real / "dy"), roots.end());
    for (const auto& r : roots) EXPECT_TRUE(r.is_absolute()) << r;
}

// The machine's real processes, narrowed to this test's own children so that a sweep run here can never
// touch anybody else's browser.
class ChildrenOnly : public ProcessInspector {
public:
    explicit ChildrenOnly(ProcessInspector& real) : real_(real) {}
    std::vector<pid_t> list_pids() override {
        std::vector<pid_t> out;
        // A process of the machine may end between the listing and the read: it is simply not ours.
        for (pid_t p : real_.list_pids()) {
            auto st = util::read_proc_stat(p);
            if (st && st->ppid == getpid()) out.push_back(p);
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
    // A stand-in browser: a copy of perl named `rel` that sleeps, with `--user-data-dir=<dir>` on its
    // command line as a real browser has it.
    util::ChildProcess start_browser(const std::string& rel, const fs::path& dir) {
        fs::path exe = tmp.path() / rel;
        fs::create_directories(exe.parent_path());
        fs::copy_file("/usr/bin/perl", exe, fs::copy_options::overwrite_existing);
        auto child = util::ChildProcess::spawn({exe.string(), "-e", "sleep 300", "--", "--user-data-dir=" + dir.string()});
        wait_until_started(child.pid(), exe.filename().string());
        return child;
    }
    // Under load a copy of perl can take seconds to exec: every wait here is for the event itself.
    static void wait_until_started(pid_t pid, const std::string& name) {
        const bool started = tarnwicket::testing::eventually([&] {
            auto comm = util::read_file("/proc/" + std::to_string(pid) + "/comm");
            return comm && util::trim(*comm) == name.substr(0, 15);
        });
        if (!started) FAIL() << "process " << pid << " did not start as " << name;
    }
    static bool killed_by_sigkill(util::ChildProcess& c) { return c.wait_for(tarnwicket::testing::EVENT_LIMIT) == 128 + 9; }
};

TEST_F(HygieneTest, StartupSweepKillsOnlyThisInstancesOwnBrowsers) {
    tarnwicket::testing::EnvGuard env;
    env.set("TARNWICKET_PROFILES_DIR", (tmp.path() / "mine" / "profiles").string());
    env.set("BILIBILI_PROFILE_DIR", (tmp.path() / "elsewhere" / "bili").string());
    auto ours = start_browser("a/chrome", tmp.path() / "mine" / "profiles" / "douyin");
    auto ours_set_apart = start_browser("b/chromium", tmp.path() / "elsewhere" / "bili");
    auto other_instance = start_browser("c/chrome", tmp.path() / "theirs" / "profiles" / "douyin");
    auto earlier_program = start_browser("d/chromium", tmp.path() / "brackfen" / "douyin");
    auto not_a_browser = start_browser("e/sleeper", tmp.path() / "mine" / "profiles" / "x");
    auto edge = start_browser("f/msedge", tmp.path() / "mine" / "profiles" / "y");

    LogCapture logs;
    EXPECT_EQ(startup_cleanup(), 2);
    EXPECT_TRUE(killed_by_sigkill(ours));
    EXPECT_TRUE(killed_by_sigkill(ours_set_apart));
    EXPECT_TRUE(other_instance.running());
    EXPECT_TRUE(earlier_program.running());
    EXPECT_TRUE(not_a_browser.running());
    EXPECT_TRUE(edge.running());
    EXPECT_EQ(inspector.killed, (std::set<pid_t>{ours.pid(), ours_set_apart.pid()}));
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
    tarnwicket::testing::eventually([&] {
        helpers = system_process_inspector()->descendants(browser.pid());
        return helpers.size() >= 2;
    });
    ASSERT_EQ(helpers.size(), 2u);
    auto bystander = start("opt/other/chrome");

    track_chrome_spawn(browser.pid());
    LogCapture logs;
    EXPECT_EQ(shutdown_cleanup(), 3);
    EXPECT_TRUE(killed_by_sigkill(browser));
    // Killed helpers are orphans until the machine's reaper collects them.
    for (pid_t h : helpers) EXPECT_TRUE(tarnwicket::testing::eventually([&] { return !system_process_inspector()->exists(h); })) << h;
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
    tarnwicket::testing::eventually([&] {
        std::lock_guard lock(inspector->mu);
        return !inspector->sweep_threads.empty();
    });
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
