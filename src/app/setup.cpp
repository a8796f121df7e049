#include "app/setup.hpp"

#include <atomic>
#include <cstdio>

#include <fmt/format.h>

#include "app/profile.hpp"
#include "store/config_dir.hpp"
#include "store/json_store.hpp"

namespace vornik::app {

namespace {
std::atomic<bool> g_tray_installed{false};
}

SetupHooks& setup_hooks() {
    static SetupHooks hooks;
    return hooks;
}

bool tray_installed() { return g_tray_installed.load(); }

Result<Unit> setup_app(App& app, const SetupHooks& hooks) {
    const bool ours = acquire_profile_lock(app.host(), store::config_dir()) == LockOutcome::Locked;
    if (auto err = check_profile_schema(app.host(), store::config_dir())) return fail(*err);
    // Only a profile that is ours alone has nothing but stale temporaries (of an
    // interrupted write): without the lock another process may be writing one now.
    if (ours) store::remove_stale_temporaries();

    Json settings = hooks.effective_settings ? hooks.effective_settings() : Json::object();
    app.manage(std::make_shared<AppState>(initial_transfer_limit(settings)));

    if (hooks.install_tray) {
        if (auto r = hooks.install_tray(app); r) {
            g_tray_installed = true;
        } else {
            std::string line = fmt::format("значок в трее не поставлен: {}\n", r.error().message());
            std::fputs(line.c_str(), stderr);
        }
    }

    if (hooks.apply_action_log_settings) {
        Json again = hooks.effective_settings ? hooks.effective_settings() : Json::object();
        hooks.apply_action_log_settings(again, /*announce=*/false);
    }
    if (hooks.append_app_start) hooks.append_app_start();
    if (hooks.disable_browser_accelerators) hooks.disable_browser_accelerators(app);
    return Unit{};
}

}  // namespace vornik::app
