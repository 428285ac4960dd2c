// macOS start at login: a per-user launch agent naming the launcher, loaded with launchctl.
#include <mach-o/dyld.h>

#include <system_error>
#include <vector>

#include "system/autostart.h"
#include "util/files.h"
#include "util/process.h"
#include "util/ignored.h"

namespace tarnwicket::system::autostart {

namespace fs = std::filesystem;

namespace {

// launchctl's own answer does not change whether the agent is installed: the file is what counts.
void launchctl(const std::vector<std::string>& args) {
    try {
        util::RunOptions opts;
        opts.timeout = std::chrono::seconds(5);
        std::vector<std::string> argv{"launchctl"};
        argv.insert(argv.end(), args.begin(), args.end());
        // The result is dropped, so an error that launchctl reports does not reach enable or
        // disable.
        util::run_process(argv, opts);
    } catch (...) {
        util::note_ignored_error("system/autostart_macos: launchctl");
    }
}

}  // namespace

fs::path launcher_path() {
    uint32_t size = 0;
    // With no buffer and size 0 this call only stores the needed length, terminator included, in
    // size; the second call then fills a buffer of that length.
    _NSGetExecutablePath(nullptr, &size);
    std::string buf(size, '\0');
    if (_NSGetExecutablePath(buf.data(), &size) != 0) return fs::path("tarnwicket");
    // Cuts the string at the first NUL; otherwise the terminator would stay inside the path.
    buf.resize(std::char_traits<char>::length(buf.c_str()));
    std::error_code ec;
    // Resolves symbolic links, so the launcher is looked for beside the real binary rather than
    // beside a link to it. If that fails, the unresolved path serves.
    fs::path exe = fs::canonical(fs::path(buf), ec);
    if (ec) exe = fs::path(buf);
    return exe.parent_path() / "tarnwicket";
}

Outcome enable() {
    try {
        const fs::path plist = launch_agent_file();
        fs::create_directories(plist.parent_path());
        util::write_file_atomic(plist, launch_agent_plist(launcher_path().string()), 0644);
        // The agent file has to be in place before this, since launchctl reads it from the given
        // path; -w also clears a disabled mark kept for the job.
        launchctl({"load", "-w", plist.string()});
        return {true, "已写入 LaunchAgent: " + plist.string()};
    } catch (const std::exception& e) {
        return {false, std::string("写 LaunchAgent 失败：") + e.what()};
    }
}

Outcome disable() {
    try {
        const fs::path plist = launch_agent_file();
        if (fs::exists(plist)) {
            // Unloading comes before the removal because launchctl finds the job through this
            // file. With no file there is nothing to unload, and disable still reports success.
            launchctl({"unload", plist.string()});
            fs::remove(plist);
        }
        return {true, "已移除 LaunchAgent"};
    } catch (const std::exception& e) {
        return {false, std::string("移除失败：") + e.what()};
    }
}

bool is_enabled() {
    std::error_code ec;
    return fs::exists(launch_agent_file(), ec);
}

Status status() { return {"darwin", is_enabled(), launch_command(launcher_path().string())}; }

}  // namespace tarnwicket::system::autostart
