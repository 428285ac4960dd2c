// Programs the runner starts can be asked to end, even from a process that keeps its stop signals
// blocked for one waiter (as the server and the launcher do).
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <pthread.h>
#include <set>
#include <sstream>
#include <unistd.h>

#include "util/process.h"

namespace tarnwicket::util {
namespace {

// Blocks SIGINT and SIGTERM in this thread for the life of the object.
struct StopSignalsBlocked {
    sigset_t old;
    StopSignalsBlocked() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &set, &old);
    }
    ~StopSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &old, nullptr); }
};

TEST(ProcessRunner, ChildrenStartWithNoSignalBlocked) {
    StopSignalsBlocked blocked;
    auto r = run_process({"grep", "^SigBlk:", "/proc/self/status"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "SigBlk:\t0000000000000000\n");

    auto child = ChildProcess::spawn({"sleep", "30"});
    child.kill_group(SIGTERM);
    EXPECT_EQ(child.wait_for(std::chrono::seconds(5)), 128 + SIGTERM) << "SIGTERM ends a spawned child";
}

// A descriptor the server holds without close-on-exec (as a test harness's lock or a library's file may
// be) never reaches the programs it starts: a long-lived child holding another's pipe or socket keeps
// it open past its owner.
TEST(ProcessRunner, ChildrenInheritNoDescriptorBeyondTheStandardThree) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    ASSERT_EQ(dup2(p[0], 200), 200);
    ASSERT_EQ(dup2(p[1], 201), 201);
    close(p[0]);
    close(p[1]);
    auto listed = [](const std::string& out) {
        std::set<std::string> fds;
        std::istringstream in(out);
        for (std::string fd; in >> fd;) fds.insert(fd);
        return fds;
    };

    auto r = run_process({"sh", "-c", "ls /proc/$$/fd"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto fds = listed(r.out);
    EXPECT_TRUE(fds.count("0") && fds.count("1") && fds.count("2")) << r.out;
    EXPECT_FALSE(fds.count("200") || fds.count("201")) << "run_process child holds: " << r.out;

    auto log = std::filesystem::temp_directory_path() / ("fd-list-" + std::to_string(getpid()) + ".txt");
    auto child = ChildProcess::spawn({"sh", "-c", "ls /proc/$$/fd"}, log.string());
    EXPECT_EQ(child.wait_for(std::chrono::seconds(10)), 0);
    std::ifstream f(log);
    std::string out((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::filesystem::remove(log);
    fds = listed(out);
    EXPECT_TRUE(fds.count("0") && fds.count("1")) << out;
    EXPECT_FALSE(fds.count("200") || fds.count("201")) << "spawned child holds: " << out;
    close(200);
    close(201);
}

}  // namespace
}  // namespace tarnwicket::util
