/*
 * Reads memory figures from /proc text files and adds them up over a process group. A process that
 * exits between listing and reading cannot be opened and counts as 0.
 */
#include "process_group.h"

#include "util/proc.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace tarnwicket::testing {

std::vector<pid_t> pids_in_group(pid_t pgid) { return util::live_pids_in_group(pgid); }

long rss_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        // atol skips the padding and stops at the unit: "VmRSS:   1234 kB" gives 1234.
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return 0;
}

long pss_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string line;
    while (std::getline(in, line)) {
        // The colon keeps lines such as Pss_Anon from matching.
        if (line.rfind("Pss:", 0) == 0) return std::atol(line.c_str() + 4);
    }
    return 0;
}

long group_pss_kib(pid_t pgid) {
    long total = 0;
    for (pid_t p : pids_in_group(pgid)) total += pss_kib(p);
    return total;
}

long group_rss_kib(pid_t pgid) {
    long total = 0;
    for (pid_t p : pids_in_group(pgid)) total += rss_kib(p);
    return total;
}

}  // namespace tarnwicket::testing
