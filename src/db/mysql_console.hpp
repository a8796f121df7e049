// The MySQL / MariaDB console: a connection behind a one-permit semaphore, its
// queries shaped into the console's result as the rows arrive.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "core/async_semaphore.hpp"
#include "db/engine.hpp"
#include "db/mysql.hpp"

namespace vornik::db {

class MysqlConsole final : public Console {
public:
    explicit MysqlConsole(std::unique_ptr<MysqlConnection> connection) : m_connection(std::move(connection)) {}
    // One query at a time: the next waits for the permit, its own deadline running.
    boost::asio::awaitable<Result<Json>> query(const std::string& text) override;
    MysqlConnection& connection() { return *m_connection; }

private:
    AsyncSemaphore m_gate{1};
    std::unique_ptr<MysqlConnection> m_connection;
};

// Runs one query text and shapes its sets under the bounds: a row refused by them
// ends the taking of rows for its set, and the answer is still read to its end.
boost::asio::awaitable<Result<Json>> mysql_run_query(MysqlConnection& connection, const std::string& text);

// The registry's opener for kind "mysql": a channel to the request's host and port,
// the login as `user` ("root" when absent; an empty name stays empty) within
// `limit`, then the session's statement limits.
boost::asio::awaitable<Result<std::shared_ptr<Console>>> open_mysql_console(const OpenRequest& request);
// The same on a stream the caller opened.
boost::asio::awaitable<Result<std::shared_ptr<Console>>> open_mysql_console_on(
    std::unique_ptr<MysqlStream>& stream, const OpenRequest& request,
    std::chrono::milliseconds limit = kMysqlLoginLimit);

}  // namespace vornik::db
