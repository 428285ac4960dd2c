#pragma once
// Process hygiene: the browsers this system started are tracked by their main-process id; a sweep finds
// the system's own browsers left over from an earlier run by their profile paths on the command line;
// at shutdown the tracked browsers and their descendants are killed.
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace tarnwicket::browser {

// A process named like chrome or chromium whose command line (joined by blanks, lower-cased) holds both
// "profiles" and "tarnwicket_data" or "brackfen". A command line that cannot be read is not ours.
bool is_own_browser_process(const std::string& name, const std::optional<std::vector<std::string>>& command_line);

void track_chrome_spawn(pid_t pid);
void untrack_chrome_spawn(pid_t pid);
std::vector<pid_t> tracked_chrome_pids();

// Kills the system's own browsers found on the machine; returns how many. Without a process inspector
// it logs a warning and returns 0.
int startup_cleanup();

// Kills every tracked process that still exists with all its descendants (each attempt counts), then
// runs the sweep; returns the count. Tracked ids stay tracked.
int shutdown_cleanup();

}  // namespace tarnwicket::browser
