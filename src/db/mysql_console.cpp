#include "db/mysql_console.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <cctype>
#include <mutex>

#include "core/notify.hpp"
#include "core/runtime.hpp"
#include "ssh/client.hpp"
#include "ssh/connection.hpp"

namespace vornik::db {

namespace asio = boost::asio;

namespace {

using namespace boost::asio::experimental::awaitable_operators;

// How long a KILL QUERY may take, its login included.
constexpr std::chrono::seconds kMysqlKillLimit{5};

constexpr const char* kUnconfirmedKillText =
    "Остановка прошлого запроса не подтвердилась за 5 с - соединение с базой закрыто, подключитесь заново";

// KILL QUERY on the second connection, given up after its limit: the caller's answer
// never waits on a server that stopped answering. True when the kill ran its course
// (answered or failed) within the limit.
asio::awaitable<bool> kill_within_limit(const std::shared_ptr<MysqlKillRoute>& route, std::uint32_t thread_id) {
    asio::steady_timer timer(co_await asio::this_coro::executor, kMysqlKillLimit);
    auto kill = mysql_kill_query(*route, thread_id);
    auto expiry = timer.async_wait(asio::use_awaitable);
    try {
        auto first = co_await (std::move(kill) || std::move(expiry));
        co_return first.index() == 0;
    } catch (const std::exception&) {
        co_return false;
    }
}

}  // namespace

// A KILL QUERY running beside the query it stops. A statement sent on the console
// before the kill has ended could be the one it ends: the console's next query waits
// for it. A kill given up at its limit may still reach the server later.
struct MysqlStopJob {
    std::mutex mutex;
    bool done = false;
    bool confirmed = false;  // ran its course within the limit
    AsyncNotify notify;
};

namespace {

// The arguments by reference (the spawning closure keeps them): GCC 12 may destroy a
// class-type coroutine parameter passed by value twice.
asio::awaitable<void> run_stop(const std::shared_ptr<MysqlKillRoute>& route, std::uint32_t thread_id,
                               const std::shared_ptr<MysqlStopJob>& job) {
    const bool confirmed = co_await kill_within_limit(route, thread_id);
    {
        std::lock_guard lock(job->mutex);
        job->done = true;
        job->confirmed = confirmed;
    }
    job->notify.notify_all();
}

std::shared_ptr<MysqlStopJob> start_stop(std::shared_ptr<MysqlKillRoute> route, std::uint32_t thread_id) {
    auto job = std::make_shared<MysqlStopJob>();
    Runtime::instance().spawn([route, thread_id, job]() { return run_stop(route, thread_id, job); });
    return job;
}

// Until the kill has run its course (it is bounded by its own limit); true when it was
// confirmed.
asio::awaitable<bool> await_stop(const std::shared_ptr<MysqlStopJob>& job) {
    while (true) {
        auto gen = job->notify.generation();
        {
            std::lock_guard lock(job->mutex);
            if (job->done) co_return job->confirmed;
        }
        co_await job->notify.async_wait(gen, asio::use_awaitable);
    }
}

// True when the text opens with a statement that only reads. A KILL QUERY rolls back
// what the statement changed so far, and MariaDB streams the rows of DELETE or INSERT
// ... RETURNING while it changes them, and of a procedure's selects while the
// procedure runs: only a reading statement is stopped. Anything unclear (a versioned
// comment that may hide another statement, a parenthesis) is read to its end.
bool opens_with_reading_statement(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
            ++i;
        } else if (c == '#' || text.substr(i, 3) == "-- " || text.substr(i, 3) == "--\t" ||
                   text.substr(i, 3) == "--\n") {
            const auto end = text.find('\n', i);
            i = end == std::string_view::npos ? text.size() : end + 1;
        } else if (text.substr(i, 2) == "/*" && text.substr(i, 3) != "/*!" && text.substr(i, 4) != "/*M!") {
            const auto end = text.find("*/", i + 2);
            if (end == std::string_view::npos) return false;
            i = end + 2;
        } else {
            break;
        }
    }
    std::size_t end = i;
    while (end < text.size() && std::isalpha(static_cast<unsigned char>(text[end]))) ++end;
    if (end == i || end - i > 8) return false;
    std::string word(text.substr(i, end - i));
    for (auto& ch : word) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    for (const char* reading : {"SELECT", "WITH", "SHOW", "VALUES", "TABLE", "DESC", "DESCRIBE"}) {
        if (word == reading) return true;
    }
    return false;
}

// The server's answer to a statement ended by KILL QUERY (ER_QUERY_INTERRUPTED).
bool interrupted_by_kill(const std::string& error) { return error.starts_with("ERROR 1317 "); }

class MysqlShapingSink final : public MysqlSink {
public:
    ResultShaper shaper{ResultShaper::AfterRefusal::SkipRestOfSet};
    // Where a KILL QUERY goes once the bounds refuse a row; none: read to the end.
    std::shared_ptr<MysqlKillRoute> stop_route;
    std::uint32_t thread_id = 0;
    std::shared_ptr<MysqlStopJob> stop;
    // The kept rows are the answer once the kill is on its way: nothing more is read.
    bool answer_at_stop = false;

    void begin_set(std::vector<std::string> columns) override {
        m_refusing = false;
        shaper.begin_set(columns);
    }
    void row(std::vector<MysqlCell>& cells) override {
        m_views.clear();
        for (const auto& c : cells) m_views.push_back(c ? CellView(*c) : CellView());
        auto before = shaper.totals().rows;
        shaper.add_row(m_views);
        // A refused row ends the taking of rows for this set.
        if (shaper.totals().rows == before) m_refusing = true;
        // Stopping the statement is only safe for the first set of the text: later
        // ones come from a procedure, whose remaining steps the kill would skip.
        if (m_refusing && stop_route && !stop && shaper.finished_sets() == 0) {
            stop = start_stop(stop_route, thread_id);
            // The kept rows are shaped while the kill is on its way.
            shaper.shape_pending();
        }
    }
    bool wants_row() const override { return !m_refusing; }
    bool keeps_reading() const override { return !(answer_at_stop && stop); }
    void end_set(std::uint64_t affected) override { shaper.finish_set(affected); }

private:
    std::vector<CellView> m_views;
    bool m_refusing = false;
};

}  // namespace

asio::awaitable<Result<Json>> mysql_run_query(MysqlConnection& connection, const std::string& text,
                                              const std::shared_ptr<MysqlKillRoute>& stop_route,
                                              std::shared_ptr<MysqlStopJob>& stop) {
    MysqlShapingSink sink;
    sink.stop_route = stop_route;
    sink.thread_id = connection.connection_id;
    // The stop is only for the text's first set, and a reading statement has no other.
    sink.answer_at_stop = true;
    // Shaping lags behind the server: rows are only counted as they come, so that the
    // first refused one is met as soon as it is read.
    if (sink.stop_route) sink.shaper.defer_shaping();
    auto done = co_await mysql_query(connection, text, sink);
    stop = sink.stop;
    if (connection.rest_unread) {
        sink.shaper.finish_set(0);
        co_return sink.shaper.build();
    }
    if (!done) {
        // The kill ended the statement after the kept rows: they are the answer.
        if (sink.stop && interrupted_by_kill(done.error().message())) co_return sink.shaper.build();
        co_return std::unexpected(std::move(done).error());
    }
    co_return sink.shaper.build();
}

// Whatever the last stop left: its kill (which could end this statement instead of
// the one it was meant for, were it still on its way) and, when the kill was given
// up, a connection that may meet it at any time.
asio::awaitable<void> MysqlConsole::settle_stop() {
    if (!m_stop) co_return;
    auto job = std::move(m_stop);
    const bool confirmed = co_await await_stop(job);
    if (!confirmed && !m_broken) {
        m_broken = kUnconfirmedKillText;
        m_connection->stream.reset();
    }
}

// The rest of a stopped answer, read after the kept rows went out. The permit keeps the
// console's next query waiting meanwhile.
asio::awaitable<void> MysqlConsole::read_rest(AsyncSemaphore::Permit&) {
    auto rest = co_await mysql_skip_rest(*m_connection);
    if (!rest && !m_broken) {
        m_broken = rest.error().message();
        m_connection->stream.reset();
    }
}

asio::awaitable<Result<Json>> MysqlConsole::query(const std::string& text_ref) {
    std::string text = text_ref;
    auto permit = co_await m_gate.acquire();
    co_await settle_stop();
    if (m_broken) co_return fail(*m_broken);
    // A named route, not a temporary: GCC 12 may destroy a temporary of a co_await
    // expression twice. A console not held by a shared pointer (a test's) cannot
    // outlive its answer, so it reads every answer to its end.
    auto self = weak_from_this().lock();
    const std::shared_ptr<MysqlKillRoute> stop_route =
        self && opens_with_reading_statement(text) ? m_kill_route : nullptr;
    auto run = mysql_run_query(*m_connection, text, stop_route, m_stop);
    auto answer = co_await std::move(run);
    if (m_connection->rest_unread) {
        struct Rest {
            std::shared_ptr<MysqlConsole> self;
            AsyncSemaphore::Permit permit;
        };
        auto rest = std::make_shared<Rest>(Rest{self, std::move(permit)});
        Runtime::instance().spawn([rest]() { return rest->self->read_rest(rest->permit); });
    }
    co_return answer;
}

asio::awaitable<Result<Unit>> mysql_kill_query(const MysqlKillRoute& route_ref, std::uint32_t thread_id) {
    MysqlKillRoute route = route_ref;
    if (!route.connection) co_return fail("Сессия не подключена");
    auto channel = co_await open_db_channel(*route.connection, route.host, route.port);
    if (!channel) co_return std::unexpected(std::move(channel).error());
    auto stream = mysql_channel_stream(std::move(*channel));
    auto second = co_await mysql_login(stream, route.login);
    if (!second) co_return std::unexpected(std::move(second).error());
    // The thread id is the greeting's number: nothing of the user's reaches the text.
    const std::string kill = fmt::format("KILL QUERY {}", thread_id);
    auto killed = co_await mysql_query_all(**second, kill);
    if (!killed) co_return std::unexpected(std::move(killed).error());
    co_return Unit{};
}

asio::awaitable<void> MysqlConsole::stop_statement_on_server() {
    // Closing our side alone does not end a statement: the server notices the closed
    // connection only when it next writes, after the statement has run its course.
    if (!m_kill_route) co_return;
    auto route = m_kill_route;
    const std::uint32_t thread_id = m_connection->connection_id;
    (void)co_await kill_within_limit(route, thread_id);
}

asio::awaitable<Result<std::shared_ptr<Console>>> open_mysql_console_on(std::unique_ptr<MysqlStream>& stream,
                                                                       const OpenRequest& request,
                                                                       std::chrono::milliseconds limit) {
    MysqlLogin login;
    login.user = request.user.value_or("root");
    login.password = request.password.value_or("");
    login.database = request.database;
    login.allow_insecure = request.allow_insecure_login;
    auto conn = co_await mysql_open(stream, login, limit);
    if (!conn) co_return std::unexpected(std::move(conn).error());
    co_return std::make_shared<MysqlConsole>(std::move(*conn));
}

asio::awaitable<Result<std::shared_ptr<Console>>> open_mysql_console(const OpenRequest& request_ref) {
    OpenRequest request = request_ref;
    if (!request.connection) co_return fail("Сессия не подключена");
    auto channel = co_await open_db_channel(*request.connection, request.host, request.port);
    if (!channel) co_return std::unexpected(std::move(channel).error());
    auto stream = mysql_channel_stream(std::move(*channel));
    auto opened = co_await open_mysql_console_on(stream, request);
    if (!opened) co_return opened;
    auto route = std::make_shared<MysqlKillRoute>();
    route->connection = request.connection;
    route->host = request.host;
    route->port = request.port;
    route->login.user = request.user.value_or("root");
    route->login.password = request.password.value_or("");
    route->login.allow_insecure = request.allow_insecure_login;
    std::static_pointer_cast<MysqlConsole>(*opened)->set_kill_route(std::move(route));
    co_return opened;
}

}  // namespace vornik::db
