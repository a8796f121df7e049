#include "monitor/remote.hpp"

#include "ssh/connection.hpp"

namespace vornik::monitor {

Limits& limits() {
    static Limits l;
    return l;
}

boost::asio::awaitable<Result<ssh::ExecOutput>> run_limited(const std::shared_ptr<ssh::SshConnection>& connection_ref,
                                                           const std::string& command_ref, std::chrono::milliseconds limit,
                                                           const std::optional<std::string>& input_ref) {
    std::shared_ptr<ssh::SshConnection> connection = connection_ref;
    std::string command = command_ref;
    std::optional<std::string> input = input_ref;
    if (!connection || !connection->client) co_return fail("Сессия не подключена");
    std::optional<CancelWatch> closed(connection->close_watch());
    if (input) {
        auto op = ssh::run_remote_command_with_input_timed(limit, *connection->client, command, *input, closed);
        co_return co_await std::move(op);
    }
    auto op = ssh::run_remote_command_timed(limit, *connection->client, command, closed);
    co_return co_await std::move(op);
}

}  // namespace vornik::monitor
