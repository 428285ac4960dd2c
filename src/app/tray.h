#pragma once
// The tray icon: "打开 tarnwicket", the address it runs on, a separator and "退出".
#include <filesystem>
#include <functional>
#include <string>

namespace tarnwicket::app {

struct TrayMenu {
    std::string info_label;           // "运行在 {HOST}:{PORT}"
    std::function<void()> on_open;
    std::function<void()> on_quit;    // called on the tray's thread; the loop ends after it
};

// Runs the tray loop on the calling thread until quit. Returns false at once when there is no tray
// facility here (built without it, or no display).
bool run_tray(const TrayMenu& menu);
// Ends a running tray loop from any thread (signals).
void stop_tray();

// The tray image: the first of the candidate files that exists, else nothing (the caller draws one).
std::filesystem::path find_tray_image();
// Draws the fallback image (64x64 amber disc with a white two-letter label) into a PNG file.
bool draw_fallback_icon(const std::filesystem::path& png);

}  // namespace tarnwicket::app
