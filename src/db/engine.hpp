// What a database engine gives the console registry: a way to open a console on a
// session's SSH connection, and the console itself (one query at a time, cancel,
// close). The commands know nothing of any engine beyond this.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/json.hpp"
#include "db/result.hpp"

namespace vornik::ssh {
struct SshConnection;
class Channel;
}  // namespace vornik::ssh

namespace vornik::db {

// The six engines in their wire order.
enum class DbKind : std::uint8_t { Postgres, Mysql, Mssql, Sqlite, Mongo, Redis };

// "postgres", "mysql", "mssql", "sqlite", "mongo", "redis".
const char* kind_name(DbKind kind);
std::optional<DbKind> kind_from_name(std::string_view name);
// The default port of a network kind; 0 for SQLite.
std::uint16_t default_port(DbKind kind);

// A login that stays silent is given up after this: "Сервер базы не ответил на вход за {} с".
inline constexpr std::chrono::seconds kLoginLimit{30};

// Everything an engine needs to open its console. Host and port are already the
// effective ones; absent optional fields were absent (or null) in the request.
struct OpenRequest {
    std::string console_id;
    DbKind kind = DbKind::Postgres;
    std::string host;         // network kinds: the effective host
    std::uint16_t port = 0;   // network kinds: the effective port
    std::optional<std::string> user;
    std::optional<std::string> password;  // never logged, never in an error text
    std::optional<std::string> database;
    bool allow_insecure_login = false;  // MySQL: the console's opt-in to weak logins
    std::shared_ptr<ssh::SshConnection> connection;  // the session's SSH connection
};

// The one way a console opens a channel to its database: a direct-tcpip channel
// labelled "канал до {host}:{port}" from 127.0.0.1:0, within the channel open limit.
// Errors: "{label} не открылся за {} с - сервер не ответил", "{label} не открылся: {}".
boost::asio::awaitable<Result<std::unique_ptr<ssh::Channel>>> open_db_channel(ssh::SshConnection& connection,
                                                                            const std::string& host,
                                                                            std::uint16_t port);

// Runs a login but gives it up after `kLoginLimit` with
// "Сервер базы не ответил на вход за 30 с"; the login is dropped where it waits.
// Taken by reference: the caller keeps the awaitable alive across the wait.
boost::asio::awaitable<Result<std::shared_ptr<class Console>>> with_login_limit(
    boost::asio::awaitable<Result<std::shared_ptr<class Console>>>& login,
    std::chrono::milliseconds limit = kLoginLimit);

// One open console. Its methods run on the async runtime.
class Console {
public:
    virtual ~Console() = default;

    // Runs one query text, as received, and returns the `QueryResult` object without
    // `ms` (build it with a `ResultShaper`), or one error text. The caller may give
    // the query up wherever it waits (deadline, cancel): the console is then removed
    // from the registry and closed, so nothing needs to be rolled back. A console that
    // can serve one query only at a time serialises them itself (an `AsyncSemaphore`
    // of one permit held for the whole query).
    virtual boost::asio::awaitable<Result<Json>> query(const std::string& text) = 0;

    // True when a cancel is a request to the server (PostgreSQL) after which the
    // query may still end by itself and the console stays; false when a cancel gives
    // the query up and removes the console.
    virtual bool cancel_asks_server() const { return false; }
    // Sends the server's cancel request; only called when cancel_asks_server().
    virtual boost::asio::awaitable<void> request_cancel() { co_return; }
    // For a console whose cancel gives the query up: ends the statement on the server
    // before the connection closes, where closing alone would leave it running there.
    // Bounded; its outcome is not reported.
    virtual boost::asio::awaitable<void> stop_statement_on_server() { co_return; }

    // Ends the connection now; called once, after the console left the registry, on
    // a task of its own. A query still waiting on the connection ends with an error.
    virtual void close() {}
};

// Opens a console of one kind: logs in and sets the session up, or fails with one text.
using ConsoleOpener =
    std::function<boost::asio::awaitable<Result<std::shared_ptr<Console>>>(const OpenRequest& request)>;

}  // namespace vornik::db
