#include "db/mysql_console.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "ssh/client.hpp"
#include "ssh/connection.hpp"

namespace vornik::db {

namespace asio = boost::asio;

namespace {

using namespace boost::asio::experimental::awaitable_operators;

// How long a KILL QUERY may take, its login included.
constexpr std::chrono::seconds kMysqlKillLimit{5};

class MysqlShapingSink final : public MysqlSink {
public:
    ResultShaper shaper{ResultShaper::AfterRefusal::SkipRestOfSet};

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
    }
    bool wants_row() const override { return !m_refusing; }
    void end_set(std::uint64_t affected) override { shaper.finish_set(affected); }

private:
    std::vector<CellView> m_views;
    bool m_refusing = false;
};

}  // namespace

asio::awaitable<Result<Json>> mysql_run_query(MysqlConnection& connection, const std::string& text) {
    MysqlShapingSink sink;
    auto done = co_await mysql_query(connection, text, sink);
    if (!done) co_return std::unexpected(std::move(done).error());
    co_return sink.shaper.build();
}

asio::awaitable<Result<Json>> MysqlConsole::query(const std::string& text_ref) {
    std::string text = text_ref;
    auto permit = co_await m_gate.acquire();
    co_return co_await mysql_run_query(*m_connection, text);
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
    asio::steady_timer timer(co_await asio::this_coro::executor, kMysqlKillLimit);
    auto kill = mysql_kill_query(*route, thread_id);
    auto expiry = timer.async_wait(asio::use_awaitable);
    try {
        (void)co_await (std::move(kill) || std::move(expiry));
    } catch (const std::exception&) {
    }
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
