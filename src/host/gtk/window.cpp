#include "host/gtk/window.hpp"

#include <fmt/format.h>

#include "core/json.hpp"
#include "host/framework.hpp"
#include "host/gtk/gtk_host.hpp"

namespace vornik::gtkhost {

namespace {

GdkWindowEdge edge_at(GtkWidget* win, double x, double y, bool* hit) {
    int w = gtk_widget_get_allocated_width(win), h = gtk_widget_get_allocated_height(win);
    constexpr int kCorner = 12;  // corners are easier to catch than the thin strip
    bool left = x < kResizeBorder, right = x >= w - kResizeBorder, top = y < kResizeBorder, bottom = y >= h - kResizeBorder;
    bool near_left = x < kCorner, near_right = x >= w - kCorner, near_top = y < kCorner, near_bottom = y >= h - kCorner;
    *hit = left || right || top || bottom;
    if ((top && near_left) || (left && near_top)) return GDK_WINDOW_EDGE_NORTH_WEST;
    if ((top && near_right) || (right && near_top)) return GDK_WINDOW_EDGE_NORTH_EAST;
    if ((bottom && near_left) || (left && near_bottom)) return GDK_WINDOW_EDGE_SOUTH_WEST;
    if ((bottom && near_right) || (right && near_bottom)) return GDK_WINDOW_EDGE_SOUTH_EAST;
    if (top) return GDK_WINDOW_EDGE_NORTH;
    if (bottom) return GDK_WINDOW_EDGE_SOUTH;
    if (left) return GDK_WINDOW_EDGE_WEST;
    return GDK_WINDOW_EDGE_EAST;
}

const char* cursor_name(GdkWindowEdge e) {
    switch (e) {
        case GDK_WINDOW_EDGE_NORTH_WEST: return "nw-resize";
        case GDK_WINDOW_EDGE_NORTH_EAST: return "ne-resize";
        case GDK_WINDOW_EDGE_SOUTH_WEST: return "sw-resize";
        case GDK_WINDOW_EDGE_SOUTH_EAST: return "se-resize";
        case GDK_WINDOW_EDGE_NORTH: return "n-resize";
        case GDK_WINDOW_EDGE_SOUTH: return "s-resize";
        case GDK_WINDOW_EDGE_WEST: return "w-resize";
        default: return "e-resize";
    }
}

// Presses in the border strip (the toplevel's own surface) start a resize.
gboolean on_border_press(GtkWidget* widget, GdkEventButton* ev, gpointer data) {
    auto* w = static_cast<Window*>(data);
    if (ev->window != gtk_widget_get_window(widget) || ev->button != 1 || w->maximized || !w->resizable) return FALSE;
    bool hit = false;
    GdkWindowEdge edge = edge_at(widget, ev->x, ev->y, &hit);
    if (!hit) return FALSE;
    gtk_window_begin_resize_drag(GTK_WINDOW(widget), edge, ev->button, static_cast<gint>(ev->x_root),
                                 static_cast<gint>(ev->y_root), ev->time);
    return TRUE;
}

gboolean on_border_motion(GtkWidget* widget, GdkEventMotion* ev, gpointer data) {
    auto* w = static_cast<Window*>(data);
    GdkWindow* gw = gtk_widget_get_window(widget);
    if (ev->window != gw) return FALSE;
    bool hit = false;
    GdkWindowEdge edge = edge_at(widget, ev->x, ev->y, &hit);
    GdkCursor* cursor = hit && !w->maximized && w->resizable
                            ? gdk_cursor_new_from_name(gtk_widget_get_display(widget), cursor_name(edge))
                            : nullptr;
    gdk_window_set_cursor(gw, cursor);
    if (cursor) g_object_unref(cursor);
    return FALSE;
}

// Files dragged in from outside: the view never sees them as a page drop (it would
// navigate to the file); the page hears "window:drag-drop" with the local paths and the
// point in the view instead. Drags of anything else go to the page as before.
GdkAtom uri_list_atom() { return gdk_atom_intern_static_string("text/uri-list"); }

bool offers_uri_list(GdkDragContext* ctx) {
    return g_list_find(gdk_drag_context_list_targets(ctx), uri_list_atom()) != nullptr;
}

gboolean on_view_drag_motion(GtkWidget*, GdkDragContext* ctx, gint, gint, guint time, gpointer) {
    if (!offers_uri_list(ctx)) return FALSE;
    gdk_drag_status(ctx, GDK_ACTION_COPY, time);
    return TRUE;
}

gboolean on_view_drag_drop(GtkWidget* widget, GdkDragContext* ctx, gint, gint, guint time, gpointer) {
    if (!offers_uri_list(ctx)) return FALSE;
    gtk_drag_get_data(widget, ctx, uri_list_atom(), time);
    return TRUE;
}

void on_view_drag_data(GtkWidget* widget, GdkDragContext* ctx, gint x, gint y, GtkSelectionData* data, guint,
                       guint time, gpointer user) {
    if (gtk_selection_data_get_target(data) != uri_list_atom()) return;
    g_signal_stop_emission_by_name(widget, "drag-data-received");
    auto* w = static_cast<Window*>(user);
    Json paths = Json::array();
    if (gchar** uris = gtk_selection_data_get_uris(data)) {
        for (gchar** u = uris; *u; ++u) {
            // Only local files: a remote URI names nothing this side can read.
            if (gchar* path = g_filename_from_uri(*u, nullptr, nullptr)) {
                paths.push_back(std::string(path));
                g_free(path);
            }
        }
        g_strfreev(uris);
    }
    gtk_drag_finish(ctx, !paths.empty(), FALSE, time);
    if (!paths.empty() && w->host)
        w->host->emit_to(w->label, "window:drag-drop", Json{{"label", w->label}, {"paths", paths}, {"x", x}, {"y", y}});
}

gboolean on_view_press(GtkWidget*, GdkEventButton* ev, gpointer data) {
    auto* w = static_cast<Window*>(data);
    if (ev->type == GDK_BUTTON_PRESS) {
        w->press_button = ev->button;
        w->press_x = static_cast<gint>(ev->x_root);
        w->press_y = static_cast<gint>(ev->y_root);
        w->press_time = ev->time;
        w->pointer_down = true;
    }
    return FALSE;  // the page gets every press
}

gboolean on_view_release(GtkWidget*, GdkEventButton*, gpointer data) {
    static_cast<Window*>(data)->pointer_down = false;
    return FALSE;
}

gboolean on_configure(GtkWidget* widget, GdkEventConfigure* ev, gpointer data) {
    auto* w = static_cast<Window*>(data);
    int scale = gtk_widget_get_scale_factor(widget);
    if (ev->x != w->x || ev->y != w->y) {
        w->x = ev->x;
        w->y = ev->y;
        w->host->notify(*w, host::kEventWindowMoved, Json{{"label", w->label}, {"x", ev->x * scale}, {"y", ev->y * scale}});
    }
    if (ev->width != w->width || ev->height != w->height) {
        w->width = ev->width;
        w->height = ev->height;
        int border = w->maximized ? 0 : kResizeBorder;
        w->host->notify(*w, host::kEventWindowResized,
                        Json{{"label", w->label}, {"width", std::max(0, ev->width - 2 * border) * scale},
                             {"height", std::max(0, ev->height - 2 * border) * scale}});
    }
    return FALSE;
}

gboolean on_state(GtkWidget* widget, GdkEventWindowState* ev, gpointer data) {
    auto* w = static_cast<Window*>(data);
    w->minimized = (ev->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    bool maximized = (ev->new_window_state & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN)) != 0;
    if (maximized != w->maximized) {
        w->maximized = maximized;
        gtk_container_set_border_width(GTK_CONTAINER(widget), maximized ? 0 : kResizeBorder);
    }
    return FALSE;
}

gboolean on_focus(GtkWidget*, GdkEventFocus* ev, gpointer data) {
    auto* w = static_cast<Window*>(data);
    bool in = ev->in != 0;
    if (!in) w->keys_down.clear();  // their releases go to another window
    if (in != w->focused) {
        w->focused = in;
        w->host->notify(*w, host::kEventWindowFocus, Json{{"label", w->label}, {"focused", in}});
    }
    return FALSE;
}

gboolean on_key_event(GtkWidget*, GdkEventKey* ev, gpointer data) {
    auto* w = static_cast<Window*>(data);
    return w->host->on_key(*w, ev) ? TRUE : FALSE;
}

gboolean on_grab_broken_event(GtkWidget*, GdkEventGrabBroken* ev, gpointer data) {
    auto* w = static_cast<Window*>(data);
    w->host->on_grab_broken(*w, ev);
    return FALSE;
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    w->host->on_close_request(*w);
    return TRUE;  // the host destroys the window itself when it may close
}

void on_destroy(GtkWidget*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    w->host->on_destroyed(*w);
}

void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* w = static_cast<Window*>(data);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value)) return;
    gchar* text = jsc_value_to_string(value);
    std::string s = text ? text : "";
    g_free(text);
    w->host->on_script_message(*w, s);
}

bool is_app_uri(const char* uri) {
    return uri && (g_str_has_prefix(uri, "vornik://localhost/") || g_strcmp0(uri, "vornik://localhost") == 0);
}

void open_externally(const char* uri) {
    // Only web links leave the program; every other scheme (file:, custom handlers)
    // could start arbitrary programs through the desktop's handlers.
    if (!uri || !(g_str_has_prefix(uri, "https://") || g_str_has_prefix(uri, "http://"))) return;
    GError* err = nullptr;
    if (!g_app_info_launch_default_for_uri(uri, nullptr, &err)) {
        std::string line = fmt::format("ссылка не открыта: {}\n", err ? err->message : "?");
        std::fputs(line.c_str(), stderr);
        if (err) g_error_free(err);
    }
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && (is_app_uri(uri) || g_strcmp0(uri, "about:blank") == 0)) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    // Leaving the app's origin in this window, or a new window for any address:
    // the interface opens its own windows through the framework, links go outside.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || webkit_navigation_action_is_user_gesture(action))
        open_externally(uri);
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
    return TRUE;  // no browser menu; the interface draws its own
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    if (event == WEBKIT_LOAD_STARTED) ++static_cast<Window*>(data)->generation;
}

gboolean on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* w = static_cast<Window*>(data);
    std::string line = fmt::format("процесс страницы окна {} завершился ({}), страница перезагружается\n", w->label,
                                   static_cast<int>(reason));
    std::fputs(line.c_str(), stderr);
    if (!w->destroying) webkit_web_view_reload(w->view);
    return FALSE;
}

}  // namespace

void build_window(Window& w, WebKitWebContext* web, double width, double height, double min_width, double min_height,
                  bool skip_taskbar, bool focus) {
    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    w.window = win;
    gtk_widget_set_name(win, "vornik-window");
    gtk_window_set_decorated(GTK_WINDOW(win), FALSE);
    gtk_window_set_resizable(GTK_WINDOW(win), w.resizable);
    gtk_window_set_default_size(GTK_WINDOW(win), static_cast<int>(width), static_cast<int>(height));
    GdkGeometry geo{};
    geo.min_width = static_cast<int>(min_width);
    geo.min_height = static_cast<int>(min_height);
    gtk_window_set_geometry_hints(GTK_WINDOW(win), nullptr, &geo, GDK_HINT_MIN_SIZE);
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(win), skip_taskbar);
    gtk_window_set_skip_pager_hint(GTK_WINDOW(win), skip_taskbar);
    gtk_window_set_focus_on_map(GTK_WINDOW(win), focus);
    gtk_window_set_accept_focus(GTK_WINDOW(win), TRUE);
    gtk_container_set_border_width(GTK_CONTAINER(win), kResizeBorder);
    gtk_widget_add_events(win, GDK_BUTTON_PRESS_MASK | GDK_POINTER_MOTION_MASK | GDK_STRUCTURE_MASK | GDK_FOCUS_CHANGE_MASK);

    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    g_signal_connect(ucm, "script-message-received::vornik", G_CALLBACK(on_script_message), &w);
    webkit_user_content_manager_register_script_message_handler(ucm, "vornik");
    std::string boot = fmt::format("window.__VORNIK__ = Object.freeze({{ host: \"gtk\", label: {} }});",
                                   Json(w.label).dump());
    WebKitUserScript* script = webkit_user_script_new(boot.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, script);
    webkit_user_script_unref(script);

    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager", ucm, nullptr));
    g_object_unref(ucm);
    w.view = view;
    GdkRGBA bg{13 / 255.0, 17 / 255.0, 23 / 255.0, 1.0};
    webkit_web_view_set_background_color(view, &bg);
    WebKitSettings* settings = webkit_web_view_get_settings(view);
#ifdef VORNIK_DEVELOPER_EXTRAS
    webkit_settings_set_enable_developer_extras(settings, TRUE);
#else
    webkit_settings_set_enable_developer_extras(settings, FALSE);
#endif
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_page_cache(settings, FALSE);
    if (g_getenv("VORNIK_CONSOLE")) webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);

    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &w);
    g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), &w);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &w);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &w);
    g_signal_connect(view, "button-press-event", G_CALLBACK(on_view_press), &w);
    g_signal_connect(view, "button-release-event", G_CALLBACK(on_view_release), &w);
    g_signal_connect(view, "drag-motion", G_CALLBACK(on_view_drag_motion), &w);
    g_signal_connect(view, "drag-drop", G_CALLBACK(on_view_drag_drop), &w);
    g_signal_connect(view, "drag-data-received", G_CALLBACK(on_view_drag_data), &w);

    g_signal_connect(win, "button-press-event", G_CALLBACK(on_border_press), &w);
    g_signal_connect(win, "motion-notify-event", G_CALLBACK(on_border_motion), &w);
    g_signal_connect(win, "configure-event", G_CALLBACK(on_configure), &w);
    g_signal_connect(win, "window-state-event", G_CALLBACK(on_state), &w);
    g_signal_connect(win, "focus-in-event", G_CALLBACK(on_focus), &w);
    g_signal_connect(win, "focus-out-event", G_CALLBACK(on_focus), &w);
    // Before the window's own handler, which hands keys to the view.
    g_signal_connect(win, "key-press-event", G_CALLBACK(on_key_event), &w);
    g_signal_connect(win, "key-release-event", G_CALLBACK(on_key_event), &w);
    g_signal_connect(win, "grab-broken-event", G_CALLBACK(on_grab_broken_event), &w);
    g_signal_connect(win, "delete-event", G_CALLBACK(on_delete), &w);
    g_signal_connect(win, "destroy", G_CALLBACK(on_destroy), &w);

    gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));
}

}  // namespace vornik::gtkhost
