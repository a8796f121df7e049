// The database consoles' registry and the work of the five console commands. A
// console belongs to the terminal session that opened it and leaves with it.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app/app_state.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/notify.hpp"
#include "db/engine.hpp"

namespace vornik::db {

// One registered console.
struct ConsoleEntry {
    std::shared_ptr<Console> console;
    std::string session_id;
    Json info;  // {id, kind, host, port}
    DbKind kind = DbKind::Postgres;
    std::shared_ptr<AsyncNotify> cancel = std::make_shared<AsyncNotify>();  // wakes every running query
};

// The decoded `params` of db_open (the decoder has already checked every type).
struct OpenParams {
    DbKind kind = DbKind::Postgres;
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;
    std::optional<std::string> user;
    std::optional<std::string> password;
    std::optional<std::string> database;
    // `allowInsecureLogin` true: a MySQL login may send the password where it can be
    // read (see MysqlLogin::allow_insecure).
    bool allow_insecure_login = false;
};
// Reads a `params` object the decoder accepted.
OpenParams read_open_params(const Json& params);

// The limits of one query; the tests shorten them.
struct QueryLimits {
    std::chrono::milliseconds deadline{30000};
    std::chrono::milliseconds cancel_grace{5000};  // after a server-side cancel request
    std::chrono::milliseconds login{kLoginLimit};  // a network console's login
};
QueryLimits& query_limits();

// The engine that opens consoles of a kind; a kind without one fails its open with a
// plain text. Filled at start-up by install_db_engines (and by tests).
void set_console_opener(DbKind kind, ConsoleOpener opener);
void install_db_engines();

// The command bodies.
boost::asio::awaitable<Result<Json>> db_open(app::AppState& state, const std::string& session_id, const Json& params);
boost::asio::awaitable<Result<Json>> db_query(app::AppState& state, const std::string& id, const std::string& text);
bool db_cancel(app::AppState& state, const std::string& id);
Json db_current(app::AppState& state, const std::string& session_id);
void db_close(app::AppState& state, const std::string& id);

// Removes the console (if registered) and closes it on a task of its own.
void remove_db_connection(app::AppState& state, std::string_view id);
// Removes every console of the session; the teardown of its terminal calls it.
void close_session_databases(app::AppState& state, std::string_view session_id);

// Fills the terminal teardown's hook.
void install_db_hooks();

}  // namespace vornik::db
