// The one-time setup step that runs before the user can do anything: profile lock,
// schema check, shared state, tray, action log, "app.start", accelerator switch-off.
// Steps owned by subsystems that land later are hooks; an empty hook is skipped.
#pragma once

#include <functional>

#include "app/app.hpp"
#include "core/error.hpp"
#include "core/json.hpp"

namespace vornik::app {

struct SetupHooks {
    // The effective settings (stored over defaults, policy on top). Owner: the store.
    std::function<Json()> effective_settings;
    // Installs the tray icon; an error is reported and start-up goes on. Owner: the host.
    std::function<Result<Unit>(App&)> install_tray;
    // Follows the action-log settings (announce = false at start). Owner: the policy.
    std::function<void(const Json& settings, bool announce)> apply_action_log_settings;
    // Appends "app.start" when the action log is on. Owner: the policy.
    std::function<void()> append_app_start;
    // Turns off the web view's own browser shortcuts in the main window. Owner: the host.
    std::function<void(App&)> disable_browser_accelerators;
};

// The hooks of the subsystems built so far; each later subsystem fills its own.
SetupHooks& setup_hooks();

// Whether the tray icon exists (read by the window-event handler).
bool tray_installed();

// Runs the setup step. On an error the process must end; the text says why.
Result<Unit> setup_app(App& app, const SetupHooks& hooks);

}  // namespace vornik::app
