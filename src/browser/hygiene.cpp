#include "browser/hygiene.h"

#include <algorithm>
#include <mutex>
#include <set>

#include "browser/process_inspector.h"
#include "shell/logging.h"
#include "util/text.h"

namespace tarnwicket::browser {

namespace {

shell::Logger log() {
    static auto l = shell::get_logger("app.browser_lifecycle");
    return l;
}

struct Tracked {
    std::mutex mu;
    std::set<pid_t> pids;
};
// Never destroyed: the exit hook reads it while the program ends.
Tracked& tracked() {
    static Tracked* t = new Tracked;
    return *t;
}

// One pass over every process; `quiet` swallows even the debug lines (the shutdown sweep).
int sweep(ProcessInspector& insp, bool quiet) {
    int killed = 0;
    for (pid_t pid : insp.list_pids()) {
        try {
            auto name = insp.name(pid);
            if (!name) continue;  // vanished or not readable
            const std::string lname = util::to_lower(*name);
            if (!util::contains(lname, "chrome") && !util::contains(lname, "chromium")) continue;
            if (!is_own_browser_process(*name, insp.command_line(pid))) continue;
            if (insp.kill(pid)) ++killed;
        } catch (const std::exception& e) {
            if (!quiet) log()->debug("zombie check error for pid {}: {}", pid, e.what());
        }
    }
    return killed;
}

}  // namespace

bool is_own_browser_process(const std::string& name, const std::optional<std::vector<std::string>>& command_line) {
    const std::string lname = util::to_lower(name);
    if (!util::contains(lname, "chrome") && !util::contains(lname, "chromium")) return false;
    if (!command_line) return false;
    std::string joined;
    for (const auto& a : *command_line) {
        if (!joined.empty()) joined += ' ';
        joined += a;
    }
    joined = util::to_lower(joined);
    if (!util::contains(joined, "profiles")) return false;
    return util::contains(joined, "tarnwicket_data") || util::contains(joined, "brackfen");
}

void track_chrome_spawn(pid_t pid) {
    std::lock_guard lock(tracked().mu);
    tracked().pids.insert(pid);
}

void untrack_chrome_spawn(pid_t pid) {
    std::lock_guard lock(tracked().mu);
    tracked().pids.erase(pid);
}

std::vector<pid_t> tracked_chrome_pids() {
    std::lock_guard lock(tracked().mu);
    return {tracked().pids.begin(), tracked().pids.end()};
}

int startup_cleanup() {
    ProcessInspector* insp = process_inspector();
    if (!insp) {
        log()->warn("no process inspector on this system; skipping the clean-up of leftover browsers");
        return 0;
    }
    const int killed = sweep(*insp, false);
    if (killed > 0) log()->info("startup cleanup: killed {} residual chrome processes from previous run", killed);
    return killed;
}

int shutdown_cleanup() {
    ProcessInspector* insp = process_inspector();
    if (!insp) return 0;
    int killed = 0;
    for (pid_t pid : tracked_chrome_pids()) {
        try {
            if (!insp->exists(pid)) continue;
            for (pid_t child : insp->descendants(pid)) {
                insp->kill(child);
                ++killed;  // every attempt counts, as the log line reports attempts
            }
            insp->kill(pid);
            ++killed;
        } catch (...) {
            // Best effort: a process that went away meanwhile is simply skipped.
        }
    }
    try {
        killed += sweep(*insp, true);
    } catch (...) {
    }
    if (killed > 0) log()->info("shutdown cleanup: killed {} chrome processes", killed);
    return killed;
}

}  // namespace tarnwicket::browser
