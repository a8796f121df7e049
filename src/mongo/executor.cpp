#include "mongo/executor.hpp"

#include <limits>

#include "mongo/printer.hpp"

namespace vornik::mongo {

namespace asio = boost::asio;

namespace {

std::int64_t reply_count(const Document& reply, std::string_view key) {
    return whole_number(reply.find(key)).value_or(0);
}

std::uint64_t positive(std::int64_t n) { return n > 0 ? static_cast<std::uint64_t>(n) : 0; }

Value docs_array(const std::vector<Document>& docs) {
    std::vector<Value> items;
    items.reserve(docs.size());
    for (const auto& d : docs) items.push_back(Value::doc(d));
    return Value::array(std::move(items));
}

struct Exec {
    MongoClient& client;
    const QueryLimits& limits;
    std::string db;
    std::int64_t max_ms;
    const DocumentSink* sink;

    asio::awaitable<Result<MongoRows>> cursor(Document& cmd, const std::string& target) {
        co_return co_await mongo_cursor_command(client, target, cmd, limits.max_documents, limits.max_bytes, sink);
    }
    // A cursor whose documents this executor reads itself: they never go to the sink.
    asio::awaitable<Result<MongoRows>> own_cursor(Document& cmd, const std::string& target) {
        co_return co_await mongo_cursor_command(client, target, cmd, limits.max_documents, limits.max_bytes);
    }
    asio::awaitable<Result<Document>> command(Document& cmd, const std::string& target) {
        co_return co_await mongo_command(client, target, cmd);
    }

    asio::awaitable<Result<MongoRows>> run(Find& q) {
        Document cmd{{"find", Value::str(q.collection)}, {"filter", Value::doc(q.filter)}};
        if (q.projection) cmd.insert("projection", Value::doc(*q.projection));
        if (q.sort) cmd.insert("sort", Value::doc(*q.sort));
        if (q.skip) cmd.insert("skip", Value::i64(*q.skip));
        if (q.one) {
            cmd.insert("limit", Value::i64(1));
            cmd.insert("singleBatch", Value::boolean(true));
        } else if (q.limit && *q.limit != 0) {
            // The absolute value of the smallest 64-bit number does not exist; the
            // largest one asks for as much, and the negative sign still means one batch.
            std::int64_t n = *q.limit == std::numeric_limits<std::int64_t>::min() ? std::numeric_limits<std::int64_t>::max()
                             : *q.limit < 0                                         ? -*q.limit
                                                                                    : *q.limit;
            cmd.insert("limit", Value::i64(n));
            if (*q.limit < 0) cmd.insert("singleBatch", Value::boolean(true));
        }
        cmd.insert("batchSize", Value::i32(500));
        cmd.insert("maxTimeMS", Value::i64(max_ms));
        co_return co_await cursor(cmd, db);
    }
    asio::awaitable<Result<MongoRows>> run(Aggregate& q) {
        Document cmd{{"aggregate", q.collection ? Value::str(*q.collection) : Value::i32(1)},
                     {"pipeline", Value::array(q.pipeline)},
                     {"cursor", Value::doc(Document{{"batchSize", Value::i32(500)}})},
                     {"maxTimeMS", Value::i64(max_ms)}};
        co_return co_await cursor(cmd, db);
    }
    asio::awaitable<Result<MongoRows>> run(CountDocuments& q) {
        Document group{{"_id", Value::i32(1)}, {"n", Value::doc(Document{{"$sum", Value::i32(1)}})}};
        Document cmd{{"aggregate", Value::str(q.collection)},
                     {"pipeline", Value::array({Value::doc(Document{{"$match", Value::doc(q.filter)}}),
                                                Value::doc(Document{{"$group", Value::doc(group)}})})},
                     {"cursor", Value::doc(Document())},
                     {"maxTimeMS", Value::i64(max_ms)}};
        auto rows = co_await own_cursor(cmd, db);
        if (!rows) co_return std::unexpected(std::move(rows).error());
        std::int64_t n = rows->documents.empty() ? 0 : reply_count(rows->documents[0], "n");
        co_return single_document_rows(Document{{"количество", Value::i64(n)}}, 0);
    }
    asio::awaitable<Result<MongoRows>> run(EstimatedCount& q) {
        Document cmd{{"count", Value::str(q.collection)}, {"maxTimeMS", Value::i64(max_ms)}};
        auto reply = co_await command(cmd, db);
        if (!reply) co_return std::unexpected(std::move(reply).error());
        co_return single_document_rows(Document{{"количество", Value::i64(reply_count(*reply, "n"))}}, 0);
    }
    asio::awaitable<Result<MongoRows>> run(Distinct& q) {
        Document cmd{{"distinct", Value::str(q.collection)},
                     {"key", Value::str(q.key)},
                     {"query", Value::doc(q.filter)},
                     {"maxTimeMS", Value::i64(max_ms)}};
        auto reply = co_await command(cmd, db);
        if (!reply) co_return std::unexpected(std::move(reply).error());
        MongoRows rows;
        const Value* values = reply->find("values");
        if (values && values->is(BsonType::Array)) {
            std::vector<Value> all = values->items;
            std::size_t n = all.size();
            auto cap = static_cast<std::size_t>(std::min<std::uint64_t>(limits.max_documents, std::numeric_limits<std::size_t>::max()));
            rows.documents = value_rows(std::move(all), cap);
            rows.truncated = n > cap;
        }
        co_return rows;
    }
    asio::awaitable<Result<MongoRows>> run(Insert& q) {
        std::vector<Document> docs;
        for (auto& d : q.documents) {
            if (d.find("_id")) {
                docs.push_back(d);
                continue;
            }
            Document with_id{{"_id", Value::object_id(new_object_id())}};
            for (const auto& f : d) with_id.fields().push_back(f);
            docs.push_back(std::move(with_id));
        }
        Document cmd{{"insert", Value::str(q.collection)}, {"documents", docs_array(docs)}, {"ordered", Value::boolean(true)}};
        auto reply = co_await command(cmd, db);
        if (!reply) co_return std::unexpected(std::move(reply).error());
        std::int64_t n = reply_count(*reply, "n");
        Document summary{{"вставлено", Value::i64(n)}};
        if (!q.many) summary.insert("_id", *docs[0].find("_id"));
        co_return single_document_rows(std::move(summary), positive(n));
    }
    asio::awaitable<Result<MongoRows>> run(Update& q) {
        Document entry{{"q", Value::doc(q.filter)}, {"u", q.update}, {"multi", Value::boolean(q.multi)},
                       {"upsert", Value::boolean(q.upsert)}};
        Document cmd{{"update", Value::str(q.collection)}, {"updates", Value::array({Value::doc(entry)})},
                     {"ordered", Value::boolean(true)}};
        auto reply = co_await command(cmd, db);
        if (!reply) co_return std::unexpected(std::move(reply).error());
        std::int64_t n = reply_count(*reply, "n"), modified = reply_count(*reply, "nModified");
        Document summary{{"найдено", Value::i64(n)}, {"изменено", Value::i64(modified)}};
        std::uint64_t upserted = 0;
        if (const Value* up = reply->find("upserted"); up && up->is(BsonType::Array)) {
            upserted = up->items.size();
            if (!up->items.empty() && up->items[0].is(BsonType::Document)) {
                // The document is a copy: it must outlive the pointer into it.
                const Document first = up->items[0].as_document();
                if (const Value* id = first.find("_id")) summary.insert("вставлен _id", *id);
            }
        }
        co_return single_document_rows(std::move(summary), positive(modified) + upserted);
    }
    asio::awaitable<Result<MongoRows>> run(Delete& q) {
        Document entry{{"q", Value::doc(q.filter)}, {"limit", Value::i32(q.many ? 0 : 1)}};
        Document cmd{{"delete", Value::str(q.collection)}, {"deletes", Value::array({Value::doc(entry)})},
                     {"ordered", Value::boolean(true)}};
        auto reply = co_await command(cmd, db);
        if (!reply) co_return std::unexpected(std::move(reply).error());
        std::int64_t n = reply_count(*reply, "n");
        co_return single_document_rows(Document{{"удалено", Value::i64(n)}}, positive(n));
    }
    asio::awaitable<Result<MongoRows>> run(CreateIndex& q) {
        Document index{{"key", Value::doc(q.keys)}, {"name", Value::str(index_name(q.keys))}};
        for (const auto& f : q.options) index.insert(f.key, f.value);
        Document cmd{{"createIndexes", Value::str(q.collection)}, {"indexes", Value::array({Value::doc(index)})}};
        auto reply = co_await command(cmd, db);
        if (!reply) co_return std::unexpected(std::move(reply).error());
        co_return single_document_rows(strip_reply_metadata(*reply), 0);
    }
    asio::awaitable<Result<MongoRows>> run(ListIndexes& q) {
        Document cmd{{"listIndexes", Value::str(q.collection)}, {"cursor", Value::doc(Document{{"batchSize", Value::i32(500)}})}};
        co_return co_await cursor(cmd, db);
    }
    asio::awaitable<Result<MongoRows>> run(Drop& q) {
        Document cmd{{"drop", Value::str(q.collection)}};
        auto reply = co_await command(cmd, db);
        if (!reply) co_return std::unexpected(std::move(reply).error());
        co_return single_document_rows(strip_reply_metadata(*reply), 0);
    }
    asio::awaitable<Result<MongoRows>> run(DropDatabase&) {
        Document cmd{{"dropDatabase", Value::i32(1)}};
        auto reply = co_await command(cmd, db);
        if (!reply) co_return std::unexpected(std::move(reply).error());
        co_return single_document_rows(Document{{"удалена база", Value::str(db)}}, 0);
    }
    asio::awaitable<Result<MongoRows>> run(ListDatabases&) {
        Document cmd{{"listDatabases", Value::i32(1)}};
        auto reply = co_await command(cmd, "admin");
        if (!reply) co_return std::unexpected(std::move(reply).error());
        MongoRows rows;
        if (const Value* dbs = reply->find("databases"); dbs && dbs->is(BsonType::Array)) rows.documents = document_rows(dbs->items);
        co_return rows;
    }
    asio::awaitable<Result<MongoRows>> run(ListCollections&) {
        Document cmd{{"listCollections", Value::i32(1)},
                     {"nameOnly", Value::boolean(true)},
                     {"authorizedCollections", Value::boolean(true)},
                     {"cursor", Value::doc(Document{{"batchSize", Value::i32(500)}})}};
        co_return co_await cursor(cmd, db);
    }
    asio::awaitable<Result<MongoRows>> run(Use& q) {
        client.database = q.database;
        co_return single_document_rows(Document{{"текущая база", Value::str(q.database)}}, 0);
    }
    asio::awaitable<Result<MongoRows>> run(BuildInfo&) {
        Document cmd{{"buildInfo", Value::i32(1)}};
        auto reply = co_await command(cmd, "admin");
        if (!reply) co_return std::unexpected(std::move(reply).error());
        const Value* v = reply->find("version");
        co_return single_document_rows(
            Document{{"версия", Value::str(v && v->is(BsonType::String) ? v->text : std::string())}}, 0);
    }
    asio::awaitable<Result<MongoRows>> run(DbStats&) {
        Document cmd{{"dbStats", Value::i32(1)}};
        auto reply = co_await command(cmd, db);
        if (!reply) co_return std::unexpected(std::move(reply).error());
        co_return single_document_rows(strip_reply_metadata(*reply), 0);
    }
    asio::awaitable<Result<MongoRows>> run(RunCommand& q) {
        std::string target = q.admin ? std::string("admin") : db;
        auto reply = co_await mongo_roundtrip(client, q.command, target);
        if (!reply) co_return std::unexpected(std::move(reply).error());
        auto checked = check_mongo_reply(std::move(reply->document));
        if (!checked) co_return std::unexpected(std::move(checked).error());
        const Value* cur = checked->find("cursor");
        if (cur && cur->is(BsonType::Document) && cur->as_document().find("firstBatch")) {
            co_return co_await drain_mongo_cursor(*checked, client, target, reply->length, limits.max_documents,
                                                  limits.max_bytes, sink);
        }
        co_return single_document_rows(strip_reply_metadata(*checked), 0);
    }
};

}  // namespace

std::int64_t max_time_ms(const QueryLimits& limits) {
    auto ns = limits.time.count();
    if (ns < 0) return 0;
    std::int64_t secs = ns / 1'000'000'000, rest = ns % 1'000'000'000;
    if (secs > (std::numeric_limits<std::int64_t>::max() - rest / 1'000'000) / 1000) return std::numeric_limits<std::int64_t>::max();
    return secs * 1000 + rest / 1'000'000;
}

std::string index_name(const Document& keys) {
    std::string name;
    bool first = true;
    for (const auto& f : keys) {
        if (!first) name += "_";
        first = false;
        name += f.key + "_" + (f.value.is(BsonType::String) ? f.value.text : shell_text(f.value));
    }
    return name;
}

asio::awaitable<Result<MongoRows>> run_mongo_command(MongoClient& client, MongoQuery& query, const QueryLimits& limits,
                                                     const DocumentSink* sink) {
    Exec exec{client, limits, client.database, max_time_ms(limits), sink};
    auto op = std::visit([&exec](auto& q) { return exec.run(q); }, query);
    co_return co_await std::move(op);
}

}  // namespace vornik::mongo
