#pragma once
// What the launcher and the server-only entry share. Kept apart from the launcher so the server-only
// executable does not pull in the tray (and the desktop libraries behind it).
#include <csignal>
#include <filesystem>
#include <string>

#include "app/server.h"
#include "shell/logging.h"

namespace tarnwicket::app {

// The process's one server runner; never destroyed, since exit may come from any thread.
ServerRunner& backend();
// No request of the program goes through a proxy taken from the environment.
void http_defaults();
// The server answers on as many threads as requests arrive at once (up to its worker limit), and each
// would keep a memory arena of its own after a burst: a few shared arenas keep the resident memory of a
// long-running process small. MALLOC_ARENA_MAX, when set, still decides.
void bound_malloc_arenas();
// Blocks SIGINT/SIGTERM in this thread and every thread started afterwards, so one waiter receives them.
sigset_t block_stop_signals();
// Loads the configuration, the host map and the scheduler's intervals and creates the data and
// configuration folders; logs and prints a configuration error or a folder that cannot be created, and
// returns false (the caller then leaves with status 2).
bool load_configuration(const shell::Logger& log);
// "cannot create the folder '<path>': <reason>"
std::string folder_error(const std::filesystem::filesystem_error& e);

}  // namespace tarnwicket::app
