#pragma once
// What /proc says about a process group: its members and their resident memory.
#include <sys/types.h>
#include <vector>

namespace tarnwicket::testing {

// Live processes (zombies left out) whose process group is `pgid`.
std::vector<pid_t> pids_in_group(pid_t pgid);
// VmRSS of one process in KiB; 0 when it is gone or has none.
long rss_kib(pid_t pid);
// Sum of VmRSS over the group. Pages shared between members (libraries, shared memory) count once per
// member, so this overstates the group's real footprint; the Pss sum below splits them instead.
long group_rss_kib(pid_t pgid);
// Proportional set size (smaps_rollup Pss) of one process in KiB, and its sum over the group.
long pss_kib(pid_t pid);
long group_pss_kib(pid_t pgid);

}  // namespace tarnwicket::testing
