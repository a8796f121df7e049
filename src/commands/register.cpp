#include "commands/register.hpp"

namespace vornik::commands {

app::CommandTable build_command_table() {
    app::CommandTable table;
    register_app_commands(table);
    register_profile_commands(table);
    register_observability_commands(table);
    register_host_commands(table);
    register_vault_commands(table);
    register_session_commands(table);
    register_ssh_commands(table);
    register_tunnel_commands(table);
    register_keygen_commands(table);
    register_files_commands(table);
    register_db_commands(table);
    register_docker_commands(table);
    register_tasks_commands(table);
    register_tools_commands(table);
    return table;
}

}  // namespace vornik::commands
