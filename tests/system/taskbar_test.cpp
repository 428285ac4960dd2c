// Which window loses its taskbar button: only an off-screen browser main window of the given process.
#include <gtest/gtest.h>

#include "system/taskbar.h"

namespace tarnwicket::system {
namespace {

WindowInfo window(std::uintptr_t handle, unsigned long pid, long left, long top, long width = 1280, long height = 800,
                  bool visible = true, std::string cls = "Chrome_WidgetWin_1") {
    return {handle, pid, visible, std::move(cls), left, top, left + width, top + height};
}

TEST(OffscreenWindow, OnlyAVisibleOffscreenBrowserWindowOfThatProcess) {
    struct Case {
        const char* what;
        std::vector<WindowInfo> windows;
        std::optional<std::uintptr_t> picked;
    };
    const Case cases[] = {
        {"left edge at the threshold", {window(1, 42, -1000, 0)}, 1},
        {"top edge beyond it", {window(2, 42, 0, -32000)}, 2},
        {"just inside the screen side of the threshold", {window(3, 42, -999, -999)}, std::nullopt},
        {"on screen (the login window)", {window(4, 42, 100, 100)}, std::nullopt},
        {"another process (the user's own browser)", {window(5, 7, -2400, -2400)}, std::nullopt},
        {"invisible", {window(6, 42, -2400, -2400, 1280, 800, false)}, std::nullopt},
        {"not a browser main window", {window(7, 42, -2400, -2400, 1280, 800, true, "Chrome_RenderWidgetHostHWND")}, std::nullopt},
        {"no width", {window(8, 42, -2400, -2400, 0, 800)}, std::nullopt},
        {"no height", {window(9, 42, -2400, -2400, 1280, 0)}, std::nullopt},
        {"the first candidate in enumeration order",
         {window(10, 7, -2400, -2400), window(11, 42, 50, 50), window(12, 42, -2400, -2400), window(13, 42, -3000, 0)},
         12},
        {"nothing at all", {}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(pick_offscreen_window(c.windows, 42), c.picked) << c.what;
}

}  // namespace
}  // namespace tarnwicket::system
