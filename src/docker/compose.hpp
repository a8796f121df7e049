// Compose projects of a session's server: the saved list per server in
// docker-compose-projects.json, the listing (the tool's own, else the containers'
// Compose labels) merged with it, registration by compose-file path, the services of
// a project, its actions and the first lines of its file.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "core/json.hpp"
#include "ssh/client.hpp"
#include <boost/asio/awaitable.hpp>

namespace vornik::app { class AppState; }
namespace vornik::ssh { struct SshConnection; }

namespace vornik::docker {

inline constexpr std::string_view kComposeStoreFile = "docker-compose-projects.json";

// The path (trimmed, absolute), no path (nullopt) for an empty or relative one, or
// the refusal of a path holding a control character.
std::expected<std::optional<std::string>, std::string> check_compose_file(std::string_view compose_file);
// `label` is "проекта" or "службы".
std::expected<std::string, std::string> check_compose_name(std::string_view label, std::string_view name);
// "docker compose [-f PATH] -p PROJECT". With a path for a Windows host (`windows`) the
// line is a PowerShell script, to be sent through `host_command_line`.
std::expected<std::string, std::string> compose_base_command(const std::optional<std::string>& path, std::string_view project,
                                                             bool windows);
std::string first_config_file(std::string_view text);
void add_project_row(Json& projects, const std::string& name, const std::string& status, const std::string& compose_file);

// The union of two project lists, the first winning on equal keys, sorted by name.
Json merge_project_lists(const Json& first, const Json& second);
// Merges `list` with the projects saved for the server and saves the result; the
// store's error text when it cannot be read, is damaged or cannot be written.
std::expected<Json, std::string> merge_with_saved_projects(const std::string& server_id, const Json& list);
// Saves one project for the server (nothing for an empty server id or no path).
std::expected<void, std::string> save_compose_project(const std::string& server_id, const std::string& compose_file,
                                                     const std::string& project);

// The parts that read the tool's output.
Json projects_from_ls(std::string_view stdout_text);
Json projects_from_labels(std::string_view stdout_text);
Json services_from_ps(std::string_view stdout_text);

// The run under a limit; "Таймаут команды ({} с)" when the limit passes first (the
// channel of the abandoned run is closed).
boost::asio::awaitable<Result<ssh::ExecOutput>> run_compose_command(const std::shared_ptr<ssh::SshConnection>& connection,
                                                                    const std::string& command, unsigned seconds);

boost::asio::awaitable<Result<Json>> docker_compose_list(std::shared_ptr<app::AppState> state, const std::string& id);
boost::asio::awaitable<Result<Json>> docker_compose_register(std::shared_ptr<app::AppState> state, const std::string& id,
                                                             const std::string& compose_file);
boost::asio::awaitable<Result<Json>> docker_compose_ps(std::shared_ptr<app::AppState> state, const std::string& id,
                                                       const std::string& compose_file, const std::string& project);
boost::asio::awaitable<Result<Json>> docker_compose_action(std::shared_ptr<app::AppState> state, const std::string& id,
                                                           const std::string& compose_file, const std::string& project,
                                                           const std::string& action, const std::optional<std::string>& service);
boost::asio::awaitable<Result<Json>> docker_compose_read(std::shared_ptr<app::AppState> state, const std::string& id,
                                                         const std::string& compose_file);

}  // namespace vornik::docker
