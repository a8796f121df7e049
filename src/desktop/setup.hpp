// Desktop servers on a session's server: what is installed and listening, installing
// a VNC server or xrdp under sudo, starting xrdp or Windows Remote Desktop, and the
// login user's VNC password. Every remote step is one fixed command; a password
// travels only on standard input.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/json.hpp"

namespace vornik::ssh { struct SshConnection; }

namespace vornik::desktop {

// The probe scripts, exactly as run.
std::string vnc_probe_script();
std::string xrdp_probe_script();
std::string windows_rdp_probe_script();
std::string windows_rdp_enable_script(bool open_firewall);
std::string vnc_password_script();

// Tagged output of a POSIX probe; `xrdp` adds the service and the xrdp decisions.
Json parse_vnc_probe(std::string_view output);
Json parse_xrdp_probe(std::string_view output);
Json parse_windows_rdp_state(std::string_view output);
std::optional<std::string> format_proc_net_address(std::string_view value);
std::optional<std::string> xrdp_packages(std::string_view package_manager);
std::optional<std::string> vnc_package(std::string_view package_manager);
// `inner` under sudo: "sudo -S -k -p '' sh -c '...' 2>&1" when a password goes on
// standard input, "sudo -n sh -c '...' 2>&1" when none is given; the inner command's
// own standard input is /dev/null either way.
std::string sudo_command_line(std::string_view inner, bool with_password);
// The install command of the manager and packages under sudo.
std::string install_command_line(std::string_view package_manager, std::string_view packages, bool with_password);

// The VNC password rule: the refusal text, or nothing when it may be stored.
std::optional<std::string> check_vnc_password(std::string_view password);

struct SudoSuccess {
    std::string output;
};
struct SudoRefusal {
    std::string error;
};
using SudoOutcome = std::variant<SudoSuccess, SudoRefusal>;
// One run of a sudo command line with the password, when there is one, as the only
// line of standard input; an error only when the command did not run.
boost::asio::awaitable<Result<SudoOutcome>> run_sudo_command(const std::shared_ptr<ssh::SshConnection>& connection,
                                                            const std::string& command_line, const std::string& password,
                                                            const std::string& label);
// How a finished run's output reads: exit status, standard output and error.
SudoOutcome judge_sudo_run(std::uint32_t code, const std::string& out, const std::string& err, std::string_view label);

// The commands' bodies (the session is looked up inside).
boost::asio::awaitable<Result<Json>> desktop_detect(const std::shared_ptr<ssh::SshConnection>& connection,
                                                   const std::string& session_id);
boost::asio::awaitable<Result<Json>> desktop_rdp_detect(const std::shared_ptr<ssh::SshConnection>& connection,
                                                       const std::string& session_id);
boost::asio::awaitable<Result<Json>> desktop_install(const std::shared_ptr<ssh::SshConnection>& connection,
                                                    const std::string& session_id, const std::string& package_manager,
                                                    const std::string& sudo_password, bool rdp);
boost::asio::awaitable<Result<Json>> desktop_rdp_start(const std::shared_ptr<ssh::SshConnection>& connection,
                                                      const std::string& session_id, const std::string& sudo_password,
                                                      bool open_firewall);
boost::asio::awaitable<Result<Json>> desktop_set_password(const std::shared_ptr<ssh::SshConnection>& connection,
                                                         const std::string& session_id, const std::string& password);

}  // namespace vornik::desktop
