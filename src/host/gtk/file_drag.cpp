// Remote files dragged out of a window, once downloaded: the left button's state from
// the seat's pointer, and a "text/uri-list" drag of the local copies from an invisible
// widget of the window's screen (the web view keeps its own drag handling to itself).
#include <gtk/gtk.h>

#include "host/file_uri.hpp"
#include "host/gtk/gtk_host.hpp"
#include "host/gtk/main_thread.hpp"
#include "host/gtk/window.hpp"

namespace vornik::gtkhost {

namespace {

struct FileDrag {
    std::vector<std::string> uris;  // NUL-terminated copies for the selection
    std::vector<unsigned char> png;
    std::function<void(bool)> done;
    bool failed = false;
    GtkWidget* source = nullptr;
};

void on_drag_begin(GtkWidget*, GdkDragContext* ctx, gpointer data) {
    auto* d = static_cast<FileDrag*>(data);
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (!loader) return;
    if (gdk_pixbuf_loader_write(loader, d->png.data(), d->png.size(), nullptr) && gdk_pixbuf_loader_close(loader, nullptr)) {
        if (GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_drag_set_icon_pixbuf(ctx, icon, -8, -8);
    } else {
        gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
}

void on_drag_data_get(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer user) {
    auto* d = static_cast<FileDrag*>(user);
    std::vector<gchar*> list;
    for (auto& u : d->uris) list.push_back(u.data());
    list.push_back(nullptr);
    gtk_selection_data_set_uris(data, list.data());
}

gboolean on_drag_failed(GtkWidget*, GdkDragContext*, GtkDragResult, gpointer user) {
    static_cast<FileDrag*>(user)->failed = true;
    return TRUE;  // no animation back to a window that holds nothing to return to
}

void on_drag_end(GtkWidget* widget, GdkDragContext*, gpointer user) {
    auto* d = static_cast<FileDrag*>(user);
    // "drag-failed" comes first when nothing took the files (no target, Escape).
    auto done = std::move(d->done);
    bool dropped = !d->failed;
    // The widget goes once GTK has finished with it; `d` goes with its last signal.
    g_idle_add(
        [](gpointer w) -> gboolean {
            gtk_widget_destroy(GTK_WIDGET(w));
            return G_SOURCE_REMOVE;
        },
        widget);
    if (done) done(dropped);
}

// Main thread: whether the seat's pointer holds the left button, asked of `gw`.
bool pointer_left_down(GdkWindow* gw) {
    if (!gw) return false;
    GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(gw));
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return false;
    GdkModifierType mask{};
    gdk_window_get_device_position(gw, pointer, nullptr, nullptr, &mask);
    return (mask & GDK_BUTTON1_MASK) != 0;
}

}  // namespace

bool GtkHost::left_button_down(std::string_view label) {
    return on_main<bool>(
        [this, label = std::string(label)] {
            Window* w = find(label);
            return pointer_left_down(w && w->window ? gtk_widget_get_window(w->window) : nullptr);
        },
        false);
}

bool GtkHost::start_file_drag(std::string_view label, std::vector<std::string> paths, std::span<const unsigned char> png,
                              std::function<void(bool)> done) {
    if (!m_loop_running) return false;
    auto* d = new FileDrag;
    for (const auto& p : paths) d->uris.push_back(host::file_uri(p));
    d->png.assign(png.begin(), png.end());
    d->done = std::move(done);
    post_main([this, label = std::string(label), d] {
        // A drag that cannot start ends as one that nothing took, so the copies are
        // saved: the window went, or the button came up since the caller asked (a
        // drag begun then would wait for a release that already happened).
        auto no_drag = [d] {
            auto done = std::move(d->done);
            delete d;
            if (done) done(false);
        };
        Window* w = find(label);
        if (!w || !w->window || w->destroying || !gtk_widget_get_window(w->window) || d->uris.empty() ||
            !pointer_left_down(gtk_widget_get_window(w->window))) {
            no_drag();
            return;
        }
        GtkWidget* source = gtk_invisible_new_for_screen(gtk_widget_get_screen(w->window));
        gtk_widget_show(source);
        d->source = source;
        g_signal_connect(source, "drag-begin", G_CALLBACK(on_drag_begin), d);
        g_signal_connect(source, "drag-data-get", G_CALLBACK(on_drag_data_get), d);
        g_signal_connect(source, "drag-failed", G_CALLBACK(on_drag_failed), d);
        g_signal_connect(source, "drag-end", G_CALLBACK(on_drag_end), d);
        g_signal_connect_swapped(source, "destroy", G_CALLBACK(+[](gpointer p) { delete static_cast<FileDrag*>(p); }), d);
        GtkTargetList* targets = gtk_target_list_new(nullptr, 0);
        gtk_target_list_add_uri_targets(targets, 0);
        GdkDragContext* ctx = gtk_drag_begin_with_coordinates(source, targets, GDK_ACTION_COPY, 1, nullptr, -1, -1);
        gtk_target_list_unref(targets);
        if (!ctx) {
            // No drag (the pointer could not be grabbed): saved as with the button up.
            auto done = std::move(d->done);
            gtk_widget_destroy(source);  // its "destroy" frees `d`
            if (done) done(false);
        }
    });
    return true;
}

}  // namespace vornik::gtkhost
