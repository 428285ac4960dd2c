/*
 * Starts the server as a plain foreground process: it reads the configuration, sets up logging,
 * hands stop signals to a helper thread and serves until stopped. The exit code is 2 for a
 * configuration error, 1 when serving failed and 0 after a normal stop.
 */
#include <iostream>
#include <thread>

#include "app/entry_common.h"
#include "app/launcher.h"
#include "shell/config.h"
#include "util/command_line.h"
#include "util/exit_hooks.h"

namespace tarnwicket::app {

int server_main(int argc, char** argv) {
    CLI::App args{"The tarnwicket server without launcher or tray: the HTTP API and the background jobs.",
                  "tarnwicket-server"};
    if (auto code = util::parse_command_line(args, argc, argv)) return *code;
    http_defaults();
    bound_malloc_arenas();
    shell::add_stderr_output();
    auto log = shell::get_logger("tarnwicket");
    // The level is one of the configuration values, so it is read after .env like all of them.
    if (!load_configuration(log)) return 2;
    const auto& cfg = shell::config();
    auto level = shell::parse_level(cfg.LOG_LEVEL);
    if (!level) {
        std::cerr << "tarnwicket-server: configuration error: invalid value for LOG_LEVEL: '" << cfg.LOG_LEVEL
                  << "' is not a level name (DEBUG, INFO, WARNING, ERROR, CRITICAL)" << std::endl;
        return 2;
    }
    // The early output served only while the configuration was loading. Left in place, it would
    // print beside the new one.
    shell::remove_all_outputs();
    shell::add_stderr_output_long();
    shell::set_root_level(*level);

    // sigwait needs the signals blocked in the other threads as well, and new threads inherit the
    // mask, so this comes before the threads started below.
    sigset_t stop_signals = block_stop_signals();
    // Detached because the wait ends only when a signal comes: a join would hang if the server
    // ended by itself, for instance on a port in use.
    std::thread([stop_signals] {
        int sig = 0;
        if (sigwait(&stop_signals, &sig) == 0) {
            shell::get_logger("tarnwicket")->info("signal {} received", sig);
            backend().request_stop();
        }
    }).detach();
    bool ok = backend().run_foreground(cfg.HOST, cfg.PORT);
    shell::flush_all();
    util::run_exit_hooks();
    return ok ? 0 : 1;
}

}  // namespace tarnwicket::app
