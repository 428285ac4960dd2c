#include "app/entry_common.h"

#include <malloc.h>

#include <cstdlib>
#include <iostream>

#include "scheduling/jobs.h"
#include "shell/config.h"
#include "shell/hosts.h"
#include "util/errors.h"

namespace tarnwicket::app {

ServerRunner& backend() {
    static ServerRunner* r = new ServerRunner;  // outlives static destruction: exit may come from any thread
    return *r;
}

// No request of the program goes through a proxy taken from the environment.
void http_defaults() {
    ::setenv("NO_PROXY", "*", 0);
    ::setenv("no_proxy", "*", 0);
}

void bound_malloc_arenas() {
    if (!std::getenv("MALLOC_ARENA_MAX")) ::mallopt(M_ARENA_MAX, 4);
}

// Blocks the stop signals in every thread started afterwards, so one waiter receives them.
sigset_t block_stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    return set;
}

bool load_configuration(const shell::Logger& log) {
    try {
        shell::config();
        shell::config_root();
        shell::load_host_map();
        // The scheduler's intervals are read here too, so a bad one stops start-up instead of the
        // server's start-up hook.
        scheduling::JobSettings::from_environment();
        return true;
    } catch (const ConfigError& e) {
        log->error("configuration error: {}", e.what());
        std::cerr << "tarnwicket: configuration error: " << e.what() << std::endl;
        return false;
    } catch (const std::filesystem::filesystem_error& e) {
        std::string what = folder_error(e);
        log->error("{}", what);
        std::cerr << "tarnwicket: " << what << std::endl;
        return false;
    }
}

std::string folder_error(const std::filesystem::filesystem_error& e) {
    return "cannot create the folder '" + e.path1().string() + "': " + e.code().message();
}

}  // namespace tarnwicket::app
