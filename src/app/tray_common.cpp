/*
 * Supplies the tray's picture: an image file from the assets folders if there is one, otherwise a
 * disc drawn with cairo and saved as PNG. Without tray support in the build, drawing just reports
 * false.
 */
#include "app/tray.h"

#include "shell/config.h"

#ifdef TARNWICKET_HAVE_TRAY
#include <cairo.h>
#endif

namespace tarnwicket::app {

namespace fs = std::filesystem;

fs::path find_tray_image() {
    std::vector<fs::path> candidates = {
        shell::app_base_dir() / "assets" / "tray.png",
        shell::app_base_dir().parent_path() / "assets" / "tray.png",
    };
    if (shell::is_packaged()) candidates.push_back(shell::resource_dir() / "assets" / "tray.png");
    for (const auto& c : candidates) {
        // With the error code, an unreadable or missing folder counts as not found instead of
        // throwing.
        std::error_code ec;
        if (fs::is_regular_file(c, ec)) return c;
    }
    return {};
}

bool draw_fallback_icon(const fs::path& png) {
#ifdef TARNWICKET_HAVE_TRAY
    cairo_surface_t* surf = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 64, 64);
    cairo_t* cr = cairo_create(surf);
    cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
    cairo_paint(cr);
    // Back to normal painting; under CLEAR the disc and label would erase instead of draw.
    cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
    // Ellipse with corners (4, 4) and (60, 60), opaque amber.
    cairo_save(cr);
    // The unit circle is scaled by 28 around (32, 32), so it spans 32 - 28 = 4 to 32 + 28 = 60.
    // The path keeps these points after the restore.
    cairo_translate(cr, 32, 32);
    cairo_scale(cr, 28, 28);
    cairo_arc(cr, 0, 0, 1, 0, 2 * 3.14159265358979);
    cairo_restore(cr);
    cairo_set_source_rgba(cr, 245 / 255.0, 158 / 255.0, 11 / 255.0, 1.0);
    cairo_fill(cr);
    cairo_set_source_rgba(cr, 1, 1, 1, 1);
    cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
    cairo_set_font_size(cr, 18);
    // The label's top-left at (22, 22): cairo places text by its baseline.
    cairo_font_extents_t fe;
    cairo_font_extents(cr, &fe);
    cairo_move_to(cr, 22, 22 + fe.ascent);
    cairo_show_text(cr, "TW");
    cairo_destroy(cr);
    bool ok = cairo_surface_write_to_png(surf, png.c_str()) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(surf);
    return ok;
#else
    (void)png;
    return false;
#endif
}

}  // namespace tarnwicket::app
