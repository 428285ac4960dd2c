/*
 * Shows the tray icon and its menu through GTK and an app indicator, and blocks in the GTK loop
 * until someone quits. Menu clicks arrive on the loop's thread and call the functions in the
 * caller's TrayMenu. A stop from another thread is queued as an idle callback, so that GTK itself
 * is touched on the loop's thread.
 */
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <atomic>

#include "app/tray.h"
#include "shell/config.h"
#include "shell/logging.h"

namespace tarnwicket::app {

namespace {

std::atomic<bool> g_loop_running{false};

// Called without a check, so on_open must be set, whereas on_quit may be empty.
void on_open_cb(GtkMenuItem*, gpointer data) { (*static_cast<const TrayMenu*>(data)).on_open(); }

void on_quit_cb(GtkMenuItem*, gpointer data) {
    const auto* m = static_cast<const TrayMenu*>(data);
    if (m->on_quit) m->on_quit();
    gtk_main_quit();
}

gboolean quit_idle(gpointer) {
    // The loop may have ended before this ran, and gtk_main_quit needs a running one.
    if (gtk_main_level() > 0) gtk_main_quit();
    return G_SOURCE_REMOVE;
}

}  // namespace

bool run_tray(const TrayMenu& menu) {
    // Unlike gtk_init, this returns false without a display instead of ending the process.
    if (!gtk_init_check(nullptr, nullptr)) return false;
    auto image = find_tray_image();
    if (image.empty()) {
        image = shell::temp_root() / "tarnwicket-tray.png";
        if (!draw_fallback_icon(image)) return false;
    }
    // The indicator takes an icon name and a folder to search, so "tarnwicket-tray.png" is passed
    // as "tarnwicket-tray" plus its parent path.
    AppIndicator* ind = app_indicator_new("tarnwicket", image.stem().c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    app_indicator_set_icon_theme_path(ind, image.parent_path().c_str());
    app_indicator_set_icon_full(ind, image.stem().c_str(), "tarnwicket");
    app_indicator_set_title(ind, "tarnwicket");
    app_indicator_set_status(ind, APP_INDICATOR_STATUS_ACTIVE);

    GtkWidget* gmenu = gtk_menu_new();
    GtkWidget* open_item = gtk_menu_item_new_with_label("打开 tarnwicket");
    GtkWidget* info_item = gtk_menu_item_new_with_label(menu.info_label.c_str());
    GtkWidget* sep = gtk_separator_menu_item_new();
    GtkWidget* quit_item = gtk_menu_item_new_with_label("退出");
    gtk_widget_set_sensitive(info_item, FALSE);
    // The handlers keep a pointer to the caller's menu, which stays alive because this function
    // blocks until the loop ends.
    g_signal_connect(open_item, "activate", G_CALLBACK(on_open_cb), const_cast<TrayMenu*>(&menu));
    g_signal_connect(quit_item, "activate", G_CALLBACK(on_quit_cb), const_cast<TrayMenu*>(&menu));
    for (GtkWidget* w : {open_item, info_item, sep, quit_item}) gtk_menu_shell_append(GTK_MENU_SHELL(gmenu), w);
    gtk_widget_show_all(gmenu);
    app_indicator_set_menu(ind, GTK_MENU(gmenu));
    // A click on the icon (middle click where the host supports it) opens the UI.
    app_indicator_set_secondary_activate_target(ind, open_item);

    g_loop_running = true;
    gtk_main();
    g_loop_running = false;
    app_indicator_set_status(ind, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(ind);
    return true;
}

void stop_tray() {
    if (g_loop_running) g_idle_add(quit_idle, nullptr);
}

}  // namespace tarnwicket::app
