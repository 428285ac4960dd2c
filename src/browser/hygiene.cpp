#include "browser/hygiene.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>
#include <system_error>
#include <unistd.h>

#include "browser/process_inspector.h"
#include "browser/profiles.h"
#include "shell/logging.h"
#include "util/text.h"
#include "util/ignored.h"

extern char** environ;

namespace tarnwicket::browser {

namespace fs = std::filesystem;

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

// An absolute path with symbolic links resolved as far as they exist, so /tmp/x and its real place
// compare equal; nothing for a relative path, whose meaning depends on the browser's working folder.
std::optional<fs::path> comparable(const fs::path& p) {
    if (p.empty() || !p.is_absolute()) return std::nullopt;
    std::error_code ec;
    fs::path c = fs::weakly_canonical(p, ec);
    if (ec) c = p;
    c = c.lexically_normal();
    if (!c.has_filename() && c.has_parent_path() && c != c.root_path()) c = c.parent_path();  // drop a trailing slash
    return c;
}

bool is_within(const fs::path& dir, const fs::path& root) {
    auto d = dir.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++d) {
        if (r->empty()) continue;  // a trailing separator of the root
        if (d == dir.end() || *d != *r) return false;
    }
    return true;
}

// The --user-data-dir of a browser command line, in either of its two forms.
std::optional<std::string> user_data_dir(const std::vector<std::string>& args) {
    static const std::string flag = "--user-data-dir";
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i].rfind(flag + "=", 0) == 0) return args[i].substr(flag.size() + 1);
        if (args[i] == flag && i + 1 < args.size()) return args[i + 1];
    }
    return std::nullopt;
}

// One pass over every process; `quiet` swallows even the debug lines (the shutdown sweep).
int sweep(ProcessInspector& insp, bool quiet) {
    const std::vector<fs::path> roots = own_profile_roots();
    if (roots.empty()) return 0;
    int killed = 0;
    for (pid_t pid : insp.list_pids()) {
        try {
            auto name = insp.name(pid);
            if (!name) continue;  // vanished or not readable
            const std::string lname = util::to_lower(*name);
            if (!util::contains(lname, "chrome") && !util::contains(lname, "chromium")) continue;
            if (!is_own_browser_process(*name, insp.command_line(pid), roots)) continue;
            if (insp.kill(pid)) ++killed;
        } catch (const std::exception& e) {
            if (!quiet) log()->debug("zombie check error for pid {}: {}", pid, e.what());
        }
    }
    return killed;
}

}  // namespace

std::vector<fs::path> own_profile_roots() {
    std::vector<fs::path> roots;
    auto add = [&](const fs::path& p) {
        if (auto c = comparable(p); c && std::find(roots.begin(), roots.end(), *c) == roots.end()) roots.push_back(*c);
    };
    try {
        add(profiles_root());
    } catch (const std::exception& e) {
        log()->debug("profiles root unavailable for the browser sweep: {}", e.what());
    }
    static const std::string suffix = "_PROFILE_DIR";
    for (char** e = environ; e && *e; ++e) {
        const char* eq = std::strchr(*e, '=');
        if (!eq || eq[1] == '\0') continue;
        const std::string name(*e, static_cast<size_t>(eq - *e));
        if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
            add(fs::path(eq + 1));
    }
    return roots;
}

bool is_own_browser_process(const std::string& name, const std::optional<std::vector<std::string>>& command_line,
                            const std::vector<fs::path>& roots) {
    const std::string lname = util::to_lower(name);
    if (!util::contains(lname, "chrome") && !util::contains(lname, "chromium")) return false;
    if (!command_line) return false;
    auto dir = user_data_dir(*command_line);
    if (!dir) return false;
    auto c = comparable(*dir);
    if (!c) return false;
    for (const auto& root : roots)
        if (is_within(*c, root)) return true;
    return false;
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
            util::note_ignored_error("browser/hygiene: process inspection");
        }
    }
    try {
        killed += sweep(*insp, true);
    } catch (...) {
        util::note_ignored_error("browser/hygiene: sweep");
    }
    if (killed > 0) log()->info("shutdown cleanup: killed {} chrome processes", killed);
    return killed;
}

}  // namespace tarnwicket::browser
