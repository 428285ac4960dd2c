/*
 * Starts programs with fork and execve in a process group of their own, either run to the end with
 * captured output (run_process) or left running behind a handle (ChildProcess). The path,
 * arguments and environment are prepared before the fork, because the child must not allocate.
 * run_process serves the pipes with poll until both outputs close or the deadline passes, then
 * reaps the child. ChildProcess stores the exit status once running() has reaped its child; from
 * then on it sends no signal, since the system may have given the pid to another process.
 */
#include "util/process.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace tarnwicket::util {
namespace {

// Inherited entries named in extra are dropped before the new ones are added, so no name appears
// twice through the merge: A=1 inherited and A=2 in extra leave only A=2.
std::vector<std::string> merged_env(const std::map<std::string, std::string>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string kv = *e;
        auto eq = kv.find('=');
        if (eq != std::string::npos && extra.count(kv.substr(0, eq))) continue;
        env.push_back(std::move(kv));
    }
    for (const auto& [k, v] : extra) env.push_back(k + "=" + v);
    return env;
}

// The pointers refer to the strings in v, so v must stay alive and unchanged until execve, which
// also needs the closing null.
std::vector<char*> c_vector(std::vector<std::string>& v) {
    std::vector<char*> out;
    out.reserve(v.size() + 1);
    for (auto& s : v) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

int decode_status(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // A child ended by SIGKILL (9) gives 137, the convention shells use.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// Resolves the executable before forking so the child only calls async-signal-safe functions.
std::string resolve(const std::string& prog) {
    // A path is passed on unchecked. If it cannot be run, execve fails in the child: run_process
    // then reports exit code 127, while spawn throws.
    if (prog.find('/') != std::string::npos) return prog;
    return which(prog);
}

// In the forked child, before exec: the parent blocks SIGINT and SIGTERM in its threads so that one
// waiter receives them, and a blocked mask survives exec; a child started with them blocked could not
// be asked to end (SIGTERM would do nothing until SIGKILL). Only async-signal-safe calls.
void reset_signals_for_exec() {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

// The highest descriptor number a child could have inherited, read before forking (sysconf is not
// async-signal-safe).
int descriptor_limit() {
    long max = sysconf(_SC_OPEN_MAX);
    // sysconf gives -1 for no limit or an error. That and very large limits become 65536, which
    // bounds the fcntl loop each child may have to run before its exec.
    return (max < 0 || max > 65536) ? 65536 : static_cast<int>(max);
}

// In the forked child: every descriptor above the standard three closes on exec, so a started program
// never holds the server's sockets, database files, another child's pipes or whatever the server itself
// inherited (a long-lived child holding another run's pipe would keep that run waiting for its end).
// Only async-signal-safe calls.
void close_inherited_on_exec(int limit) {
#ifdef SYS_close_range
    // One call marks everything from 3 upward; where the kernel refuses it, the loop below does
    // the work.
    if (syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */) == 0) return;
#endif
    for (int fd = 3; fd < limit; ++fd) fcntl(fd, F_SETFD, FD_CLOEXEC);
}

void set_cloexec_nonblock(int fd) {
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    // Reads the flags first so that the others are kept. Non-blocking ends stop one stream from
    // holding up the rest, or the deadline check, in the poll loop.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

}  // namespace

std::string which(const std::string& name) {
    if (name.empty()) return {};
    if (name.find('/') != std::string::npos) return access(name.c_str(), X_OK) == 0 ? name : std::string{};
    const char* path = std::getenv("PATH");
    std::string p = path ? path : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    // The comparison includes p.size() so that an empty last entry counts. For "/bin:" (size 5)
    // the second round has start 5 and an empty dir, read as "."; start then becomes 6 and the
    // loop ends.
    while (start <= p.size()) {
        size_t end = p.find(':', start);
        if (end == std::string::npos) end = p.size();
        std::string dir = p.substr(start, end - start);
        if (dir.empty()) dir = ".";
        std::string cand = dir + "/" + name;
        struct stat st {};
        // Directories can pass the X_OK test too, hence the check for a regular file.
        if (::stat(cand.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(cand.c_str(), X_OK) == 0) return cand;
        start = end + 1;
    }
    return {};
}

ProcessResult run_process(const std::vector<std::string>& argv, const RunOptions& opts) {
    ProcessResult res;
    if (argv.empty()) return res;
    std::string exe = resolve(argv[0]);
    if (exe.empty()) {
        res.err = "executable not found: " + argv[0];
        res.exit_code = 127;
        return res;
    }
    int in_pipe[2], out_pipe[2], err_pipe[2];
    // Closed on exec from the start: a program another thread starts meanwhile must not inherit them.
    if (pipe2(in_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    const int limit = descriptor_limit();
    std::vector<std::string> args = argv;
    std::vector<std::string> env = merged_env(opts.extra_env);
    auto cargs = c_vector(args);
    auto cenv = c_vector(env);
    std::string cwd = opts.cwd.value_or("");

    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error(std::string("fork failed: ") + std::strerror(errno));
    if (pid == 0) {
        setpgid(0, 0);
        reset_signals_for_exec();
        // Descriptors made by dup2 do not carry close-on-exec, so 0, 1 and 2 survive the exec
        // while the pipe ends do not.
        dup2(in_pipe[0], 0);
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        close(in_pipe[0]); close(in_pipe[1]);
        close(out_pipe[0]); close(out_pipe[1]);
        close(err_pipe[0]); close(err_pipe[1]);
        close_inherited_on_exec(limit);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
        execve(exe.c_str(), cargs.data(), cenv.data());
        _exit(127);
    }
    // Set in both parent and child: whichever runs first, the group exists before the child's exec
    // and before the parent signals -pid.
    setpgid(pid, pid);
    res.started = true;
    // The parent must give up the child's ends. While it held a write end of an output pipe, read
    // would never see end of file and the loop would run to the deadline.
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    set_cloexec_nonblock(out_pipe[0]);
    set_cloexec_nonblock(err_pipe[0]);
    set_cloexec_nonblock(in_pipe[1]);

    size_t in_off = 0;
    // With nothing to send, closing at once gives a child that reads its input an immediate end of
    // file.
    if (opts.input.empty()) { close(in_pipe[1]); in_pipe[1] = -1; }
    // A single deadline covers both the output loop and the wait for the exit.
    auto deadline = std::chrono::steady_clock::now() + opts.timeout;
    bool out_open = true, err_open = true;
    char buf[16384];
    while (out_open || err_open) {
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) { res.timed_out = true; break; }
        int ms = (int)std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
        pollfd fds[3];
        int n = 0;
        int oi = -1, ei = -1, ii = -1;
        if (out_open) { fds[n] = {out_pipe[0], POLLIN, 0}; oi = n++; }
        if (err_open) { fds[n] = {err_pipe[0], POLLIN, 0}; ei = n++; }
        if (in_pipe[1] >= 0) { fds[n] = {in_pipe[1], POLLOUT, 0}; ii = n++; }
        // Waits for what is left, up to one second a round: 300 ms when 300 remain, 1000 when 5000
        // do.
        int pr = poll(fds, n, std::min(ms, 1000));
        // After EINTR no revents are set, so the steps below do nothing and the next round checks
        // the deadline again.
        if (pr < 0 && errno != EINTR) break;
        auto drain = [&](int idx, int fd, bool& open, std::string& sink) {
            // A closed pipe may show POLLHUP without POLLIN; the read is what finds the end of
            // file and clears open.
            if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
            ssize_t r = read(fd, buf, sizeof buf);
            if (r > 0) {
                // Output past max_output is still read but thrown away, since a full pipe would
                // block the child. With room for 10 bytes and 100 read, 10 are kept.
                if (sink.size() < opts.max_output) sink.append(buf, std::min<size_t>(r, opts.max_output - sink.size()));
            } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
                open = false;
            }
        };
        drain(oi, out_pipe[0], out_open, res.out);
        drain(ei, err_pipe[0], err_open, res.err);
        if (ii >= 0 && (fds[ii].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t w = write(in_pipe[1], opts.input.data() + in_off, opts.input.size() - in_off);
            if (w > 0) in_off += w;
            if (w < 0 && errno != EAGAIN) in_off = opts.input.size();
            // A write may take only part of the input, so in_off carries over to the next round.
            // Closing after the last byte tells the child that its input has ended.
            if (in_off >= opts.input.size()) { close(in_pipe[1]); in_pipe[1] = -1; }
        }
    }
    if (in_pipe[1] >= 0) close(in_pipe[1]);
    close(out_pipe[0]);
    close(err_pipe[0]);
    int status = 0;
    // The negative pid signals the whole group, so helpers the child started there end too. Output
    // gathered so far stays in res.
    if (res.timed_out) {
        ::kill(-pid, SIGKILL);
        waitpid(pid, &status, 0);
        res.exit_code = decode_status(status);
        return res;
    }
    // Outputs closed: the child has ended or closed them itself; wait within what is left of the limit.
    while (true) {
        pid_t w = waitpid(pid, &status, WNOHANG);
        if (w == pid) break;
        if (w < 0 && errno != EINTR) break;
        if (std::chrono::steady_clock::now() >= deadline) {
            res.timed_out = true;
            ::kill(-pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    res.exit_code = decode_status(status);
    return res;
}

// The source's pid becomes -1, which turns its destructor and kill_group into no-ops, so one
// object owns the child.
ChildProcess::ChildProcess(ChildProcess&& o) noexcept : pid_(o.pid_), status_(o.status_) { o.pid_ = -1; }

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
    if (this != &o) {
        // The child held until now is ended first, as its pid is about to be overwritten.
        if (pid_ > 0 && running()) { kill_group(); wait_for(std::chrono::seconds(5)); }
        pid_ = o.pid_;
        status_ = o.status_;
        o.pid_ = -1;
    }
    return *this;
}

// running() reaps a child that has already ended, so only a live one is killed. wait_for then
// reaps it, giving up after five seconds so that destruction cannot hang.
ChildProcess::~ChildProcess() {
    if (pid_ > 0 && running()) {
        kill_group();
        wait_for(std::chrono::seconds(5));
    }
}

ChildProcess ChildProcess::spawn(const std::vector<std::string>& argv, const std::string& log_path,
                                 const std::map<std::string, std::string>& extra_env) {
    if (argv.empty()) throw std::runtime_error("empty command");
    std::string exe = resolve(argv[0]);
    if (exe.empty()) throw std::runtime_error("executable not found: " + argv[0]);
    std::vector<std::string> args = argv;
    std::vector<std::string> env = merged_env(extra_env);
    auto cargs = c_vector(args);
    auto cenv = c_vector(env);
    // Appending keeps what earlier runs logged; 0600 applies only when the file is created.
    int logfd = open(log_path.empty() ? "/dev/null" : log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    int nullfd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    // A pipe closed on exec tells the parent whether execve itself failed.
    int errp[2];
    if (pipe2(errp, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    const int limit = descriptor_limit();
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error(std::string("fork failed: ") + std::strerror(errno));
    if (pid == 0) {
        setpgid(0, 0);
        reset_signals_for_exec();
        if (nullfd >= 0) dup2(nullfd, 0);
        if (logfd >= 0) { dup2(logfd, 1); dup2(logfd, 2); }
        close_inherited_on_exec(limit);
        execve(exe.c_str(), cargs.data(), cenv.data());
        int e = errno;
        ssize_t ignored = write(errp[1], &e, sizeof e);
        (void)ignored;
        _exit(127);
    }
    setpgid(pid, pid);
    // Must come before the read, which would otherwise wait forever for an end of file that the
    // parent's own copy holds back.
    close(errp[1]);
    if (logfd >= 0) close(logfd);
    if (nullfd >= 0) close(nullfd);
    int child_errno = 0;
    ssize_t r;
    // Blocks until the exec is decided: success closes the child's end and gives 0, failure
    // delivers its errno.
    do { r = read(errp[0], &child_errno, sizeof child_errno); } while (r < 0 && errno == EINTR);
    close(errp[0]);
    if (r > 0) {
        int st;
        // The child exits right after writing, so this wait is short and leaves no zombie behind
        // the exception.
        waitpid(pid, &st, 0);
        throw std::runtime_error("cannot start " + exe + ": " + std::strerror(child_errno));
    }
    ChildProcess c;
    c.pid_ = pid;
    return c;
}

bool ChildProcess::running() {
    if (pid_ <= 0 || status_) return false;
    int st = 0;
    pid_t w = waitpid(pid_, &st, WNOHANG);
    if (w == pid_) { status_ = decode_status(st); return false; }
    // The child can no longer be waited for; storing -1 makes later calls answer without asking
    // again.
    if (w < 0) { status_ = -1; return false; }
    return true;
}

// running() is asked before the clock, so even a limit of zero reports a child that has ended.
// With no child held, it returns at once.
std::optional<int> ChildProcess::wait_for(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (running()) {
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status_;
}

void ChildProcess::kill_group(int sig) {
    if (pid_ <= 0 || status_) return;
    // Falls back to the child alone when the group cannot be signalled.
    if (::kill(-pid_, sig) != 0) ::kill(pid_, sig);
}

}  // namespace tarnwicket::util
