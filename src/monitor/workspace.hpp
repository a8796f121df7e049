// The workspace views of a session's host: processes and kill, services and their
// actions (with sudo), the system log.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"
#include "monitor/platform.hpp"
#include <boost/asio/awaitable.hpp>

namespace vornik::app { struct AppState; }

namespace vornik::monitor {

// Listing commands and their parsers.
std::string process_command(PlatformKind kind);
Json parse_processes(PlatformKind kind, std::string_view out);
// Resident set as BusyBox prints it ("1234", "19m", "2g"), in kilobytes.
std::optional<double> parse_rss_kb(std::string_view s);

std::string services_command(PlatformKind kind);
inline constexpr std::size_t kServiceRowLimit = 120;
// The line after the service listing that carries systemctl's own exit status.
inline constexpr std::string_view kServiceStatusMark = "VORNIK_STATUS:";
Json parse_systemd_services(std::uint32_t code, std::string_view out, std::string_view err);
Json parse_openrc_services(std::string_view out);
Json parse_windows_services(std::string_view out);

std::optional<std::string> check_service_request(std::string_view name, std::string_view action);
// The command line, or the refusal text as the error.
std::expected<std::string, std::string> build_service_command(PlatformKind kind, std::string_view name, std::string_view action);
bool is_permission_denied(std::string_view text);
std::string build_sudo_probe(std::string_view command);
std::string classify_service_failure(std::string_view name, std::string_view output);
// The text of a kill the host refused: what it means, not the shell's raw line.
std::string kill_failure_text(std::uint32_t pid, std::uint32_t code, std::string_view err);

extern const std::string kPosixLogScript;
extern const std::string kWindowsLogScript;
Json windows_log_answer(std::string_view out, std::string_view err);

boost::asio::awaitable<Result<Json>> workspace_platform(std::shared_ptr<app::AppState> state, const std::string& session_id);
boost::asio::awaitable<Result<Json>> workspace_processes(std::shared_ptr<app::AppState> state, const std::string& session_id);
boost::asio::awaitable<Result<Json>> workspace_kill(std::shared_ptr<app::AppState> state, const std::string& session_id,
                                                    std::uint32_t pid);
boost::asio::awaitable<Result<Json>> workspace_services(std::shared_ptr<app::AppState> state, const std::string& session_id);
boost::asio::awaitable<Result<Json>> workspace_service_action(std::shared_ptr<app::AppState> state,
                                                              const std::string& session_id, const std::string& name,
                                                              const std::string& action,
                                                              const std::optional<std::string>& sudo_password);
boost::asio::awaitable<Result<Json>> workspace_logs(std::shared_ptr<app::AppState> state, const std::string& session_id);

}  // namespace vornik::monitor
