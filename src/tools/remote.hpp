// The common course of a tool run on the server of a terminal session: the session's
// connection, its platform, one script run under a limit.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "monitor/platform.hpp"
#include "ssh/client.hpp"

namespace vornik::app { struct AppState; }
namespace vornik::ssh { struct SshConnection; }

namespace vornik::tools {

struct ServerSide {
    std::shared_ptr<ssh::SshConnection> connection;
    monitor::Platform platform;
    bool windows() const { return platform.kind == monitor::PlatformKind::Windows; }
};

// "Сессия не подключена" when `session_id` names no SSH session.
boost::asio::awaitable<Result<ServerSide>> server_side(app::AppState& state, const std::string& session_id);

// Runs the script on a new channel; the run's own failure text, or its output. The
// limit keeps a server that never answers (a retrying wget, a silent filter) from
// holding the command for ever.
boost::asio::awaitable<Result<ssh::ExecOutput>> run_tool_script(const ServerSide& side, const std::string& command,
                                                                std::chrono::milliseconds limit);

// The plain PowerShell command line of a Windows tool script.
std::string powershell_line(std::string_view script);

}  // namespace vornik::tools
