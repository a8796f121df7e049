#include "commands/wiring.hpp"

#include "app/setup.hpp"
#include "files/edit.hpp"
#include "monitor/hooks.hpp"
#include "policy/action_log.hpp"
#include "policy/policy.hpp"
#include "policy/syslog.hpp"
#include "store/hooks.hpp"
#include "vault/master_key.hpp"
#include "tunnel/tunnels.hpp"
#include "remotefs/transfers.hpp"
#include "term/hooks.hpp"
#include "db/consoles.hpp"
#include "desktop/registry.hpp"
#include "desktop/rdp_capture.hpp"

namespace vornik::commands {

void install_subsystem_hooks(const std::string& version) {
    auto& store_hooks = store::hooks();
    store_hooks.forced_settings = [] { return policy::forced_settings(); };
    store_hooks.on_settings_saved = [](const Json& effective) { policy::apply_action_log_settings(effective, true); };
    store_hooks.forbid_saved_passwords = [] { return policy::admin_policy().forbid_saved_passwords; };
    store_hooks.require_master_password = [] { return policy::admin_policy().require_master_password; };

    vault::install_store_hooks();

    store::install_setup_hooks();
    auto& setup = app::setup_hooks();
    setup.apply_action_log_settings = [](const Json& effective, bool announce) {
        policy::apply_action_log_settings(effective, announce);
    };
    setup.append_app_start = [version] { policy::append_app_start(version); };

    tunnel::install_tunnel_hooks();
    desktop::install_key_capture_hooks();
    monitor::install_monitor_hooks();
    files::install_edit_hooks();
    term::term_hooks().cancel_session_transfers = [](app::AppState& state, std::string_view session_id) {
        remotefs::cancel_session_transfers(state, session_id);
    };
    db::install_db_hooks();
    term::term_hooks().close_session_desktop = [](std::string_view session_id) { desktop::close_session_desktop(session_id); };
}

}  // namespace vornik::commands
