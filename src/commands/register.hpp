// Every command area registers its commands here, as its handlers land.
#pragma once

#include "app/command_table.hpp"

namespace vornik::commands {

// The table of every command this build serves.
app::CommandTable build_command_table();

// One function per area.
void register_app_commands(app::CommandTable& table);
void register_profile_commands(app::CommandTable& table);
void register_observability_commands(app::CommandTable& table);
void register_host_commands(app::CommandTable& table);
void register_vault_commands(app::CommandTable& table);
void register_session_commands(app::CommandTable& table);
void register_ssh_commands(app::CommandTable& table);
void register_tunnel_commands(app::CommandTable& table);
void register_keygen_commands(app::CommandTable& table);
void register_files_commands(app::CommandTable& table);
void register_db_commands(app::CommandTable& table);
void register_docker_commands(app::CommandTable& table);
void register_tasks_commands(app::CommandTable& table);
void register_tools_commands(app::CommandTable& table);

}  // namespace vornik::commands
