/*
 * Starts the local server, or finds one already answering, and opens the browser on it.
 * launcher_main runs strictly in order: environment, log file, configuration, port check, signal
 * blocking, server start, UI, tray. Every way of stopping goes through stop_backend, which asks
 * the shared server runner to stop, followed by a wait of up to 15 seconds for it to end. With a
 * tray, the main thread stays in run_tray and a detached thread handles signals; without one, the
 * main thread waits for signals too.
 */
#include "app/launcher.h"

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <iostream>
#include <thread>
#include <unistd.h>

#include "app/entry_common.h"
#include "app/server.h"
#include "app/tray.h"
#include "shell/config.h"
#include "shell/hosts.h"
#include "shell/logging.h"
#include "util/errors.h"
#include "util/command_line.h"
#include "util/exit_hooks.h"
#include "util/process.h"
#include "util/ignored.h"

namespace tarnwicket::app {

namespace fs = std::filesystem;

namespace {

constexpr const char* USE_REAL_FLAGS[] = {"BILIBILI_USE_REAL", "CCTV_USE_REAL",  "DOUYIN_USE_REAL",     "KUAISHOU_USE_REAL",
                                          "TIKTOK_USE_REAL",   "WEIBO_USE_REAL", "XHS_USE_REAL",        "XIAOYUZHOU_USE_REAL",
                                          "YOUTUBE_USE_REAL",  "ZHIHU_USE_REAL"};

// F_GETFD only queries the descriptor and fails with -1 when it is closed.
bool stream_missing(int fd) { return fcntl(fd, F_GETFD) == -1; }

// Only the installed program: its resource directory goes in front of PATH, missing standard streams
// go to console.log, and real sources are on unless told otherwise.
void packaged_early_setup() {
    if (!shell::is_packaged()) return;
    std::string path = shell::env_value("PATH").value_or("");
    // An empty PATH gives the resource directory alone: a trailing colon would leave an empty
    // entry, which lookups read as the current directory.
    std::string res = shell::resource_dir().string();
    ::setenv("PATH", (path.empty() ? res : res + ":" + path).c_str(), 1);
    if (stream_missing(1) || stream_missing(2)) {
        int fd = -1;
        try {
            fd = ::open((shell::log_root() / "console.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        } catch (...) {
            util::note_ignored_error("app/launcher: console.log for closed standard streams");
        }
        // With 1 and 2 left closed, a file or socket opened later could get those numbers and
        // receive the program's output.
        if (fd < 0) fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (fd >= 0) {
            if (stream_missing(1)) dup2(fd, 1);
            if (stream_missing(2)) dup2(fd, 2);
            setvbuf(stdout, nullptr, _IOLBF, 0);
            setvbuf(stderr, nullptr, _IOLBF, 0);
        }
    }
    // The final 0 keeps a value that is already set, so a flag exported as "0" stays "0".
    for (const char* f : USE_REAL_FLAGS) ::setenv(f, "1", 0);
}

void stop_backend(const shell::Logger& log) {
    (void)log;
    // Only asks for the stop and does not wait; callers follow with join_for.
    backend().request_stop();
}

// Waits for SIGINT/SIGTERM in one-second steps, then stops the server (its shutdown hook runs).
[[noreturn]] void wait_for_signals(const sigset_t& set, const shell::Logger& log) {
    while (true) {
        timespec ts{1, 0};
        // Needs the signals blocked beforehand. A timeout returns -1 and the loop goes round
        // again.
        int sig = sigtimedwait(&set, nullptr, &ts);
        if (sig > 0) {
            log->info("signal {} received", sig);
            stop_backend(log);
            backend().join_for(std::chrono::seconds(15));
            shell::flush_all();
            util::run_exit_hooks();
            // _Exit skips static destructors and atexit handlers, so the logs are flushed and the
            // exit hooks run by hand first.
            std::_Exit(0);
        }
    }
}

}  // namespace

void open_ui() {
    const auto& cfg = shell::config();
    std::string url = "http://" + cfg.HOST + ":" + std::to_string(cfg.PORT) + "/";
    try {
        open_in_browser(url);  // says itself whether the browser opened
    } catch (const std::exception& e) {
        shell::get_logger("tarnwicket.launcher")->warn("could not open the browser: {}", e.what());
    }
}

void open_in_browser(const std::string& url) {
    auto log = shell::get_logger("tarnwicket.launcher");
    // Spawned on the calling thread so a failure to start reaches the caller; the pointer is
    // shared because the waiting thread outlives this function.
    auto child = std::make_shared<util::ChildProcess>(util::ChildProcess::spawn({"xdg-open", url}));
    // The opener may hand over to a browser in its group: wait for it, never kill it. The outcome is
    // logged once, when it is known: the opener's exit, or an opener still running after a while
    // (it then runs the browser itself).
    std::thread([child, log, url] {
        auto code = child->wait_for(std::chrono::seconds(10));
        // No exit code after 10 seconds means the opener is still running and counts as opened, as
        // does 0; an exit code of 3 gives the warning.
        if (code && *code != 0) log->warn("could not open the browser: xdg-open exited with {}", *code);
        else log->info("opened browser: {}", url);
        if (!code) child->wait_for(std::chrono::hours(1));
        child->detach();
    }).detach();
}

int launcher_main(int argc, char** argv) {
    CLI::App args{"tarnwicket: follows creators across platforms; runs the local server, opens the UI, stays in the tray.",
                  "tarnwicket"};
    if (auto code = util::parse_command_line(args, argc, argv)) return *code;
    packaged_early_setup();
    http_defaults();
    bound_malloc_arenas();
    // The log file is added before the configuration loads, so a configuration error is recorded
    // there as well.
    try {
        fs::path dir = shell::data_root() / "logs";
        fs::create_directories(dir);
        shell::add_file_output(dir / "tarnwicket-launcher.log");
    } catch (const fs::filesystem_error& e) {
        std::cerr << "tarnwicket: " << folder_error(e) << std::endl;
        return 2;
    } catch (const std::exception& e) {
        std::cerr << "tarnwicket: cannot open the launcher log: " << e.what() << std::endl;
        return 2;
    }
    shell::add_stderr_output();
    shell::set_root_level(spdlog::level::info);
    auto log = shell::get_logger("tarnwicket.launcher");
    if (!load_configuration(log)) return 2;
    const auto& cfg = shell::config();

    log->info("=== tarnwicket launcher starting ===");
    // A port that already answers ends this launch with status 0 after showing the running UI; no
    // second server starts.
    if (probe_port(cfg.HOST, cfg.PORT, std::chrono::milliseconds(500))) {
        log->warn("port {} already in use — assuming another instance is running", cfg.PORT);
        open_ui();
        shell::flush_all();
        return 0;
    }

    // Must precede the server start: threads inherit the mask, and one left unblocked could take
    // SIGTERM with its default action and end the process without a clean stop.
    sigset_t stop_signals = block_stop_signals();
    backend().start(cfg.HOST, cfg.PORT);
    bool ready = false;
    for (int i = 0; i < 240; ++i) {
        if (probe_port(cfg.HOST, cfg.PORT, std::chrono::milliseconds(500))) {
            ready = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    // A server that is not ready is not fatal: the UI and the tray still come up.
    if (ready) log->info("backend ready on {}:{}", cfg.HOST, cfg.PORT);
    else log->warn("backend did not become ready within 60s");

    open_ui();

    TrayMenu menu;
    menu.info_label = "运行在 " + cfg.HOST + ":" + std::to_string(cfg.PORT);
    menu.on_open = [] { open_ui(); };
    menu.on_quit = [log] {
        log->info("tray quit requested");
        stop_backend(log);
    };
    // Signals still stop a program that has a tray.
    std::thread([stop_signals, log] {
        int sig = 0;
        // Without a tray, wait_for_signals waits on the same set; one signal wakes just one of the
        // two, and either ends the process.
        if (sigwait(&stop_signals, &sig) == 0) {
            log->info("signal {} received", sig);
            stop_backend(log);
            backend().join_for(std::chrono::seconds(15));
            stop_tray();
            shell::flush_all();
            util::run_exit_hooks();
            std::_Exit(0);
        }
    }).detach();
    if (!run_tray(menu)) {
        log->info("no tray available: running without one, stop with Ctrl+C");
        wait_for_signals(stop_signals, log);
    }
    // Reached only after a tray has run, since wait_for_signals never returns. Quitting from the
    // menu has only requested the stop, so the wait happens here.
    backend().join_for(std::chrono::seconds(15));
    log->info("=== tarnwicket launcher exiting ===");
    shell::flush_all();
    return 0;
}

}  // namespace tarnwicket::app
