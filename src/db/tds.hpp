// SQL Server consoles on FreeTDS db-lib. db-lib blocks, so every console has a
// thread of its own that makes all of its db-lib calls; the async side hands it one
// job at a time and waits for the answer. Giving a query up shuts the console's
// socket, so the blocked call returns and the thread is free to end.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/async_semaphore.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "db/engine.hpp"
#include "db/endpoint.hpp"
#include <boost/asio/awaitable.hpp>

namespace vornik::db {

struct TdsLogin {
    std::string host = "127.0.0.1";  // where db-lib connects (the console's endpoint)
    std::uint16_t port = 0;
    std::string user;      // "sa" when the console names none
    std::string password;
    std::optional<std::string> database;  // set only when not empty
    ~TdsLogin();  // wipes the password
};

class TdsConnection {
public:
    struct State;
    explicit TdsConnection(std::shared_ptr<State> state) : m_state(std::move(state)) {}
    ~TdsConnection();  // closes on the console's thread, which then ends
    TdsConnection(const TdsConnection&) = delete;
    TdsConnection& operator=(const TdsConnection&) = delete;

    // One text as one batch; the `QueryResult` object without `ms`, or "SQL Server
    // {n}: {message}" for a server error, "SQL Server: {}" for any other failure.
    // A query given up where it waits shuts the socket: the connection is dead then.
    boost::asio::awaitable<Result<Json>> query(const std::string& text);

    // Shuts the socket now (a give-up from outside the query).
    void abandon();

private:
    std::shared_ptr<State> m_state;
};

// Logs in on 127.0.0.1:port as the login says: TDS 7.4, encryption required, the
// server's certificate taken as presented, UTF-8 texts, no application or instance
// name. Neither a freetds.conf of the user nor the TDS* variables change any of it.
// Gives up after `limit` with "Сервер базы не ответил на вход за {} с".
boost::asio::awaitable<Result<std::shared_ptr<TdsConnection>>> tds_connect(const TdsLogin& login,
                                                                          std::chrono::milliseconds limit = kLoginLimit);

// The console: the connection behind one permit, and the endpoint that carries it.
class MssqlConsole final : public Console {
public:
    MssqlConsole(std::shared_ptr<TdsConnection> connection, std::shared_ptr<Endpoint> endpoint)
        : m_connection(std::move(connection)), m_endpoint(std::move(endpoint)) {}
    ~MssqlConsole() override;
    boost::asio::awaitable<Result<Json>> query(const std::string& text) override;
    void close() override;

private:
    AsyncSemaphore m_gate{1};
    std::shared_ptr<TdsConnection> m_connection;
    std::shared_ptr<Endpoint> m_endpoint;
};

// The opener of kind "mssql" on an endpoint already open to the database.
boost::asio::awaitable<Result<std::shared_ptr<Console>>> open_mssql_console_on(const std::shared_ptr<Endpoint>& endpoint,
                                                                              const OpenRequest& request,
                                                                              std::chrono::milliseconds limit = kLoginLimit);

// The registry's opener for kind "mssql": a one-connection 127.0.0.1 endpoint that
// relays to the request's host and port through the session, then the login.
inline boost::asio::awaitable<Result<std::shared_ptr<Console>>> open_mssql_console(const OpenRequest& request_ref) {
    OpenRequest request = request_ref;
    if (!request.connection) co_return fail("Сессия не подключена");
    auto endpoint = open_tcp_endpoint(request.connection, request.host, request.port);
    if (!endpoint) co_return std::unexpected(std::move(endpoint).error());
    auto opened = open_mssql_console_on(*endpoint, request);
    co_return co_await std::move(opened);
}

}  // namespace vornik::db
