#include "tools/remote.hpp"

#include "monitor/remote.hpp"
#include "term/session.hpp"
#include "tools/target.hpp"

namespace vornik::tools {

boost::asio::awaitable<Result<ServerSide>> server_side(app::AppState& state, const std::string& session_id_ref) {
    std::string session_id = session_id_ref;
    ServerSide side;
    side.connection = term::find_ssh_connection(state, session_id);
    if (!side.connection) co_return fail(kNoSession);
    auto detect = monitor::detect_platform(side.connection, session_id);
    side.platform = co_await std::move(detect);
    co_return side;
}

boost::asio::awaitable<Result<ssh::ExecOutput>> run_tool_script(const ServerSide& side_ref, const std::string& command_ref,
                                                                std::chrono::milliseconds limit) {
    auto connection = side_ref.connection;
    std::string command = command_ref;
    auto op = monitor::run_limited(connection, command, limit);
    co_return co_await std::move(op);
}

std::string powershell_line(std::string_view script) {
    return "powershell -NoProfile -NonInteractive -Command \"" + std::string(script) + "\"";
}

}  // namespace vornik::tools
