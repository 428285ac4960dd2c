/*
 * Checks the tray's drawn fallback icon and its behaviour without a desktop. The icon test writes
 * a PNG, loads it back through cairo and samples single pixels with pixel_at; it is built only
 * where TARNWICKET_HAVE_TRAY is defined. The display test is built everywhere.
 */
#include <gtest/gtest.h>

#include "app/tray.h"
#include "support/test_env.h"

#ifdef TARNWICKET_HAVE_TRAY
#include <cairo.h>
#endif

namespace tarnwicket {
namespace {

#ifdef TARNWICKET_HAVE_TRAY
struct Pixel {
    int a, r, g, b;
};

// Reads one pixel straight from cairo's memory, so pending drawing is flushed first. Rows are
// stride bytes apart, which may exceed width times 4. The 32-bit value holds alpha in its top
// byte: 0xFFF59E0B gives 255, 245, 158, 11. Nothing checks x and y, so they must lie inside the
// surface.
Pixel pixel_at(cairo_surface_t* s, int x, int y) {
    cairo_surface_flush(s);
    auto* data = cairo_image_surface_get_data(s);
    int stride = cairo_image_surface_get_stride(s);
    uint32_t v = *reinterpret_cast<uint32_t*>(data + y * stride + x * 4);
    return {int(v >> 24), int((v >> 16) & 0xff), int((v >> 8) & 0xff), int(v & 0xff)};
}

TEST(TrayIcon, FallbackIsAnAmberDiscOnTransparencyWithAWhiteLabel) {
    util::TempDir d("/tmp", "tw-tray-");
    auto png = d.path() / "tray.png";
    ASSERT_TRUE(app::draw_fallback_icon(png));
    cairo_surface_t* s = cairo_image_surface_create_from_png(png.c_str());
    ASSERT_EQ(cairo_surface_status(s), CAIRO_STATUS_SUCCESS);
    EXPECT_EQ(cairo_image_surface_get_width(s), 64);
    EXPECT_EQ(cairo_image_surface_get_height(s), 64);
    EXPECT_EQ(pixel_at(s, 1, 1).a, 0) << "corner outside the disc must be transparent";
    EXPECT_EQ(pixel_at(s, 62, 62).a, 0);
    Pixel edge = pixel_at(s, 8, 32);  // inside the disc, left of the label
    // Cairo stores colours multiplied by alpha; only at full alpha do the three channels below
    // equal the plain amber.
    EXPECT_EQ(edge.a, 255);
    EXPECT_EQ(edge.r, 245);
    EXPECT_EQ(edge.g, 158);
    EXPECT_EQ(edge.b, 11);
    int white = 0;
    for (int y = 22; y < 44; ++y)
        for (int x = 22; x < 50; ++x) {
            Pixel p = pixel_at(s, x, y);
            // Amber cannot be counted by mistake, as its blue is only 11.
            if (p.a == 255 && p.r > 240 && p.g > 240 && p.b > 240) ++white;
        }
    EXPECT_GT(white, 10) << "the label should be drawn in white from (22, 22)";
    cairo_surface_destroy(s);
}
#endif

TEST(TrayIcon, NoTrayWithoutADisplay) {
    testing::EnvGuard g;
    g.set("DISPLAY", "");
    g.set("WAYLAND_DISPLAY", "");
    app::TrayMenu menu;
    menu.on_open = [] {};
    menu.on_quit = [] {};
    // With both display variables empty the call has to return false rather than block in a menu
    // loop.
    EXPECT_FALSE(app::run_tray(menu));
}

}  // namespace
}  // namespace tarnwicket
