#pragma once
// Process hygiene: the browsers this system started are tracked by their main-process id; a sweep finds
// this instance's own browsers left over from an earlier run by the profile folder on their command
// line; at shutdown the tracked browsers and their descendants are killed. Browsers of another
// instance (another data root) or of a test run beside this one are never touched.
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace tarnwicket::browser {

// The folders whose browsers are this instance's own: its profiles root and every platform profile
// folder set apart from it (<PLATFORM>_PROFILE_DIR).
std::vector<std::filesystem::path> own_profile_roots();

// A process named like chrome or chromium whose --user-data-dir is one of `roots` or lies below one.
// A command line that cannot be read, or names no profile folder, is not ours.
bool is_own_browser_process(const std::string& name, const std::optional<std::vector<std::string>>& command_line,
                            const std::vector<std::filesystem::path>& roots);

void track_chrome_spawn(pid_t pid);
void untrack_chrome_spawn(pid_t pid);
std::vector<pid_t> tracked_chrome_pids();

// Kills this instance's own browsers found on the machine; returns how many. Without a process inspector
// it logs a warning and returns 0.
int startup_cleanup();

// Kills every tracked process that still exists with all its descendants (each attempt counts), then
// runs the sweep; returns the count. Tracked ids stay tracked.
int shutdown_cleanup();

}  // namespace tarnwicket::browser
