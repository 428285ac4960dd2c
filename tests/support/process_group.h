#pragma once
// What /proc says about a process group: its members and their resident memory.
#include <sys/types.h>
#include <vector>

namespace tarnwicket::testing {

// Live processes (zombies left out) whose process group is `pgid`.
std::vector<pid_t> pids_in_group(pid_t pgid);
// VmRSS of one process in KiB; 0 when it is gone or has none.
long rss_kib(pid_t pid);
// Sum of VmRSS over the group.
long group_rss_kib(pid_t pgid);

}  // namespace tarnwicket::testing
