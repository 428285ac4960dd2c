/*
 * Chooses from an already collected window list and makes no system calls, so the answer depends
 * on that snapshot alone.
 */
#include "system/taskbar.h"

namespace tarnwicket::system {

std::optional<std::uintptr_t> pick_offscreen_window(const std::vector<WindowInfo>& windows, unsigned long pid) {
    for (const auto& w : windows) {
        if (w.pid != pid || !w.visible || w.class_name != BROWSER_WINDOW_CLASS) continue;
        if (w.right - w.left <= 0 || w.bottom - w.top <= 0) continue;
        // One edge is enough: left -1000 with top 0 matches, left -999 with top 0 does not.
        if (w.left <= OFFSCREEN_THRESHOLD || w.top <= OFFSCREEN_THRESHOLD) return w.handle;
    }
    return std::nullopt;
}

}  // namespace tarnwicket::system
