#pragma once
// What /proc tells of a process (Linux): the process ids there are, and each one's state, parent and
// group from its stat line. Several layers look at processes (browser launch, hygiene, tests); this is
// the one reader.
#include <optional>
#include <sys/types.h>
#include <vector>

namespace tarnwicket::util {

struct ProcStat {
    char state = '?';  // R, S, D, Z (zombie), X (dead), ...
    pid_t ppid = 0;
    pid_t pgrp = 0;
    bool alive() const { return state != 'Z' && state != 'X'; }
};

// Every process id under /proc; empty where there is no /proc.
std::vector<pid_t> list_pids();
// The stat line of one process; nothing when it vanished or cannot be read.
std::optional<ProcStat> read_proc_stat(pid_t pid);
// Live (not zombie) members of a process group.
std::vector<pid_t> live_pids_in_group(pid_t pgid);

}  // namespace tarnwicket::util
