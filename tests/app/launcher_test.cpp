/*
 * Runs the real launcher program, and in one case calls the browser opener directly, and judges
 * both by what they leave behind. The fixture gives each test its own port, folders and
 * environment, with a shell script in place of the default browser. The script appends each
 * address to a file, so the tests count openings by counting lines. Effects that come from another
 * process or arrive late are polled for up to a time limit, while log files are read after the
 * process has exited.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <thread>

#include "app/launcher.h"
#include "support/fake_inhibit.h"
#include "support/log_capture.h"
#include "support/test_env.h"
#include "util/files.h"
#include "util/process.h"

namespace tarnwicket {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The launcher with its own roots, no display (so no tray) and a fake default browser that writes
// each address it is asked to open into a file.
class Launcher : public ::testing::Test {
protected:
    void SetUp() override {
        port = testing::free_port();
        opened = dir.path() / "opened.txt";
        // The stream is a temporary, so the script is closed at the end of the next statement and
        // can be run afterwards. It appends with >>, which keeps earlier openings and gives one
        // line for each.
        fs::path opener = dir.path() / "fake-browser";
        std::ofstream(opener) << "#!/bin/sh\necho \"$1\" >> '" << opened.string() << "'\n";
        fs::permissions(opener, fs::perms::owner_all);
        env = {{"PORT", std::to_string(port)},
               {"HOST", "127.0.0.1"},
               {"TARNWICKET_DATA_DIR", (dir.path() / "data").string()},
               {"TARNWICKET_CONFIG_DIR", (dir.path() / "config").string()},
               {"TARNWICKET_CACHE_DIR", (dir.path() / "cache").string()},
               {"DISPLAY", ""},
               {"WAYLAND_DISPLAY", ""},
               {"XDG_CURRENT_DESKTOP", ""},
               {"BROWSER", opener.string()},
               // Keep-awake is on by default at start; a stand-in takes the block instead of this machine's own.
               {"PATH", testing::install_fake_systemd_inhibit(dir.path() / "bin")}};
    }
    // A missing file counts as no openings. "a\nb\n" gives "a" and "b": after "b" start is 4, the
    // size, so the last newline adds no empty entry.
    std::vector<std::string> opened_lines() {
        auto s = util::read_file(opened).value_or("");
        std::vector<std::string> lines;
        size_t start = 0;
        while (start < s.size()) {
            size_t e = s.find('\n', start);
            lines.push_back(s.substr(start, e - start));
            // Without a final newline e is npos, and e + 1 would wrap to 0 and read the text again
            // without end.
            if (e == std::string::npos) break;
            start = e + 1;
        }
        return lines;
    }
    // Polls every 20 ms. The check after the loop catches a condition that came true during the
    // last sleep, and means cond runs at least once even with a limit of zero.
    bool wait_for(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (cond()) return true;
            std::this_thread::sleep_for(20ms);
        }
        return cond();
    }
    std::string launcher_log() {
        return util::read_file(dir.path() / "data" / "logs" / "tarnwicket-launcher.log").value_or("");
    }
    util::TempDir dir{"/tmp", "tw-launch-"};
    int port = 0;
    fs::path opened;
    std::map<std::string, std::string> env;
};

TEST_F(Launcher, RunsServesOpensTheUiAndStopsOnSigterm) {
    auto exe = (testing::bin_dir() / "tarnwicket").string();
    auto first = util::ChildProcess::spawn({exe}, (dir.path() / "first.out").string(), env);
    ASSERT_TRUE(wait_for([&] { return testing::http_get(port, "/api/health").status == 200; }, 20s));
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
    // The health answer alone does not prove that the browser script has run yet, so the file is
    // polled separately.
    ASSERT_TRUE(wait_for([&] { return opened_lines().size() == 1; }, 10s));
    EXPECT_EQ(opened_lines()[0], url);

    // A second start hands over to the running instance: it opens the UI and leaves at once.
    util::RunOptions o;
    o.timeout = 10s;
    // The same environment means the same port and folders, which is what makes this start meet
    // the running instance. If it stayed up, the 10 s limit would show as timed_out.
    o.extra_env = env;
    auto second = util::run_process({exe}, o);
    EXPECT_FALSE(second.timed_out);
    EXPECT_EQ(second.exit_code, 0);
    EXPECT_NE(second.err.find("already in use"), std::string::npos) << second.err;
    EXPECT_EQ(second.err.find("backend ready"), std::string::npos) << "the second instance started a server";
    // The script may write its line after the second process has ended.
    ASSERT_TRUE(wait_for([&] { return opened_lines().size() == 2; }, 10s));
    EXPECT_EQ(opened_lines()[1], url);

    ::kill(first.pid(), SIGTERM);
    // An empty result means the time ran out. Exit code 0 shows that the signal was handled, since
    // SIGTERM's default action would end the process by signal.
    auto code = first.wait_for(20s);
    ASSERT_TRUE(code.has_value()) << "launcher did not stop on SIGTERM";
    EXPECT_EQ(*code, 0);
    std::string log = launcher_log();
    for (const char* line : {"tarnwicket.launcher INFO === tarnwicket launcher starting ===",
                             "tarnwicket.launcher INFO backend ready on 127.0.0.1:",
                             "tarnwicket.launcher INFO signal 15 received", "tarnwicket INFO backend stop requested",
                             "tarnwicket INFO shutdown hook finished"})
        EXPECT_NE(log.find(line), std::string::npos) << "missing: " << line << "\n" << log;
    EXPECT_NE(util::read_file(dir.path() / "first.out").value_or("").find("INFO === tarnwicket launcher starting ==="),
              std::string::npos)
        << "standard error uses the short form";
    // The server's log goes under the configuration folder, while the launcher's own log is under
    // the data folder.
    EXPECT_TRUE(fs::exists(dir.path() / "config" / "logs" / "tarnwicket.log"));
}

// Opening the UI is logged once, with its outcome: a failed opener gives the warning only.
TEST(OpenInBrowser, TheOutcomeIsLoggedOnceWhenItIsKnown) {
    // The expected text must be logged exactly once and the absent one not at all, so a success
    // line followed by a warning would fail.
    struct Case {
        const char* what;
        int exit_code;
        const char* expected;
        const char* absent;
    };
    const Case cases[] = {
        {"opened", 0, "INFO opened browser: http://127.0.0.1:1/x", "could not open the browser"},
        {"failed", 3, "WARNING could not open the browser: xdg-open exited with 3", "opened browser"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        util::TempDir bin("/tmp", "tw-open-");
        std::ofstream(bin.path() / "xdg-open") << "#!/bin/sh\nexit " << c.exit_code << "\n";
        fs::permissions(bin.path() / "xdg-open", fs::perms::owner_all);
        testing::EnvGuard env;
        // The fake xdg-open comes first and hides an installed one; the system folders stay for
        // other commands.
        env.set("PATH", bin.path().string() + ":/usr/bin:/bin");
        testing::LogCapture logs;
        app::open_in_browser("http://127.0.0.1:1/x");
        // The outcome may be logged after the call returns. If it does not come within 10 s, the
        // count below is 0 and fails.
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (!logs.contains(c.expected) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
        EXPECT_EQ(logs.count(c.expected), 1u);
        EXPECT_EQ(logs.count(c.absent), 0u);
    }
}

}  // namespace
}  // namespace tarnwicket
