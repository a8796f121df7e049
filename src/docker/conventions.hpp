// What every Docker and Compose command shares: the server's own `docker` tool run
// over an exec channel of the session's connection, names checked before they reach
// a command line, free-form arguments quoted, the tool's JSON read leniently, and
// answers of the form {ok, error?}.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "ssh/client.hpp"
#include <boost/asio/awaitable.hpp>

namespace vornik::ssh { class SshConnection; }

namespace vornik::docker {

inline constexpr std::string_view kNotConnected = "Сессия не подключена";

// A name that is safe to place on a command line unquoted: ASCII letters, digits,
// ".", "_" and "-", the first a letter or digit.
bool valid_docker_name(std::string_view name);

// The name, or the user's text naming it in escaped form.
std::expected<std::string, std::string> check_container_name(std::string_view name);

// A text as it can be shown inside guillemets: control and other invisible
// characters written as escapes, quotes and backslashes escaped.
std::string escaped_form(std::string_view text);

// One argument in single quotes, an embedded quote written '\''.
std::string shell_quote(std::string_view text);

// A free-form argument for a Windows host. Its sshd hands the command line to cmd.exe
// (or PowerShell), where single quotes mean nothing and & | % ^ act inside any quotes;
// so a line holding such an argument goes as a PowerShell script (`host_command_line`)
// with the argument as a PowerShell literal: '...' with every quote PowerShell takes
// for a single one doubled. Windows PowerShell hands an argument to docker.exe inside
// double quotes escaping neither a double quote in it nor a backslash before the
// closing one, which would split it: such arguments are refused with a text.
std::expected<std::string, std::string> powershell_argument(std::string_view text);
// The remote command for `line`: the line itself, or for a PowerShell script
// (`powershell`) its encoded form.
std::string host_command_line(bool powershell, const std::string& line);
// Whether the session's host is Windows: its platform, probed once per session.
boost::asio::awaitable<bool> windows_host(const std::shared_ptr<ssh::SshConnection>& connection, const std::string& session_id);

// "docker start|stop|restart|rm -f NAME", or the refusal text.
std::expected<std::string, std::string> build_docker_action_command(std::string_view name, std::string_view action);

// {ok: false, error: text}.
Json error_result(std::string_view text);

// The tool's output one JSON value a line (lines that are no JSON are skipped).
std::vector<Json> parse_json_lines(std::string_view text);
// A JSON array as a whole when the output is one, else the line form.
std::vector<Json> parse_json_output(std::string_view text);
// A field as text: the JSON string, "" for anything else (also for a non-object).
std::string field_text(const Json& value, std::string_view key);
// The first 12 characters (not bytes) of an id.
std::string short_id(std::string_view id);
// "running"/"exited" for records whose State is absent or not a string.
std::string container_state(const Json& value, std::string_view status);

// Lines split at line feeds, a carriage return before one dropped.
std::vector<std::string_view> split_output_lines(std::string_view text);
std::string trim_text(std::string_view s);

// The text of a failed container listing, the first contact with Docker on a server.
std::string classify_list_failure(std::string_view stderr_text);
// The trimmed standard error, or `fallback` when it is empty.
std::string failure_text(std::string_view stderr_text, std::string_view fallback);
// A Compose command's failure: a docker without the Compose v2 plugin answers "docker
// compose" with its own usage text or "unknown command", which is said as the missing
// plugin; anything else as failure_text.
std::string compose_failure_text(std::string_view stderr_text, std::string_view fallback);
inline constexpr std::string_view kComposePluginMissing =
    "На сервере нет плагина Docker Compose v2: команда «docker compose» не найдена (отдельная программа docker-compose "
    "первой версии не подходит)";

}  // namespace vornik::docker
