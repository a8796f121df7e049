// The MySQL / MariaDB console: a connection behind a one-permit semaphore, its
// queries shaped into the console's result as the rows arrive.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "core/async_semaphore.hpp"
#include "db/engine.hpp"
#include "db/mysql.hpp"

namespace vornik::ssh { struct SshConnection; }

namespace vornik::db {

// Where a console's second connection goes: the same server, as the same user.
struct MysqlKillRoute {
    std::shared_ptr<ssh::SshConnection> connection;
    std::string host;
    std::uint16_t port = 0;
    MysqlLogin login;
};

// A KILL QUERY on its way (its state is private to the console's code).
struct MysqlStopJob;

class MysqlConsole final : public Console, public std::enable_shared_from_this<MysqlConsole> {
public:
    explicit MysqlConsole(std::unique_ptr<MysqlConnection> connection) : m_connection(std::move(connection)) {}
    // One query at a time: the next waits for the permit, its own deadline running,
    // and for a KILL QUERY still on its way. An answer stopped at its bounds goes out
    // as soon as the kill is sent; the rest of it is read after, still under the permit.
    boost::asio::awaitable<Result<Json>> query(const std::string& text) override;
    // KILL QUERY for this connection's thread, sent on a second connection along the
    // route (none for a console on a stream of the caller's), within 5 s.
    boost::asio::awaitable<void> stop_statement_on_server() override;
    void set_kill_route(std::shared_ptr<MysqlKillRoute> route) { m_kill_route = std::move(route); }
    MysqlConnection& connection() { return *m_connection; }

private:
    boost::asio::awaitable<void> read_rest(AsyncSemaphore::Permit& permit);
    boost::asio::awaitable<void> settle_stop();

    AsyncSemaphore m_gate{1};
    std::unique_ptr<MysqlConnection> m_connection;
    std::shared_ptr<MysqlKillRoute> m_kill_route;
    // Under the gate: the last stop's kill, until a later query has seen it end.
    std::shared_ptr<MysqlStopJob> m_stop;
    // Under the gate: why the connection can take no more statements.
    std::optional<std::string> m_broken;
};

// Logs in along `route` and asks the server to end the statement that thread
// `thread_id` runs (KILL QUERY), then closes; the error text when that failed.
boost::asio::awaitable<Result<Unit>> mysql_kill_query(const MysqlKillRoute& route, std::uint32_t thread_id);

// Runs one query text and shapes its sets under the bounds: a row refused by them
// ends the taking of rows for its set. With a route, a refusal in the text's first set
// also stops the statement on the server (KILL QUERY on a second connection) and the
// kept rows are the answer; without one, the answer is read to its end.
// The kill it sent, if any, is left in `stop`; an answer stopped so leaves the rest on
// the connection (`rest_unread`) for the caller to read.
boost::asio::awaitable<Result<Json>> mysql_run_query(MysqlConnection& connection, const std::string& text,
                                                     const std::shared_ptr<MysqlKillRoute>& stop_route,
                                                     std::shared_ptr<MysqlStopJob>& stop);

// The registry's opener for kind "mysql": a channel to the request's host and port,
// the login as `user` ("root" when absent; an empty name stays empty) within
// `limit`, then the session's statement limits.
boost::asio::awaitable<Result<std::shared_ptr<Console>>> open_mysql_console(const OpenRequest& request);
// The same on a stream the caller opened.
boost::asio::awaitable<Result<std::shared_ptr<Console>>> open_mysql_console_on(
    std::unique_ptr<MysqlStream>& stream, const OpenRequest& request,
    std::chrono::milliseconds limit = kMysqlLoginLimit);

}  // namespace vornik::db
