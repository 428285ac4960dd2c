// Linux start at login: an XDG autostart entry naming the launcher.
#include <system_error>

#include "shell/config.h"
#include "system/autostart.h"
#include "system/host_posix.h"
#include "util/files.h"
#include "util/text.h"

namespace tarnwicket::system::autostart {

namespace fs = std::filesystem;

fs::path launcher_path() { return shell::executable_dir() / "tarnwicket"; }

namespace {

bool is_linux() { return posix_system_name() == "Linux"; }

}  // namespace

Outcome enable() {
    if (!is_linux()) return unsupported(posix_system_name());
    try {
        const fs::path entry = xdg_autostart_entry();
        fs::create_directories(entry.parent_path());
        // Written whole beside its place and renamed, so the session never reads half an entry.
        util::write_file_atomic(entry, desktop_entry(launcher_path().string()), 0644);
        fs::permissions(entry, fs::perms(0644), fs::perm_options::replace);
        return {true, "已写入 XDG autostart: " + entry.string()};
    } catch (const std::exception& e) {
        return {false, std::string("写 autostart 失败：") + e.what()};
    }
}

Outcome disable() {
    if (!is_linux()) return unsupported(posix_system_name());
    try {
        std::error_code ec;
        fs::remove(xdg_autostart_entry(), ec);
        // A file where the autostart folder should be holds no entry either.
        if (ec && ec != std::errc::not_a_directory) throw fs::filesystem_error("remove", xdg_autostart_entry(), ec);
        return {true, "已移除 XDG autostart"};
    } catch (const std::exception& e) {
        return {false, std::string("移除失败：") + e.what()};
    }
}

bool is_enabled() {
    if (!is_linux()) return false;
    std::error_code ec;
    return fs::exists(xdg_autostart_entry(), ec);
}

Status status() {
    return {is_linux() ? "linux" : util::to_lower(posix_system_name()), is_enabled(), launch_command(launcher_path().string())};
}

}  // namespace tarnwicket::system::autostart
