// The tray icon through libayatana-appindicator (StatusNotifierItem). An indicator
// has no left-click event of its own: its secondary activation (a middle click in
// most tray hosts) and the first menu item stand in for the left click that shows
// every window.
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include "host/gtk/gtk_host.hpp"
#include "host/gtk/main_thread.hpp"
#include "host/gtk/tray.hpp"

namespace vornik::gtkhost {

namespace fs = std::filesystem;


namespace {

// Whether a StatusNotifier host is on the session bus now.
bool watcher_present() {
    GError* err = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (!bus) {
        if (err) g_error_free(err);
        return false;
    }
    GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                              "NameHasOwner", g_variant_new("(s)", "org.kde.StatusNotifierWatcher"),
                                              G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
    bool owned = false;
    if (r) {
        gboolean b = FALSE;
        g_variant_get(r, "(b)", &b);
        owned = b;
        g_variant_unref(r);
    }
    g_object_unref(bus);
    return owned;
}

// The indicator takes icons by name from a folder; ours is written to a private one.
fs::path write_icon(std::span<const unsigned char> png) {
    const char* runtime = g_get_user_runtime_dir();
    fs::path dir = fs::path(runtime && *runtime ? runtime : g_get_tmp_dir()) / fmt::format("vornik-tray-{}", ::getpid());
    std::error_code ec;
    fs::create_directories(dir, ec);
    fs::permissions(dir, fs::perms::owner_all, ec);
    std::ofstream(dir / "vornik-tray.png", std::ios::binary).write(reinterpret_cast<const char*>(png.data()),
                                                                   static_cast<std::streamsize>(png.size()));
    return dir;
}

}  // namespace

Result<Unit> GtkHost::install_tray(const host::TraySpec& spec, std::function<void(std::string_view)> on_item) {
    if (m_tray) return Unit{};
    auto tray = std::make_unique<Tray>();
    tray->on_item = std::move(on_item);
    std::string icon_name = "application-x-executable";
    if (!spec.icon_png.empty()) {
        tray->icon_dir = write_icon(host::embedded_blob_icon_128().empty() ? spec.icon_png : host::embedded_blob_icon_128());
        icon_name = "vornik-tray";
    }
    tray->indicator = app_indicator_new(fmt::format("{}-{}", host::kIdentifier, spec.id).c_str(), icon_name.c_str(),
                                        APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!tray->indicator) return fail("индикатор не создан");
    if (!tray->icon_dir.empty()) {
        // With no tray host on the bus the indicator falls back to an icon of its own and
        // looks for this folder in the icon theme's search path; its loop runs on past the
        // list's end while it reads nulls, through whatever memory follows, unless it finds
        // the folder. So the folder is there before it looks.
        gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), tray->icon_dir.c_str());
        app_indicator_set_icon_theme_path(tray->indicator, tray->icon_dir.c_str());
        app_indicator_set_icon_full(tray->indicator, icon_name.c_str(), spec.tooltip.c_str());
    }
    app_indicator_set_title(tray->indicator, spec.tooltip.c_str());
    tray->menu = gtk_menu_new();
    GtkWidget* first = nullptr;
    for (const auto& item : spec.items) {
        GtkWidget* mi = gtk_menu_item_new_with_label(item.text.c_str());
        tray->ids.push_back(item.id);
        g_object_set_data_full(G_OBJECT(mi), "vornik-id", g_strdup(item.id.c_str()), g_free);
        g_signal_connect(mi, "activate", G_CALLBACK(+[](GtkMenuItem* m, gpointer p) {
                             auto* t = static_cast<Tray*>(p);
                             const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(m), "vornik-id"));
                             if (t->on_item && id) t->on_item(id);
                         }),
                         tray.get());
        gtk_menu_shell_append(GTK_MENU_SHELL(tray->menu), mi);
        if (!first) first = mi;
    }
    gtk_widget_show_all(tray->menu);
    app_indicator_set_menu(tray->indicator, GTK_MENU(tray->menu));
    if (first) app_indicator_set_secondary_activate_target(tray->indicator, first);
    g_signal_connect(tray->indicator, "connection-changed", G_CALLBACK(+[](AppIndicator*, gboolean connected, gpointer p) {
                         static_cast<Tray*>(p)->connected = connected;
                     }),
                     tray.get());
    app_indicator_set_status(tray->indicator, APP_INDICATOR_STATUS_ACTIVE);
    tray->connected = watcher_present();
    m_tray = std::move(tray);
    return Unit{};
}

bool GtkHost::tray_present() {
    return on_main<bool>([this] { return m_tray && m_tray->connected; }, false);
}

}  // namespace vornik::gtkhost
