#pragma once
// What the process hygiene needs to know about the machine's processes. Linux reads /proc; other
// systems get their own implementation behind the same interface (until then they have none, and the
// sweeps are skipped).
#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace tarnwicket::browser {

class ProcessInspector {
public:
    virtual ~ProcessInspector() = default;
    // Every process id visible now.
    virtual std::vector<pid_t> list_pids() = 0;
    // The process's name; nothing when it vanished or cannot be read.
    virtual std::optional<std::string> name(pid_t pid) = 0;
    // Its arguments; nothing when it vanished, cannot be read, or has none (a kernel thread, a zombie).
    virtual std::optional<std::vector<std::string>> command_line(pid_t pid) = 0;
    // A live (not zombie) process with this id exists.
    virtual bool exists(pid_t pid) = 0;
    // Children, grandchildren and so on, found from the parent links at the time of the call.
    virtual std::vector<pid_t> descendants(pid_t pid) = 0;
    // Kills at once (SIGKILL on POSIX). False when it vanished or may not be killed.
    virtual bool kill(pid_t pid) = 0;
};

// The inspector of this system, or nothing when it has none. Lives for the whole program.
ProcessInspector* process_inspector();
// Replaces the inspector the sweeps use (nullptr: none); returns the previous one. For tests.
ProcessInspector* set_process_inspector_for_tests(ProcessInspector* inspector);

// The system's own inspector implementation, whatever was set for tests.
ProcessInspector* system_process_inspector();

// Logical processors (0 when unknown) and total physical memory (nothing when unknown).
unsigned machine_logical_cpus();
std::optional<uint64_t> machine_total_memory();

}  // namespace tarnwicket::browser
