#include "db/mongo_console.hpp"

#include "mongo/printer.hpp"
#include "mongo/scram.hpp"
#include "mongo/statement.hpp"
#include "ssh/client.hpp"
#include "ssh/connection.hpp"

namespace vornik::db {

namespace asio = boost::asio;
using mongo::BsonType;

std::optional<std::string> mongo_cell_text(const mongo::Value* v) {
    if (v == nullptr || v->is(BsonType::Null) || v->is(BsonType::Undefined)) return std::nullopt;
    if (v->is(BsonType::String) || v->is(BsonType::Symbol)) return v->text;
    if (v->is(BsonType::DateTime)) return mongo::format_iso_datetime(v->integer);
    if (v->is(BsonType::Decimal128)) return mongo::decimal_to_text(v->raw);
    return mongo::shell_text(*v);
}

ResultSet mongo_result_set(mongo::MongoRows rows) {
    ResultSet set;
    set.affected = rows.affected;
    set.truncated = rows.truncated;
    for (const auto& doc : rows.documents) {
        for (const auto& f : doc) {
            if (std::find(set.columns.begin(), set.columns.end(), f.key) != set.columns.end()) continue;
            if (set.columns.size() >= kMongoMaxColumns) {
                set.truncated = true;
                continue;
            }
            set.columns.push_back(f.key);
        }
    }
    RunningTotals totals;
    for (auto& doc : rows.documents) {
        // Strings are shown as they stand: viewed, not copied; other kinds get their text.
        std::vector<std::optional<std::string>> made(set.columns.size());
        std::vector<CellView> cells(set.columns.size());
        std::uint64_t size = 0;
        for (std::size_t i = 0; i < set.columns.size(); ++i) {
            const mongo::Value* v = doc.find(set.columns[i]);
            if (v && (v->is(BsonType::String) || v->is(BsonType::Symbol))) {
                cells[i] = std::string_view(v->text);
            } else if ((made[i] = mongo_cell_text(v))) {
                cells[i] = std::string_view(*made[i]);
            }
            if (cells[i]) size += cells[i]->size();
        }
        if (!totals.take(size)) {
            set.truncated = true;
            break;
        }
        Json row = Json::object();
        for (std::size_t i = 0; i < set.columns.size(); ++i) {
            row[set.columns[i]] = cells[i] ? cell_text(set, *cells[i]) : Json(nullptr);
        }
        set.rows.push_back(std::move(row));
        doc = mongo::Document();
    }
    return set;
}

asio::awaitable<Result<Json>> MongoConsole::query(const std::string& text_ref) {
    std::string text = text_ref;
    auto parsed = mongo::parse_shell_statement(text);
    if (!parsed) co_return std::unexpected(std::move(parsed).error());
    Result<mongo::MongoRows> rows = fail("");
    {
        auto acquire = m_gate.acquire();
        auto permit = co_await std::move(acquire);
        mongo::QueryLimits limits;
        auto run = mongo::run_mongo_command(m_client, *parsed, limits);
        rows = co_await std::move(run);
    }
    if (!rows) co_return std::unexpected(std::move(rows).error());
    std::vector<ResultSet> sets;
    sets.push_back(mongo_result_set(std::move(*rows)));
    co_return build_query_result(sets, 0);
}

asio::awaitable<Result<std::shared_ptr<Console>>> open_mongo_on(std::unique_ptr<MysqlStream>& stream,
                                                               const OpenRequest& request) {
    // The login keeps references to its texts across its waits: they live here.
    std::string user = request.user.value_or("");
    std::string password = request.password.value_or("");
    std::string database = request.database.value_or("");
    auto connect = mongo::connect_mongo(stream, user, password, database);
    auto client = co_await std::move(connect);
    if (!client) co_return std::unexpected(std::move(client).error());
    co_return std::make_shared<MongoConsole>(std::move(*client));
}

asio::awaitable<Result<std::shared_ptr<Console>>> open_mongo(const OpenRequest& request_ref) {
    OpenRequest request = request_ref;
    if (!request.connection) co_return fail("Сессия не подключена");
    auto channel = co_await open_db_channel(*request.connection, request.host, request.port);
    if (!channel) co_return std::unexpected(std::move(channel).error());
    auto stream = mysql_channel_stream(std::move(*channel));
    co_return co_await open_mongo_on(stream, request);
}

}  // namespace vornik::db
