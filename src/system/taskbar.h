#pragma once
// Taking the taskbar button away from a browser the client placed off-screen (Windows). It only looks at
// the windows of the process id it is given, and only touches a window that really lies off-screen, so
// the on-screen login window and the user's own browser keep theirs. Elsewhere, and on any failure,
// nothing happens: at worst a button stays.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarnwicket::system {

// A window lies off-screen when its left or top edge is at or beyond this coordinate.
inline constexpr long OFFSCREEN_THRESHOLD = -1000;
// The class of a Chromium browser's main window.
inline constexpr const char* BROWSER_WINDOW_CLASS = "Chrome_WidgetWin_1";

// Returns at once. On Windows with a process id (> 0) a short-lived thread "taskbar-hide-<pid>" waits up
// to `timeout_sec` for that process's off-screen main window and deletes its taskbar button.
void hide_offscreen_taskbar_button(int pid, double timeout_sec = 4.0);

// One top-level window as the enumeration saw it.
struct WindowInfo {
    std::uintptr_t handle = 0;
    unsigned long pid = 0;
    bool visible = false;
    std::string class_name;
    long left = 0, top = 0, right = 0, bottom = 0;
};

// The first window, in enumeration order, that belongs to `pid`, is visible, is a browser main window
// with a size, and lies off-screen.
std::optional<std::uintptr_t> pick_offscreen_window(const std::vector<WindowInfo>& windows, unsigned long pid);

}  // namespace tarnwicket::system
