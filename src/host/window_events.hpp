// The tray icon, its menu and the rule that turns closing the main window into
// hiding every window. The hosts call these from their loop thread.
#pragma once

#include <string_view>

#include "app/app.hpp"
#include "core/error.hpp"
#include "core/json.hpp"

namespace vornik::host {

inline constexpr char kTrayOpen[] = "tray-open";
inline constexpr char kTrayQuit[] = "tray-quit";

// The effective settings through the store's hook, or {} while no store is wired.
Json current_settings();

// Builds the tray icon "main" with its two items; the setup step's tray hook.
Result<Unit> install_tray_icon(app::App& app);

// "tray-open" shows every window, "tray-quit" exits with 0; other ids do nothing.
void handle_tray_menu_event(app::App& app, std::string_view item);

// Shows and restores every window, then focuses "main".
void show_all_windows(Host& host);

// Whether a close request of `label` must hide every window instead: only for
// "main", only with a tray icon that a tray host really shows (else the window could
// not be brought back), and only while `closeToTray` is not the boolean false.
bool close_hides_windows(std::string_view label, bool tray_installed, bool tray_present, const Json& settings);

enum class CloseOutcome { Close, Hidden };

// The window-event handler for a close request (the user's or the page's).
CloseOutcome handle_close_request(app::App& app, std::string_view label);

}  // namespace vornik::host
