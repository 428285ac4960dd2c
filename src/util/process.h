#pragma once
// The one way the client runs outside programs: an argument vector (never a shell), captured output,
// a time limit, and the whole process group killed when the limit passes.
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace tarnwicket::util {

struct ProcessResult {
    int exit_code = -1;      // exit status, or 128 + signal when killed by a signal
    bool timed_out = false;  // the limit passed and the group was killed
    bool started = false;    // false when the executable could not be run at all
    std::string out;
    std::string err;
};

struct RunOptions {
    std::chrono::milliseconds timeout{std::chrono::seconds(60)};
    std::optional<std::string> cwd;
    std::map<std::string, std::string> extra_env;  // added to (or replacing in) the inherited environment
    std::string input;                              // written to the child's standard input
    size_t max_output = 64 * 1024 * 1024;           // bytes kept per stream
};

// Runs argv[0] (looked up on PATH when it has no slash) and waits for it.
ProcessResult run_process(const std::vector<std::string>& argv, const RunOptions& opts = {});

// A child left running in its own process group (browsers, the opener of the UI).
class ChildProcess {
public:
    ChildProcess() = default;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ChildProcess(ChildProcess&& o) noexcept;
    ChildProcess& operator=(ChildProcess&& o) noexcept;
    ~ChildProcess();  // kills the group if still running and reaps it

    // Starts the program with standard input from /dev/null and both outputs to `log_path`
    // (or /dev/null when empty). Throws std::runtime_error when it cannot be started.
    static ChildProcess spawn(const std::vector<std::string>& argv, const std::string& log_path = {},
                              const std::map<std::string, std::string>& extra_env = {});

    pid_t pid() const { return pid_; }
    bool running();                                          // reaps when it has ended
    std::optional<int> wait_for(std::chrono::milliseconds);  // exit code if it ended in time
    void kill_group(int sig = 9);
    // Leaves the process alone at destruction (for a program that must outlive us, like the opener).
    void detach() { pid_ = -1; }

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// Finds an executable on PATH; empty when absent.
std::string which(const std::string& name);

}  // namespace tarnwicket::util
