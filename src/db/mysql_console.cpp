#include "db/mysql_console.hpp"

#include "ssh/client.hpp"
#include "ssh/connection.hpp"

namespace vornik::db {

namespace asio = boost::asio;

namespace {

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

asio::awaitable<Result<std::shared_ptr<Console>>> open_mysql_console_on(std::unique_ptr<MysqlStream>& stream,
                                                                       const OpenRequest& request,
                                                                       std::chrono::milliseconds limit) {
    MysqlLogin login;
    login.user = request.user.value_or("root");
    login.password = request.password.value_or("");
    login.database = request.database;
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
    co_return co_await open_mysql_console_on(stream, request);
}

}  // namespace vornik::db
