#include "db/mongo_console.hpp"

#include "core/utf8.hpp"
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

void MongoSetBuilder::add(mongo::Document& doc) {
    // The value of each column in this document: the first one under its key. The
    // lists are the builder's, kept from document to document.
    auto& values = m_values;
    values.assign(m_set.columns.size(), nullptr);
    for (auto& f : doc.fields()) {
        auto at = m_index.find(f.key);
        if (at == m_index.end()) {
            if (m_set.columns.size() >= kMongoMaxColumns) {
                m_set.truncated = true;
                continue;
            }
            at = m_index.emplace(f.key, m_set.columns.size()).first;
            m_set.columns.push_back(f.key);
            values.push_back(nullptr);
        }
        if (values[at->second] == nullptr) values[at->second] = &f.value;
    }
    if (m_refusing) return;
    // Texts are counted as they stand; other kinds get their text made first.
    auto& made = m_made;
    made.clear();
    made.resize(values.size());
    std::uint64_t size = 0;
    for (std::size_t i = 0; i < values.size(); ++i) {
        mongo::Value* v = values[i];
        if (v && (v->is(BsonType::String) || v->is(BsonType::Symbol))) {
            size += v->text.size();
        } else if ((made[i] = mongo_cell_text(v))) {
            size += made[i]->size();
        }
    }
    if (!m_totals.take(size)) {
        m_set.truncated = true;
        m_refusing = true;
        return;
    }
    Json row = Json::object();
    for (std::size_t i = 0; i < values.size(); ++i) {
        mongo::Value* v = values[i];
        std::string* text = v && (v->is(BsonType::String) || v->is(BsonType::Symbol)) ? &v->text
                            : made[i]                                                 ? &*made[i]
                                                                                      : nullptr;
        if (text == nullptr) {
            row[m_set.columns[i]] = nullptr;
        } else if (text->size() <= kMaxCellBytes && is_valid_utf8(*text)) {
            row[m_set.columns[i]] = std::move(*text);  // the cell as it stands: moved, not copied
        } else {
            row[m_set.columns[i]] = cell_text(m_set, *text);
        }
    }
    m_set.rows.push_back(std::move(row));
    m_row_width.push_back(values.size());
    doc = mongo::Document();
}

ResultSet MongoSetBuilder::finish(bool truncated, std::uint64_t affected) {
    // Rows made before a later document brought new columns get null under them.
    for (std::size_t r = 0; r < m_set.rows.size(); ++r) {
        for (std::size_t i = m_row_width[r]; i < m_set.columns.size(); ++i) m_set.rows[r][m_set.columns[i]] = nullptr;
    }
    m_row_width.clear();
    m_set.truncated = m_set.truncated || truncated;
    m_set.affected = affected;
    return std::move(m_set);
}

ResultSet mongo_result_set(mongo::MongoRows rows) {
    MongoSetBuilder builder;
    for (auto& doc : rows.documents) builder.add(doc);
    return builder.finish(rows.truncated, rows.affected);
}

asio::awaitable<Result<Json>> MongoConsole::query(const std::string& text_ref) {
    std::string text = text_ref;
    auto parsed = mongo::parse_shell_statement(text);
    if (!parsed) co_return std::unexpected(std::move(parsed).error());
    // A cursor's batches become rows as they arrive; on an error the rows made so far
    // go with the builder and nothing of them is shown.
    MongoSetBuilder builder;
    const mongo::DocumentSink sink = [&builder](std::vector<mongo::Document>& batch) {
        for (auto& doc : batch) builder.add(doc);
        batch.clear();
    };
    Result<mongo::MongoRows> rows = fail("");
    {
        auto acquire = m_gate.acquire();
        auto permit = co_await std::move(acquire);
        mongo::QueryLimits limits;
        auto run = mongo::run_mongo_command(m_client, *parsed, limits, &sink);
        rows = co_await std::move(run);
    }
    if (!rows) co_return std::unexpected(std::move(rows).error());
    for (auto& doc : rows->documents) builder.add(doc);
    std::vector<ResultSet> sets;
    sets.push_back(builder.finish(rows->truncated, rows->affected));
    co_return build_query_result(std::move(sets), 0);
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
