// The framework commands ("plugin:<plugin>|<command>") the interface calls beside the
// program's own: windows, events between windows, dialogs, exit and restart, the
// program's identity. Each call is checked against the window permission set first.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/command_table.hpp"
#include "host/context.hpp"
#include "host/permissions.hpp"

namespace vornik::host {

// Event names of the window notifications a page receives (payload {label, ...}).
inline constexpr char kEventWindowMoved[] = "window:moved";            // {label, x, y}
inline constexpr char kEventWindowResized[] = "window:resized";        // {label, width, height}
inline constexpr char kEventWindowFocus[] = "window:focus";            // {label, focused}
inline constexpr char kEventCloseRequested[] = "window:close-requested";  // {label}
inline constexpr char kEventWindowCreated[] = "window:created";        // {label}, to every window
inline constexpr char kEventWindowDestroyed[] = "window:destroyed";    // {label}, to every window

// Cross-window messages of the interface all carry this prefix.
inline constexpr char kWindowMessagePrefix[] = "vornik-";

// Runs one framework command for `origin` (ACL check first); answers through the
// request's reply, possibly later (dialogs).
void handle_framework_request(const AppContext& ctx, app::App& app, app::CommandRequest&& request,
                              const CallOrigin& origin);

// The hosts' single entry: framework commands go to the handler above, everything
// else to the program's command table.
void route_request(const app::CommandTable& table, const AppContext& ctx, app::App& app, app::CommandRequest&& request,
                   const CallOrigin& origin);

// Drops the listen registrations of a window that is gone.
void forget_window_listeners(std::string_view label);

// The framework command's arguments with the nested shapes of the framework's own
// JavaScript API laid flat ("options", "value.Physical", custom message buttons).
Json flatten_framework_args(const Json& args);

// Labels the interface may give a window: ASCII letters, digits, "-", "/", ":", "_".
bool valid_window_label(std::string_view label);

// The path and query of an application URL ("index.html?x=1", "/index.html",
// "vornik://localhost/index.html?x=1"), always beginning with "/"; nothing for any
// other origin or scheme.
std::optional<std::string> app_relative_url(std::string_view url, std::string_view app_origin);

}  // namespace vornik::host
