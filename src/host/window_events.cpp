#include "host/window_events.hpp"

#include "app/setup.hpp"
#include "host/context.hpp"

namespace vornik::host {

Json current_settings() {
    const auto& hooks = app::setup_hooks();
    if (!hooks.effective_settings) return Json::object();
    try {
        return hooks.effective_settings();
    } catch (const std::exception&) {
        return Json::object();
    }
}

Result<Unit> install_tray_icon(app::App& app) {
    TraySpec spec;
    spec.id = "main";
    spec.tooltip = kProductName;
    spec.items = {{kTrayOpen, "Открыть Vornik"}, {kTrayQuit, "Выйти"}};
    if (const AppContext* ctx = current_context(); ctx && ctx->default_window_icon) spec.icon_png = ctx->icon_png;
    return app.host().install_tray(spec, [&app](std::string_view item) { handle_tray_menu_event(app, item); });
}

void handle_tray_menu_event(app::App& app, std::string_view item) {
    if (item == kTrayOpen) show_all_windows(app.host());
    else if (item == kTrayQuit) app.exit(0);
}

void show_all_windows(Host& host) {
    auto labels = host.window_labels();
    for (const auto& label : labels) {
        host.show(label);
        host.restore(label);
    }
    for (const auto& label : labels)
        if (label == "main") host.focus(label);
}

bool close_hides_windows(std::string_view label, bool tray_installed, bool tray_present, const Json& settings) {
    if (label != "main" || !tray_installed || !tray_present) return false;
    const Json* v = find_member(settings, "closeToTray");
    return !(v && v->is_boolean() && !v->get<bool>());
}

CloseOutcome handle_close_request(app::App& app, std::string_view label) {
    if (label != "main" || !app::tray_installed()) return CloseOutcome::Close;
    if (!close_hides_windows(label, true, app.host().tray_present(), current_settings())) return CloseOutcome::Close;
    for (const auto& l : app.host().window_labels()) app.host().hide(l);
    return CloseOutcome::Hidden;
}

}  // namespace vornik::host
