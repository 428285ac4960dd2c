// What every executable does before it touches any data: it answers --help and --version, refuses an
// argument it does not take, and stops with status 2 and one line naming the culprit when a number or a
// folder of its configuration is unusable.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "support/test_env.h"
#include "util/files.h"
#include "util/process.h"

namespace tarnwicket {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Each name serves twice: as the file looked up under bin_dir() and as the first word expected
// from --version, so an entry must match both.
const char* const EXECUTABLES[] = {"tarnwicket",
                                   "tarnwicket-server",
                                   "tarnwicket-login",
                                   "tarnwicket-login-bilibili",
                                   "tarnwicket-login-cctv",
                                   "tarnwicket-login-douyin",
                                   "tarnwicket-login-kuaishou",
                                   "tarnwicket-login-tiktok",
                                   "tarnwicket-login-weibo",
                                   "tarnwicket-login-xiaohongshu",
                                   "tarnwicket-login-youtube",
                                   "tarnwicket-login-zhihu"};

// Roots that do not exist yet, so a run that touched data leaves them behind, and a port that would
// show a server that started anyway.
struct Untouched {
    // The directory exists and is empty from the start, and env() only names four children of it,
    // so an entry found there later was made by a run.
    util::TempDir dir{"/tmp", "tw-args-"};
    // Picked once per instance, so the runs that share an Untouched also share the port that is
    // asked at the end.
    int port = testing::free_port();
    std::map<std::string, std::string> env() const {
        return {{"TARNWICKET_DATA_DIR", (dir.path() / "data").string()},
                {"TARNWICKET_CONFIG_DIR", (dir.path() / "config").string()},
                {"TARNWICKET_CACHE_DIR", (dir.path() / "cache").string()},
                {"TARNWICKET_LOG_DIR", (dir.path() / "logs").string()},
                {"PORT", std::to_string(port)},
                {"HOST", "127.0.0.1"},
                {"DISPLAY", ""},
                {"WAYLAND_DISPLAY", ""},
                {"BROWSER", "true"}};
    }
    // Looks at direct entries only, which is enough because the four roots sit directly below dir.
    bool touched() const { return !fs::is_empty(dir.path()); }
};

// Runs one executable to its end and returns its exit code and both output streams. The variables
// in env are handed over as additions through extra_env.
util::ProcessResult run(const std::string& exe, const std::vector<std::string>& args,
                        const std::map<std::string, std::string>& env) {
    std::vector<std::string> argv{(testing::bin_dir() / exe).string()};
    argv.insert(argv.end(), args.begin(), args.end());
    util::RunOptions o;
    // A program that starts serving instead of exiting would block the test forever; the limit
    // turns that into timed_out, which the callers check first.
    o.timeout = std::chrono::seconds(20);
    o.extra_env = env;
    return util::run_process(argv, o);
}

TEST(CommandLine, EveryExecutableAnswersHelpAndVersionAndRefusesUnknownArguments) {
    for (const char* exe : EXECUTABLES) {
        SCOPED_TRACE(exe);
        // One instance covers the three runs below, so the closing checks on folders and port
        // speak for all of them together; a failure there does not tell which argument caused it.
        Untouched u;
        auto help = run(exe, {"--help"}, u.env());
        EXPECT_FALSE(help.timed_out) << "it started instead of answering";
        EXPECT_EQ(help.exit_code, 0) << help.err;
        EXPECT_THAT(help.out, HasSubstr("--help"));
        EXPECT_THAT(help.out, HasSubstr("--version"));

        auto version = run(exe, {"--version"}, u.env());
        EXPECT_FALSE(version.timed_out);
        EXPECT_EQ(version.exit_code, 0) << version.err;
        // Compared whole, not searched: a log line before the version or a missing final newline
        // fails.
        EXPECT_EQ(version.out, std::string(exe) + " " + TARNWICKET_VERSION + "\n");

        auto unknown = run(exe, {"--frobnicate"}, u.env());
        EXPECT_FALSE(unknown.timed_out);
        EXPECT_EQ(unknown.exit_code, 2);
        // The two streams are joined because the test accepts the refusal on either of them.
        EXPECT_THAT(unknown.out + unknown.err, HasSubstr("--frobnicate"));
        EXPECT_THAT(unknown.out + unknown.err, HasSubstr("--help"));  // the usage comes with the refusal

        EXPECT_FALSE(u.touched()) << "a directory root was created";
        // Asked after the runs have ended, so it also notices a server left behind in the
        // background by a process that itself exited properly.
        EXPECT_NE(testing::http_get(u.port, "/api/health").status, 200);
    }
}

TEST(StartUp, AnUnusableNumberOrFolderStopsBothEntriesWithOneLineAndStatusTwo) {
    util::TempDir dir("/tmp", "tw-startup-");
    // A regular file used as a parent folder: creating a directory below it fails for every user,
    // root included, so the two folder cases do not depend on permissions.
    const fs::path not_a_dir = dir.path() / "plain-file";
    std::ofstream(not_a_dir) << "x";
    struct Case {
        const char* name;
        std::map<std::string, std::string> env;
        std::string named;  // what the message must name
    };
    // Each case spoils one setting. The number cases expect the variable's name in the message,
    // the folder cases the full path. "2m" starts with a valid digit, so a parser that stops at
    // the first bad character would take it for 2 and miss the error.
    const Case cases[] = {
        {"zero worker tick", {{"WORKER_TICK_INTERVAL_SECONDS", "0"}}, "WORKER_TICK_INTERVAL_SECONDS"},
        {"malformed push interval", {{"CLOUD_PUSH_INTERVAL_SECONDS", "2m"}}, "CLOUD_PUSH_INTERVAL_SECONDS"},
        {"negative deep verify", {{"DEEP_VERIFY_INTERVAL_SECONDS", "-5"}}, "DEEP_VERIFY_INTERVAL_SECONDS"},
        {"zero fetch interval", {{"FETCH_INTERVAL_SECONDS", "0"}}, "FETCH_INTERVAL_SECONDS"},
        {"data folder under a file", {{"TARNWICKET_DATA_DIR", (not_a_dir / "data").string()}}, (not_a_dir / "data").string()},
        {"config folder under a file", {{"TARNWICKET_CONFIG_DIR", (not_a_dir / "config").string()}},
         (not_a_dir / "config").string()},
    };
    for (const char* exe : {"tarnwicket-server", "tarnwicket"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(exe) + ": " + c.name);
            testing::ScratchRoots roots;
            auto env = roots.env();
            env.erase("DATABASE_URL");  // the default database follows the data folder
            env["PORT"] = std::to_string(testing::free_port());
            env["HOST"] = "127.0.0.1";
            env["DISPLAY"] = "";
            env["WAYLAND_DISPLAY"] = "";
            env["BROWSER"] = "true";
            // Applied last so that the case wins over the usable value already in the map, such as
            // the scratch data folder.
            for (const auto& [k, v] : c.env) env[k] = v;
            auto r = run(exe, {}, env);
            // Fatal on purpose: it ends the whole test at the first hang, where 6 cases for 2
            // executables could otherwise wait 12 times 20 seconds.
            ASSERT_FALSE(r.timed_out) << "it kept running: " << r.err;
            EXPECT_EQ(r.exit_code, 2) << r.err;
            // Finds the last line that has text: "log\nbad X\n" loses its final newline, then
            // everything up to the remaining one, leaving "bad X". Without a newline the whole
            // text is kept, and empty output stays empty and fails the match below.
            std::string last_line = r.err;
            while (!last_line.empty() && last_line.back() == '\n') last_line.pop_back();
            last_line = last_line.substr(last_line.rfind('\n') == std::string::npos ? 0 : last_line.rfind('\n') + 1);
            EXPECT_THAT(last_line, HasSubstr(c.named)) << r.err;
            EXPECT_THAT(r.err, Not(HasSubstr("server crashed")));
            // The C++ runtime prints this when an exception escapes, so the refusal has to come
            // from handled code.
            EXPECT_THAT(r.err, Not(HasSubstr("terminate called")));
        }
    }
}

}  // namespace
}  // namespace tarnwicket
