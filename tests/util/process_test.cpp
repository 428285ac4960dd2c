// Programs the runner starts can be asked to end, even from a process that keeps its stop signals
// blocked for one waiter (as the server and the launcher do).
#include <gtest/gtest.h>

#include <csignal>
#include <pthread.h>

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

}  // namespace
}  // namespace tarnwicket::util
