#include "host/permissions.hpp"

#include <stdexcept>

#include <fmt/format.h>

namespace vornik::host {

namespace {

// One plug-in as data: its commands and its default set (command names, turned into
// "allow-" permissions). Every permission of these manifests follows one rule:
// "allow-"/"deny-" + the command with "_" written as "-".
struct ManifestSpec {
    const char* key;
    std::vector<const char*> commands;
    std::vector<const char*> default_commands;
};

const std::vector<ManifestSpec>& manifest_specs() {
    static const std::vector<ManifestSpec> specs = {
        {"core:app",
         {"app_hide", "app_show", "bundle_type", "default_window_icon", "exit", "fetch_data_store_identifiers",
          "identifier", "name", "register_listener", "remove_data_store", "remove_listener", "set_app_theme",
          "set_dock_visibility", "supports_multiple_windows", kToolkitVersionCommand, "version"},
         {"version", "name", kToolkitVersionCommand, "identifier", "bundle_type", "register_listener", "remove_listener",
          "supports_multiple_windows"}},
        {"core:event", {"emit", "emit_to", "listen", "unlisten"}, {"listen", "unlisten", "emit", "emit_to"}},
        {"core:image", {"from_bytes", "from_path", "new", "rgba", "size"}, {"new", "from_bytes", "from_path", "rgba", "size"}},
        {"core:menu",
         {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup", "prepend",
          "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp", "set_as_window_menu",
          "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon", "set_text", "text"},
         {"new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup", "create_default",
          "set_as_app_menu", "set_as_window_menu", "text", "set_text", "is_enabled", "set_enabled", "set_accelerator",
          "set_as_windows_menu_for_nsapp", "set_as_help_menu_for_nsapp", "is_checked", "set_checked", "set_icon"}},
        {"core:path",
         {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"},
         {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename", "is_absolute"}},
        {"core:resources", {"close"}, {"close"}},
        {"core:tray",
         {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template", "set_menu",
          "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"},
         {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title", "set_visible",
          "set_temp_dir_path", "set_icon_as_template", "set_icon_with_as_template", "set_show_menu_on_left_click"}},
        {"core:webview",
         {"clear_all_browsing_data", "create_webview", "create_webview_window", "get_all_webviews",
          "internal_toggle_devtools", "print", "reparent", "set_webview_auto_resize", "set_webview_background_color",
          "set_webview_focus", "set_webview_position", "set_webview_size", "set_webview_zoom", "webview_close",
          "webview_hide", "webview_position", "webview_show", "webview_size"},
         {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"}},
        {"core:window",
         {"activity_name", "available_monitors", "center", "close", "create", "current_monitor", "cursor_position",
          "destroy", "get_all_windows", "hide", "inner_position", "inner_size", "internal_toggle_maximize",
          "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused", "is_fullscreen",
          "is_maximizable", "is_maximized", "is_minimizable", "is_minimized", "is_resizable", "is_visible", "maximize",
          "minimize", "monitor_from_point", "outer_position", "outer_size", "primary_monitor", "request_user_attention",
          "scale_factor", "scene_identifier", "set_always_on_bottom", "set_always_on_top", "set_background_color",
          "set_badge_count", "set_badge_label", "set_closable", "set_content_protected", "set_cursor_grab",
          "set_cursor_icon", "set_cursor_position", "set_cursor_visible", "set_decorations", "set_effects",
          "set_enabled", "set_focus", "set_focusable", "set_fullscreen", "set_fullscreen_on_monitor", "set_icon",
          "set_ignore_cursor_events", "set_max_size", "set_maximizable", "set_min_size", "set_minimizable",
          "set_overlay_icon", "set_position", "set_progress_bar", "set_resizable", "set_shadow", "set_simple_fullscreen",
          "set_size", "set_size_constraints", "set_skip_taskbar", "set_theme", "set_title", "set_title_bar_style",
          "set_visible_on_all_workspaces", "show", "start_dragging", "start_resize_dragging", "theme", "title",
          "toggle_maximize", "unmaximize", "unminimize"},
         {"get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size", "outer_size",
          "is_fullscreen", "is_minimized", "is_maximized", "is_focused", "is_decorated", "is_resizable", "is_maximizable",
          "is_minimizable", "is_closable", "is_visible", "is_enabled", "title", "current_monitor", "primary_monitor",
          "monitor_from_point", "available_monitors", "cursor_position", "theme", "is_always_on_top", "activity_name",
          "scene_identifier", "internal_toggle_maximize"}},
        {"process", {"exit", "restart"}, {"exit", "restart"}},
        {"updater", {"check", "download", "download_and_install", "install"},
         {"check", "download", "install", "download_and_install"}},
    };
    return specs;
}

std::string hyphenated(std::string_view command) {
    std::string s(command);
    for (auto& c : s)
        if (c == '_') c = '-';
    return s;
}

Permission allow(std::string id, std::string command) { return Permission{std::move(id), std::nullopt, {std::move(command)}, {}}; }
Permission deny(std::string id, std::string command) { return Permission{std::move(id), std::nullopt, {}, {std::move(command)}}; }

void store(PermissionManifest& m, Permission p) {
    std::string key = p.identifier;
    m.permissions.insert_or_assign(std::move(key), std::move(p));
}

PermissionManifest ruled_manifest(const ManifestSpec& spec) {
    PermissionManifest m;
    PermissionSet def{"default", "", {}};
    for (const char* c : spec.default_commands) def.permissions.push_back("allow-" + hyphenated(c));
    m.default_set = std::move(def);
    for (const char* c : spec.commands) {
        store(m, allow("allow-" + hyphenated(c), c));
        store(m, deny("deny-" + hyphenated(c), c));
    }
    return m;
}

// The dialog plug-in's ask and confirm permissions grant or refuse the message
// command itself; no command "ask" or "confirm" exists.
PermissionManifest dialog_manifest() {
    PermissionManifest m;
    m.default_set = PermissionSet{"default", "", {"allow-message", "allow-save", "allow-open"}};
    for (const char* id : {"ask", "confirm", "message"}) {
        store(m, allow(std::string("allow-") + id, "message"));
        store(m, deny(std::string("deny-") + id, "message"));
    }
    for (const char* c : {"open", "save"}) {
        store(m, allow(std::string("allow-") + c, c));
        store(m, deny(std::string("deny-") + c, c));
    }
    return m;
}

PermissionManifest core_manifest() {
    PermissionManifest m;
    m.default_set = PermissionSet{"default", "",
                                  {"core:path:default", "core:event:default", "core:window:default", "core:webview:default",
                                   "core:app:default", "core:image:default", "core:resources:default", "core:menu:default",
                                   "core:tray:default"}};
    return m;
}

// Grant of the interface's windows, as permission references.
const std::vector<const char*>& window_grant() {
    static const std::vector<const char*> grant = {
        "core:default",
        "core:window:default",
        "core:event:default",
        "core:window:allow-close",
        "core:window:allow-destroy",
        "core:window:allow-minimize",
        "core:window:allow-set-focus",
        "core:window:allow-set-position",
        "core:window:allow-set-size",
        "core:window:allow-start-dragging",
        "core:window:allow-toggle-maximize",
        "core:webview:allow-create-webview-window",
        "dialog:default",
        "process:default",
        "updater:default",
    };
    return grant;
}

[[noreturn]] void unwrap_failed(const std::string& why) {
    throw std::runtime_error("called `Result::unwrap()` on an `Err` value: " + why);
}

// Walks one reference ("plugin:identifier", or bare within `current`) down to its
// permissions, in order.
void collect(const PermissionCatalog& catalog, std::string_view current, std::string_view ref,
             std::vector<std::pair<std::string, const Permission*>>& out, int depth) {
    if (depth > 8) unwrap_failed(fmt::format("permission reference loop at {}", ref));
    std::string plugin(current), id(ref);
    if (auto colon = ref.rfind(':'); colon != std::string_view::npos) {
        plugin = std::string(ref.substr(0, colon));
        id = std::string(ref.substr(colon + 1));
    }
    auto m = catalog.find(plugin);
    if (m == catalog.end()) unwrap_failed(fmt::format("unknown plug-in {} in {}", plugin, ref));
    const PermissionManifest& manifest = m->second;
    const PermissionSet* set = nullptr;
    if (id == "default" && manifest.default_set) set = &*manifest.default_set;
    else if (auto s = manifest.permission_sets.find(id); s != manifest.permission_sets.end()) set = &s->second;
    if (set) {
        for (const auto& member : set->permissions) collect(catalog, plugin, member, out, depth + 1);
        return;
    }
    auto p = manifest.permissions.find(id);
    if (p == manifest.permissions.end()) unwrap_failed(fmt::format("unknown permission {}", ref));
    out.emplace_back(plugin, &p->second);
}

}  // namespace

PermissionCatalog build_permission_catalog() {
    PermissionCatalog catalog;
    catalog.insert_or_assign("core", core_manifest());
    for (const auto& spec : manifest_specs()) catalog.insert_or_assign(spec.key, ruled_manifest(spec));
    catalog.insert_or_assign("dialog", dialog_manifest());
    return catalog;
}

Result<LabelPattern> LabelPattern::compile(std::string_view text) {
    // Of the glob syntax only "*" is used; the other special characters would need
    // classes and escapes this program never writes, so they are refused.
    for (char c : text)
        if (c == '?' || c == '[' || c == ']' || c == '{' || c == '}' || c == '\\')
            return fail(fmt::format("unsupported glob character `{}` in {}", c, text));
    LabelPattern p;
    p.m_text = std::string(text);
    return p;
}

bool LabelPattern::matches(std::string_view label) const {
    // Classic two-pointer wildcard match with backtracking to the last "*".
    std::string_view pat = m_text;
    std::size_t p = 0, s = 0, star = std::string_view::npos, mark = 0;
    while (s < label.size()) {
        if (p < pat.size() && pat[p] != '*' && pat[p] == label[s]) {
            ++p;
            ++s;
        } else if (p < pat.size() && pat[p] == '*') {
            star = p++;
            mark = s;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            s = ++mark;
        } else {
            return false;
        }
    }
    while (p < pat.size() && pat[p] == '*') ++p;
    return p == pat.size();
}

std::string command_key(std::string_view plugin_key, std::string_view command) {
    std::string_view plugin = plugin_key;
    if (plugin.starts_with("core:")) plugin.remove_prefix(5);
    return fmt::format("plugin:{}|{}", plugin, command);
}

ResolvedPermissions resolve_window_permissions(const PermissionCatalog& catalog) {
    ResolvedPermissions set;
    std::vector<std::pair<std::string, const Permission*>> granted;
    for (const char* ref : window_grant()) collect(catalog, "", ref, granted, 0);
    for (const auto& [plugin, permission] : granted) {
        for (const auto& cmd : permission->commands_allowed) {
            ResolvedEntry entry;
            for (const char* text : kWindowLabelPatterns) {
                auto p = LabelPattern::compile(text);
                if (!p) unwrap_failed(p.error().message());
                entry.windows.push_back(std::move(*p));
            }
            set.allowed[command_key(plugin, cmd)].push_back(std::move(entry));
        }
        for (const auto& cmd : permission->commands_denied) {
            ResolvedEntry entry;
            set.denied[command_key(plugin, cmd)].push_back(std::move(entry));
        }
    }
    return set;
}

namespace {
bool fits(const ResolvedEntry& e, const CallOrigin& origin) {
    if (e.local != origin.local_page) return false;
    for (const auto& w : e.webviews)
        if (w.matches(origin.webview)) return true;
    for (const auto& w : e.windows)
        if (w.matches(origin.window)) return true;
    return false;
}
}  // namespace

Result<std::vector<const ResolvedEntry*>> check_command(const ResolvedPermissions& set, std::string_view key,
                                                        const CallOrigin& origin) {
    std::vector<const ResolvedEntry*> kept;
    bool denied = false;
    if (auto d = set.denied.find(std::string(key)); d != set.denied.end())
        for (const auto& e : d->second)
            if (e.local == origin.local_page) denied = true;
    if (!denied)
        if (auto a = set.allowed.find(std::string(key)); a != set.allowed.end())
            for (const auto& e : a->second)
                if (fits(e, origin)) kept.push_back(&e);
    if (!kept.empty()) return kept;
    if (key == kChannelFetchCommand) return kept;
    if (!key.starts_with("plugin:") && !set.app_command_check) return kept;
    return fail(fmt::format("Command {} not allowed by ACL", key));
}

}  // namespace vornik::host

namespace vornik::host {

bool app_command_allowed(const CallOrigin& origin) {
    if (!origin.local_page) return false;
    for (const char* text : kWindowLabelPatterns) {
        auto pattern = LabelPattern::compile(text);
        if (pattern && pattern->matches(origin.window)) return true;
    }
    return false;
}

}  // namespace vornik::host
