#include "db/consoles.hpp"

#include <array>
#include <map>
#include <mutex>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/random.hpp"
#include "core/runtime.hpp"
#include "db/mask.hpp"
#include "policy/action_log.hpp"
#include "policy/allow_list.hpp"
#include "policy/session_actions.hpp"
#include "term/hooks.hpp"
#include "term/session.hpp"

namespace vornik::db {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr const char* kClosedText = "Соединение с базой закрыто";
constexpr const char* kForcedStopText =
    "Запрос остановлен - соединение с базой закрыто: его ответ остался недочитанным. Подключитесь заново";

struct OpenerTable {
    std::mutex mutex;
    std::array<ConsoleOpener, 6> openers;
};

OpenerTable& opener_table() {
    static OpenerTable table;
    return table;
}

ConsoleOpener opener_of(DbKind kind) {
    auto& t = opener_table();
    std::lock_guard lock(t.mutex);
    return t.openers[static_cast<std::size_t>(kind)];
}

const char* kind_label(DbKind kind) {
    switch (kind) {
        case DbKind::Postgres: return "PostgreSQL";
        case DbKind::Mysql: return "MySQL / MariaDB";
        case DbKind::Mssql: return "SQL Server";
        case DbKind::Sqlite: return "SQLite";
        case DbKind::Mongo: return "MongoDB";
        case DbKind::Redis: return "Redis";
    }
    return "?";
}

// A console whose open is still running holds its place without a console: the
// session's teardown removes it like any other, and the open sees that when it ends.
std::shared_ptr<ConsoleEntry> find_entry(app::AppState& state, std::string_view id) {
    auto map = state.databases.lock_or_recover();
    auto it = map->find(id);
    if (it == map->end() || !it->second->console) return nullptr;
    return it->second;
}

// The entry goes on a task of its own: the caller never waits for a connection to close.
void release_entry(std::shared_ptr<ConsoleEntry> entry) {
    if (!entry) return;
    asio::post(Runtime::instance().executor(), [entry = std::move(entry)]() mutable {
        if (entry->console) entry->console->close();
        entry.reset();
    });
}

// One query running on its own task, so that a give-up leaves it where it waits and
// a PostgreSQL cancel can still hear its own outcome.
struct QueryRun {
    std::shared_ptr<Console> console;
    std::string text;
    std::mutex mutex;
    std::optional<Result<Json>> outcome;
    AsyncNotify done;
};

asio::awaitable<void> drive_query(QueryRun& run) {
    Result<Json> outcome = fail("неизвестная ошибка");
    try {
        auto q = run.console->query(run.text);
        outcome = co_await std::move(q);
    } catch (const std::exception& e) {
        outcome = fail(fmt::format("Ошибка консоли: {}", e.what()));
    }
    {
        std::lock_guard lock(run.mutex);
        run.outcome = std::move(outcome);
    }
    run.done.notify_all();
}

asio::awaitable<void> until_query_done(QueryRun& run) {
    while (true) {
        auto gen = run.done.generation();
        {
            std::lock_guard lock(run.mutex);
            if (run.outcome) co_return;
        }
        co_await run.done.async_wait(gen, asio::use_awaitable);
    }
}

Result<Json> take_outcome(QueryRun& run) {
    std::lock_guard lock(run.mutex);
    return std::move(*run.outcome);
}

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> until_cancelled(AsyncNotify& cancel, std::uint64_t seen) {
    co_await cancel.async_wait(seen, asio::use_awaitable);
}

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
    auto d = std::chrono::steady_clock::now() - start;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

Json with_ms(Json result, std::chrono::steady_clock::time_point start) {
    result["ms"] = elapsed_ms(start);
    return result;
}

Json opt_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

OpenParams read_open_params(const Json& params) {
    OpenParams p;
    auto text_of = [&](const char* key) -> std::optional<std::string> {
        const Json* v = find_member(params, key);
        if (v == nullptr || !v->is_string()) return std::nullopt;
        return v->get<std::string>();
    };
    if (auto k = text_of("kind")) {
        if (auto kind = kind_from_name(*k)) p.kind = *kind;
    }
    p.host = text_of("host");
    if (const Json* v = find_member(params, "port"); v != nullptr) {
        if (auto n = as_unsigned_integer(*v); n && *n <= 65535) p.port = static_cast<std::uint16_t>(*n);
    }
    p.user = text_of("user");
    p.password = text_of("password");
    p.database = text_of("database");
    if (const Json* v = find_member(params, "allowInsecureLogin"); v != nullptr && v->is_boolean())
        p.allow_insecure_login = v->get<bool>();
    return p;
}

QueryLimits& query_limits() {
    static QueryLimits limits;
    return limits;
}

void set_console_opener(DbKind kind, ConsoleOpener opener) {
    auto& t = opener_table();
    std::lock_guard lock(t.mutex);
    t.openers[static_cast<std::size_t>(kind)] = std::move(opener);
}

asio::awaitable<Result<Json>> db_open(app::AppState& state, const std::string& session_id, const Json& params_json) {
    OpenParams p = read_open_params(params_json);
    const std::string checked_host = p.host && !p.host->empty() ? *p.host : std::string("127.0.0.1");
    if (auto refusal = policy::check_host_allowed(checked_host, "база данных")) co_return fail(*refusal);

    OpenRequest request;
    request.console_id = "db-" + uuid_v4();
    // The place is taken before the session is looked up, so a teardown from here on
    // finds it (see find_entry).
    {
        auto pending = std::make_shared<ConsoleEntry>();
        pending->session_id = session_id;
        pending->kind = p.kind;
        auto map = state.databases.lock_or_recover();
        map->insert_or_assign(request.console_id, std::move(pending));
    }
    auto connection = term::find_ssh_connection(state, session_id);
    if (!connection) {
        remove_db_connection(state, request.console_id);
        co_return fail("Сессия не подключена");
    }

    request.kind = p.kind;
    request.user = p.user;
    request.password = p.password;
    request.database = p.database;
    request.allow_insecure_login = p.allow_insecure_login;
    request.connection = connection;
    Json info;
    if (p.kind == DbKind::Sqlite) {
        request.host.clear();
        request.port = 0;
        std::uint16_t shown_port = p.port && *p.port != 0 ? *p.port : 0;
        info = Json{{"id", request.console_id}, {"kind", kind_name(p.kind)}, {"host", p.database.value_or("")},
                    {"port", shown_port}};
    } else {
        request.host = checked_host;
        request.port = p.port && *p.port != 0 ? *p.port : default_port(p.kind);
        info = Json{{"id", request.console_id}, {"kind", kind_name(p.kind)}, {"host", request.host},
                    {"port", request.port}};
    }

    Result<std::shared_ptr<Console>> opened = fail("");
    ConsoleOpener opener = opener_of(p.kind);
    if (!opener) {
        opened = fail(fmt::format("Консоль {} в этой сборке не подключается", kind_label(p.kind)));
    } else if (p.kind == DbKind::Sqlite) {
        auto open = opener(request);
        opened = co_await std::move(open);
    } else {
        // A server that takes the channel and then stays silent must not hold db_open forever.
        auto open = opener(request);
        auto bounded = with_login_limit(open, query_limits().login);
        opened = co_await std::move(bounded);
    }

    Json detail = Json{{"database", opt_text(p.database)}, {"user", opt_text(p.user)}};
    if (opened) {
        auto entry = std::make_shared<ConsoleEntry>();
        entry->console = std::move(*opened);
        entry->session_id = session_id;
        entry->info = info;
        entry->kind = p.kind;
        // The session went while the open ran (its teardown took the place away, or
        // it is gone from the registry): the console is closed, never left behind.
        bool placed = false;
        if (term::find_ssh_connection(state, session_id) == connection) {
            auto map = state.databases.lock_or_recover();
            auto it = map->find(request.console_id);
            if (it != map->end() && !it->second->console) {
                it->second = entry;
                placed = true;
            }
        }
        if (!placed) {
            remove_db_connection(state, request.console_id);
            release_entry(std::move(entry));
            policy::record_session_action(session_id, "db.open", std::move(detail), std::optional<std::string>(kClosedText));
            co_return fail(kClosedText);
        }
        Json logged = info;
        logged.update(detail);
        policy::record_session_action(session_id, "db.open", std::move(logged), std::optional<std::string>());
        co_return info;
    }
    remove_db_connection(state, request.console_id);
    policy::record_session_action(session_id, "db.open", std::move(detail),
                                  std::optional<std::string>(opened.error().message()));
    co_return std::unexpected(std::move(opened).error());
}

asio::awaitable<Result<Json>> db_query(app::AppState& state, const std::string& id, const std::string& text) {
    auto entry = find_entry(state, id);
    if (!entry) co_return fail(kClosedText);
    std::shared_ptr<Console> console = entry->console;
    std::shared_ptr<AsyncNotify> cancel = entry->cancel;
    const std::string session_id = entry->session_id;
    entry.reset();  // the registry alone keeps the entry; the query keeps the connection

    const auto start = std::chrono::steady_clock::now();
    const auto limits = query_limits();
    const std::uint64_t seen = cancel->generation();

    auto run = std::make_shared<QueryRun>();
    run->console = console;
    run->text = text;
    Runtime::instance().spawn([run]() { return drive_query(*run); });

    auto audit = [&](const Result<Json>& outcome) {
        auto still = find_entry(state, id);
        if (!still) return;
        Json detail{{"query", policy::shorten_for_log(mask_query_secrets(text))}, {"db", id}};
        policy::record_session_action(session_id, "db.query", std::move(detail), outcome);
    };

    auto done = until_query_done(*run);
    auto deadline = sleep_for(limits.deadline);
    auto cancelled = until_cancelled(*cancel, seen);
    auto first = co_await (std::move(done) || std::move(deadline) || std::move(cancelled));

    std::optional<Result<Json>> answer;
    if (first.index() == 0) {
        Result<Json> outcome = take_outcome(*run);
        if (outcome) outcome = with_ms(std::move(*outcome), start);
        audit(outcome);
        co_return outcome;
    }
    if (first.index() == 1) {
        if (console->cancel_asks_server()) {
            auto ask = console->request_cancel();
            co_await std::move(ask);
        }
        remove_db_connection(state, id);
        co_return fail(fmt::format("Запрос не ответил за {} с - соединение с базой закрыто, подключитесь заново",
                                   std::chrono::duration_cast<std::chrono::seconds>(limits.deadline).count()));
    }
    // Cancelled from the interface.
    if (!console->cancel_asks_server()) {
        auto stop = console->stop_statement_on_server();
        co_await std::move(stop);
        remove_db_connection(state, id);
        co_return fail(kForcedStopText);
    }
    auto ask = console->request_cancel();
    co_await std::move(ask);
    auto done2 = until_query_done(*run);
    auto grace = sleep_for(limits.cancel_grace);
    auto second = co_await (std::move(done2) || std::move(grace));
    if (second.index() == 1) {
        remove_db_connection(state, id);
        co_return fail(kForcedStopText);
    }
    Result<Json> outcome = take_outcome(*run);
    if (!outcome && outcome.error().message().starts_with("57014")) {
        Result<Json> stopped = fail("Запрос остановлен");
        audit(stopped);
        co_return stopped;
    }
    if (outcome) outcome = with_ms(std::move(*outcome), start);
    audit(outcome);
    co_return outcome;
}

bool db_cancel(app::AppState& state, const std::string& id) {
    auto entry = find_entry(state, id);
    if (!entry) return false;
    auto cancel = entry->cancel;
    entry.reset();
    cancel->notify_all();
    return true;
}

Json db_current(app::AppState& state, const std::string& session_id) {
    auto map = state.databases.lock_or_recover();
    for (const auto& [id, entry] : *map) {
        if (entry->console && entry->session_id == session_id) return entry->info;
    }
    return Json(nullptr);
}

void db_close(app::AppState& state, const std::string& id) { remove_db_connection(state, id); }

void remove_db_connection(app::AppState& state, std::string_view id) {
    std::shared_ptr<ConsoleEntry> removed;
    {
        auto map = state.databases.lock_or_recover();
        auto it = map->find(id);
        if (it == map->end()) return;
        removed = std::move(it->second);
        map->erase(it);
    }
    release_entry(std::move(removed));
}

void close_session_databases(app::AppState& state, std::string_view session_id) {
    std::vector<std::shared_ptr<ConsoleEntry>> removed;
    {
        auto map = state.databases.lock_or_recover();
        for (auto it = map->begin(); it != map->end();) {
            if (it->second->session_id == session_id) {
                removed.push_back(std::move(it->second));
                it = map->erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& e : removed) release_entry(std::move(e));
}

void install_db_hooks() {
    term::term_hooks().close_session_databases = [](app::AppState& state, std::string_view session_id) {
        close_session_databases(state, session_id);
    };
    install_db_engines();
}

}  // namespace vornik::db
