#include "mongo/wire.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

namespace vornik::mongo {

namespace asio = boost::asio;

namespace {

void wire_put32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

std::int32_t wire_get32(std::string_view s, std::size_t at) {
    std::uint32_t u = 0;
    for (int i = 0; i < 4; ++i) u |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(s[at + i])) << (8 * i);
    return static_cast<std::int32_t>(u);
}

const char* kEarlyEof = "early eof";

// The read buffer a console keeps between replies; a larger one (a reply of
// megabytes) is let go once its reply is decoded, unless a cursor drain is reusing it
// for batch after batch.
constexpr std::size_t kKeptReadBuffer = 256 * 1024;

void release_read_buffer(MongoClient& client) {
    if (client.pending.capacity() <= kKeptReadBuffer) return;
    if (client.pending.empty()) std::string().swap(client.pending);
    else client.pending.shrink_to_fit();
}

// At least n bytes at the front of the client's pending bytes.
asio::awaitable<Result<Unit>> fill_pending(MongoClient& client, std::size_t n) {
    // The whole message is asked for at once (its length is bounded before this), so
    // the buffer grows once instead of doubling through a large reply.
    if (client.pending.capacity() < n) client.pending.reserve(n);
    while (client.pending.size() < n) {
        auto got = co_await client.stream->read_some();
        if (!got) co_return fail(fmt::format("MongoDB: соединение оборвалось: {}", got.error().message()));
        if (got->empty()) co_return fail(fmt::format("MongoDB: соединение оборвалось: {}", kEarlyEof));
        // A piece that holds the whole rest of a reply is taken as it is (the common
        // case for a batch: the channel hands over everything it gathered), not
        // copied into our buffer a megabyte at a time.
        if (client.pending.empty() && got->size() >= n) client.pending.swap(*got);
        else client.pending.append(*got);
    }
    co_return Unit{};
}

std::string budget_text(const DecodeBudget& budget) {
    return fmt::format(
        "MongoDB: ответ слишком велик для консоли: больше {} значений или {} МиБ после разбора - сузьте запрос "
        "(фильтр, проекция, limit)",
        budget.max_values, budget.max_bytes >> 20);
}

Result<Document> parse_sections(std::string_view body, std::uint32_t flags, DecodeBudget& budget) {
    std::size_t end = body.size();
    if (flags & 1u) {
        if (end < 8) return fail("MongoDB: ответ повреждён");
        end -= 4;
    }
    std::size_t off = 4;
    std::optional<Document> doc;
    while (off < end) {
        if (end - off < 5) return fail("MongoDB: ответ повреждён");
        auto kind = static_cast<std::uint8_t>(body[off]);
        std::int32_t size = wire_get32(body, off + 1);
        if (size < 5 || static_cast<std::size_t>(size) > end - off - 1) return fail("MongoDB: ответ повреждён");
        if (kind == 0) {
            auto parsed = decode_document(body.substr(off + 1, static_cast<std::size_t>(size)), kMaxDecodeDepth, &budget);
            if (!parsed && budget.spent()) return fail(budget_text(budget));
            if (!parsed) return fail(fmt::format("MongoDB: ответ не разобрался: {}", parsed.error().message()));
            doc = std::move(*parsed);
        } else if (kind != 1) {
            return fail(fmt::format("MongoDB: неизвестный раздел ответа {}", kind));
        }
        off += 1 + static_cast<std::size_t>(size);
    }
    if (!doc) return fail("MongoDB: ответ повреждён");
    return std::move(*doc);
}

Result<MongoReply> check_header_and_parse(std::string_view header, std::string_view body, std::uint32_t request_id,
                                          DecodeBudget& budget) {
    std::int32_t length = wire_get32(header, 0);
    std::int32_t response_to = wire_get32(header, 8);
    std::int32_t opcode = wire_get32(header, 12);
    if (opcode != kOpMsg) return fail(fmt::format("MongoDB: неожиданный вид ответа {}", opcode));
    if (static_cast<std::uint32_t>(response_to) != request_id) return fail("MongoDB: ответ пришёл не на тот запрос");
    if (body.size() < 4) return fail("MongoDB: ответ повреждён");
    auto flags = static_cast<std::uint32_t>(wire_get32(body, 0));
    auto doc = parse_sections(body, flags, budget);
    if (!doc) return std::unexpected(std::move(doc).error());
    return MongoReply{std::move(*doc), static_cast<std::uint64_t>(length)};
}

Result<Unit> length_check(std::int32_t raw_length) {
    std::int64_t length = raw_length < 0 ? 0 : raw_length;
    if (length < 21 || length > kMaxReplyLength)
        return fail(fmt::format("MongoDB: ответ длиной {} Б - на этом адресе не MongoDB или поток разошёлся", length));
    return Unit{};
}

}  // namespace

std::string build_op_msg(std::uint32_t request_id, std::string_view body) {
    std::string out;
    out.reserve(21 + body.size());
    wire_put32(out, static_cast<std::uint32_t>(21 + body.size()));
    wire_put32(out, request_id);
    wire_put32(out, 0);
    wire_put32(out, static_cast<std::uint32_t>(kOpMsg));
    wire_put32(out, 0);
    out.push_back('\0');
    out.append(body);
    return out;
}

Result<MongoReply> parse_op_msg_reply(std::string_view message, std::uint32_t request_id) {
    if (message.size() < 16) return fail(fmt::format("MongoDB: соединение оборвалось: {}", kEarlyEof));
    auto ok = length_check(wire_get32(message, 0));
    if (!ok) return std::unexpected(std::move(ok).error());
    DecodeBudget budget;
    return check_header_and_parse(message.substr(0, 16), message.substr(16), request_id, budget);
}

namespace {

// One command written; its request id for the reply to be read against.
asio::awaitable<Result<std::uint32_t>> send_mongo_request(MongoClient& client, Document& command, const std::string& db) {
    command.insert("$db", Value::str(db));
    auto body = encode_document(command);
    if (!body) co_return fail(fmt::format("MongoDB: команда не упаковалась: {}", body.error().message()));
    std::uint32_t id = ++client.request_counter;
    std::string request = build_op_msg(id, *body);
    auto written = co_await client.stream->write_all(request);
    if (!written) co_return fail(fmt::format("MongoDB: соединение оборвалось: {}", written.error().message()));
    co_return id;
}

// The reply is decoded where it was read, in the client's buffer; with `keep_buffer`
// that buffer stays as large as it grew, for the next batch of the same cursor. The
// whole message is read before it is decoded, so a reply refused for its budget
// leaves the stream at the start of the next one.
asio::awaitable<Result<MongoReply>> read_mongo_reply(MongoClient& client, std::uint32_t id, bool keep_buffer,
                                                     DecodeBudget& budget) {
    auto header = co_await fill_pending(client, 16);
    if (!header) co_return std::unexpected(std::move(header).error());
    std::int32_t raw_length = wire_get32(client.pending, 0);
    auto ok = length_check(raw_length);
    if (!ok) co_return std::unexpected(std::move(ok).error());
    const auto length = static_cast<std::size_t>(raw_length);
    auto whole = co_await fill_pending(client, length);
    if (!whole) co_return std::unexpected(std::move(whole).error());
    std::string_view message(client.pending.data(), length);
    auto reply = check_header_and_parse(message.substr(0, 16), message.substr(16), id, budget);
    client.pending.erase(0, length);
    if (!keep_buffer) release_read_buffer(client);
    co_return reply;
}

// Lets a drain's read buffer go however the drain ends.
struct DrainBufferRelease {
    MongoClient& client;
    ~DrainBufferRelease() { release_read_buffer(client); }
};

}  // namespace

asio::awaitable<Result<MongoReply>> mongo_roundtrip(MongoClient& client, Document& command, const std::string& db) {
    auto sent = co_await send_mongo_request(client, command, db);
    if (!sent) co_return std::unexpected(std::move(sent).error());
    DecodeBudget budget;
    co_return co_await read_mongo_reply(client, *sent, false, budget);
}

std::string format_mongo_error(const Document& error) {
    const Value* msg = error.find("errmsg");
    std::string errmsg = msg && msg->is(BsonType::String) ? msg->text : "ошибка без описания";
    auto code = whole_number(error.find("code"));
    if (!code) return fmt::format("MongoDB: {}", errmsg);
    const Value* name = error.find("codeName");
    if (name && name->is(BsonType::String)) return fmt::format("MongoDB {} ({}): {}", *code, name->text, errmsg);
    return fmt::format("MongoDB {}: {}", *code, errmsg);
}

Result<Document> check_mongo_reply(Document reply) {
    if (!reply_ok(reply)) return fail(format_mongo_error(reply));
    const Value* we = reply.find("writeErrors");
    if (we && we->is(BsonType::Array) && !we->items.empty() && we->items[0].is(BsonType::Document)) {
        return fail(fmt::format("{} (выполнено до ошибки: {})", format_mongo_error(we->items[0].as_document()),
                                whole_number(reply.find("n")).value_or(0)));
    }
    const Value* wce = reply.find("writeConcernError");
    if (wce && wce->is(BsonType::Document))
        return fail(fmt::format("{} - запись не подтверждена", format_mongo_error(wce->as_document())));
    return reply;
}

asio::awaitable<Result<Document>> mongo_command(MongoClient& client, const std::string& db, Document& command) {
    auto reply = co_await mongo_roundtrip(client, command, db);
    if (!reply) co_return std::unexpected(std::move(reply).error());
    co_return check_mongo_reply(std::move(reply->document));
}

asio::awaitable<Result<MongoRows>> mongo_cursor_command(MongoClient& client, const std::string& db, Document& command,
                                                        std::uint64_t doc_limit, std::uint64_t byte_limit,
                                                        const DocumentSink* sink) {
    auto reply = co_await mongo_roundtrip(client, command, db);
    if (!reply) co_return std::unexpected(std::move(reply).error());
    auto checked = check_mongo_reply(std::move(reply->document));
    if (!checked) co_return std::unexpected(std::move(checked).error());
    co_return co_await drain_mongo_cursor(*checked, client, db, reply->length, doc_limit, byte_limit, sink);
}

asio::awaitable<Result<MongoRows>> drain_mongo_cursor(Document& first, MongoClient& client, const std::string& db,
                                                      std::uint64_t bytes_read, std::uint64_t doc_limit,
                                                      std::uint64_t byte_limit, const DocumentSink* sink) {
    DrainBufferRelease release{client};
    // Batches a sink takes are let go as they come, so each reply has a budget of its
    // own; batches kept here for the caller add up, so they share one.
    DecodeBudget kept_budget;
    Document current = std::move(first);
    MongoRows rows;
    std::uint64_t collected = 0;
    std::string batch_key = "firstBatch";
    while (true) {
        Value* cursor = nullptr;
        for (auto& f : current.fields()) {
            if (f.key == "cursor") {
                cursor = &f.value;
                break;
            }
        }
        if (!cursor || !cursor->is(BsonType::Document)) co_return fail("MongoDB: в ответе нет курсора");
        // The batch is moved out of the reply, not copied: a batch can be megabytes.
        Document cur(std::move(cursor->fields));
        std::int64_t id = whole_number(cur.find("id")).value_or(0);
        const Value* ns_v = cur.find("ns");
        std::string ns = ns_v && ns_v->is(BsonType::String) ? ns_v->text : std::string();
        bool cut = false;
        std::vector<Document> batch;
        for (auto& f : cur.fields()) {
            if (f.key != batch_key || !f.value.is(BsonType::Array)) continue;
            batch.reserve(f.value.items.size());
            for (auto& item : f.value.items) {
                if (item.is(BsonType::Document)) batch.emplace_back(std::move(item.fields));
            }
            break;
        }
        cur = Document();
        current = Document();
        batch_key = "nextBatch";
        const std::uint64_t room = doc_limit - std::min(collected, doc_limit);
        if (batch.size() > room) {
            batch.resize(static_cast<std::size_t>(room));
            cut = true;
        }
        collected += batch.size();
        auto deliver = [&] {
            if (sink) {
                (*sink)(batch);
            } else if (rows.documents.empty()) {
                rows.documents = std::move(batch);
            } else {
                for (auto& d : batch) rows.documents.push_back(std::move(d));
            }
            batch = {};
        };
        if (id == 0) {
            deliver();
            rows.truncated = cut;
            co_return rows;
        }
        auto dot = ns.find('.');
        std::string collection = dot == std::string::npos ? std::string() : ns.substr(dot + 1);
        if (collected >= doc_limit || bytes_read > byte_limit) {
            deliver();
            Document kill{{"killCursors", Value::str(collection)}, {"cursors", Value::array({Value::i64(id)})}};
            auto killed = co_await mongo_command(client, db, kill);
            (void)killed;  // the server frees a cursor it cannot kill by itself in time
            rows.truncated = true;
            co_return rows;
        }
        Document more{{"getMore", Value::i64(id)}, {"collection", Value::str(collection)}, {"batchSize", Value::i32(500)}};
        auto sent = co_await send_mongo_request(client, more, db);
        if (!sent) co_return std::unexpected(std::move(sent).error());
        // This batch is handed on while the server makes the next one: one request is
        // still all that is in flight, and the two kinds of work overlap.
        deliver();
        DecodeBudget own_budget;
        auto reply = co_await read_mongo_reply(client, *sent, true, sink ? own_budget : kept_budget);
        if (!reply) co_return std::unexpected(std::move(reply).error());
        auto checked = check_mongo_reply(std::move(reply->document));
        if (!checked) co_return std::unexpected(std::move(checked).error());
        bytes_read = bytes_read > std::numeric_limits<std::uint64_t>::max() - reply->length
                         ? std::numeric_limits<std::uint64_t>::max()
                         : bytes_read + reply->length;
        current = std::move(*checked);
    }
}

Document strip_reply_metadata(const Document& doc) {
    Document out;
    for (const auto& f : doc) {
        if (f.key == "ok" || f.key == "operationTime" || (!f.key.empty() && f.key[0] == '$')) continue;
        out.fields().push_back(f);
    }
    return out;
}

MongoRows single_document_rows(Document doc, std::uint64_t affected) {
    MongoRows rows;
    rows.documents.push_back(std::move(doc));
    rows.affected = affected;
    return rows;
}

std::vector<Document> value_rows(std::vector<Value> values, std::size_t n) {
    std::vector<Document> out;
    for (std::size_t i = 0; i < values.size() && i < n; ++i) out.push_back(Document{{"значение", std::move(values[i])}});
    return out;
}

std::vector<Document> document_rows(const std::vector<Value>& values) {
    std::vector<Document> out;
    for (const auto& v : values) {
        if (v.is(BsonType::Document)) out.push_back(v.as_document());
    }
    return out;
}

}  // namespace vornik::mongo
