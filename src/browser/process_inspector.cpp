/*
 * Answers questions about running processes from /proc on Linux, and about the machine's
 * processors and memory. The inspector in use sits in one atomic pointer that starts as the
 * system's own and can be swapped by a test; elsewhere than on Linux it starts null, so callers
 * must check it. The Linux inspector keeps nothing between calls: a process may vanish from one
 * call to the next, and a failed read is an ordinary answer.
 */
#include "browser/process_inspector.h"

#include <atomic>
#include <csignal>
#include <deque>
#include <filesystem>
#include <map>
#include <thread>
#include <unistd.h>

#include "util/files.h"
#include "util/proc.h"
#include "util/text.h"

namespace tarnwicket::browser {

namespace {

#if defined(__linux__)
namespace fs = std::filesystem;

std::optional<std::string> proc_file(pid_t pid, const char* what) {
    return util::read_file(fs::path("/proc") / std::to_string(pid) / what);
}


class LinuxProcessInspector : public ProcessInspector {
public:
    std::vector<pid_t> list_pids() override { return util::list_pids(); }

    std::optional<std::string> name(pid_t pid) override {
        auto comm = proc_file(pid, "comm");
        if (!comm) return std::nullopt;
        std::string n = util::trim(*comm);
        // The kernel keeps 15 characters of the name; the program's own path tells the rest.
        if (n.size() >= 15) {
            if (auto cmd = command_line(pid); cmd && !cmd->empty()) {
                std::string base = fs::path((*cmd)[0]).filename().string();
                // For a program at /usr/lib/chromium-browser the kernel gives "chromium-browse";
                // the file name starts with that, so the full name is used. When the first
                // argument does not match, the short name stays.
                if (base.rfind(n, 0) == 0) n = base;
            }
        }
        return n;
    }

    std::optional<std::vector<std::string>> command_line(pid_t pid) override {
        auto raw = proc_file(pid, "cmdline");
        if (!raw || raw->empty()) return std::nullopt;
        std::vector<std::string> args;
        // Each argument ends in a zero byte, so two in a row mean an empty argument, which is
        // kept.
        std::string cur;
        for (char c : *raw) {
            if (c == '\0') {
                args.push_back(cur);
                cur.clear();
            } else {
                cur += c;
            }
        }
        // A process can rewrite this area and leave out the final zero byte; the rest still counts
        // as an argument.
        if (!cur.empty()) args.push_back(cur);
        return args;
    }

    bool exists(pid_t pid) override {
        auto st = util::read_proc_stat(pid);
        return st && st->alive();
    }

    // One pass maps parents to children, then a breadth-first walk collects them without the root:
    // if 10 has children 11 and 12, and 11 has 13, the result is 11, 12, 13. Ask before killing
    // the root, since orphans are given another parent.
    std::vector<pid_t> descendants(pid_t root) override {
        std::multimap<pid_t, pid_t> children;
        for (pid_t p : list_pids()) {
            if (auto st = util::read_proc_stat(p)) children.emplace(st->ppid, p);
        }
        std::vector<pid_t> out;
        std::deque<pid_t> todo{root};
        while (!todo.empty()) {
            pid_t cur = todo.front();
            todo.pop_front();
            auto [b, e] = children.equal_range(cur);
            for (auto it = b; it != e; ++it) {
                out.push_back(it->second);
                todo.push_back(it->second);
            }
        }
        return out;
    }

    // Ids of zero and below are refused because POSIX kill takes them as process groups, or as
    // every process it may signal.
    bool kill(pid_t pid) override { return pid > 0 && ::kill(pid, SIGKILL) == 0; }
};
#endif

std::atomic<ProcessInspector*>& current() {
    static std::atomic<ProcessInspector*> cur{system_process_inspector()};
    return cur;
}

}  // namespace

ProcessInspector* system_process_inspector() {
#if defined(__linux__)
    // Never destroyed: the exit hook and the sweep thread may use it while the program ends.
    static ProcessInspector* linux_inspector = new LinuxProcessInspector;
    return linux_inspector;
#else
    return nullptr;
#endif
}

ProcessInspector* process_inspector() { return current().load(); }

ProcessInspector* set_process_inspector_for_tests(ProcessInspector* inspector) { return current().exchange(inspector); }

unsigned machine_logical_cpus() { return std::thread::hardware_concurrency(); }

std::optional<uint64_t> machine_total_memory() {
    long pages = ::sysconf(_SC_PHYS_PAGES);
    long page_size = ::sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || page_size <= 0) return std::nullopt;
    // Widened before multiplying, so the product fits where long has 32 bits: 4194304 pages of
    // 4096 bytes give 17179869184.
    return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size);
}

}  // namespace tarnwicket::browser
