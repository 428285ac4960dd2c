/*
 * Reads process data from /proc: one function lists the ids, one parses a stat line, and
 * live_pids_in_group combines them. Its answer is only a snapshot, as processes may start or end
 * between the listing and the reads.
 */
#include "util/proc.h"

#include <filesystem>
#include <sstream>
#include <string>

#include "util/files.h"

namespace tarnwicket::util {

namespace fs = std::filesystem;

std::vector<pid_t> list_pids() {
    std::vector<pid_t> out;
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string n = it->path().filename().string();
        if (n.empty() || n.find_first_not_of("0123456789") != std::string::npos) continue;
        out.push_back(static_cast<pid_t>(std::stol(n)));
    }
    return out;
}

std::optional<ProcStat> read_proc_stat(pid_t pid) {
    auto s = read_file(fs::path("/proc") / std::to_string(pid) / "stat");
    if (!s) return std::nullopt;
    // The name is in parentheses and may itself hold blanks or ')': the fields start after the last one.
    auto close = s->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    // For "42 (a) b) S 1 42" the rest is " S 1 42": state S, parent 1, group 42.
    std::istringstream rest(s->substr(close + 1));
    ProcStat st;
    long ppid = 0, pgrp = 0;
    if (!(rest >> st.state >> ppid >> pgrp)) return std::nullopt;
    st.ppid = static_cast<pid_t>(ppid);
    st.pgrp = static_cast<pid_t>(pgrp);
    return st;
}

std::vector<pid_t> live_pids_in_group(pid_t pgid) {
    std::vector<pid_t> out;
    for (pid_t p : list_pids()) {
        auto st = read_proc_stat(p);
        // A process that vanished since the listing has no stat and is skipped.
        if (st && st->pgrp == pgid && st->alive()) out.push_back(p);
    }
    return out;
}

}  // namespace tarnwicket::util
