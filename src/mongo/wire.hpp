// OP_MSG over the console's byte stream: one command out, its reply read, framed
// and checked, and the cursor drained within the console's document and byte budget.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "db/mysql_stream.hpp"
#include "mongo/bson.hpp"

namespace vornik::mongo {

using MongoStream = db::MysqlStream;

inline constexpr std::int32_t kOpMsg = 2013;
inline constexpr std::int64_t kMaxReplyLength = 67'108'864;

struct MongoClient {
    std::string database = "test";
    std::unique_ptr<MongoStream> stream;
    std::uint32_t request_counter = 0;
    std::string pending;  // bytes read past the last reply
};

struct MongoRows {
    std::vector<Document> documents;
    std::uint64_t affected = 0;
    bool truncated = false;
};

// Takes a cursor's documents batch by batch as they arrive, already cut to the
// document limit, and may consume them: a caller that turns documents into its own
// rows then never holds the whole answer as documents first. With a sink the cursor's
// `MongoRows` comes back without documents.
using DocumentSink = std::function<void(std::vector<Document>& batch)>;

struct MongoReply {
    Document document;
    std::uint64_t length = 0;  // messageLength, header included
};

// The request bytes of one command (with "$db" already in it).
std::string build_op_msg(std::uint32_t request_id, std::string_view body);
// Parses a whole reply message (header included) sent for `request_id`.
Result<MongoReply> parse_op_msg_reply(std::string_view message, std::uint32_t request_id);

boost::asio::awaitable<Result<MongoReply>> mongo_roundtrip(MongoClient& client, Document& command, const std::string& db);
Result<Document> check_mongo_reply(Document reply);
std::string format_mongo_error(const Document& error);
boost::asio::awaitable<Result<Document>> mongo_command(MongoClient& client, const std::string& db, Document& command);
boost::asio::awaitable<Result<MongoRows>> mongo_cursor_command(MongoClient& client, const std::string& db,
                                                               Document& command, std::uint64_t doc_limit,
                                                               std::uint64_t byte_limit,
                                                               const DocumentSink* sink = nullptr);
boost::asio::awaitable<Result<MongoRows>> drain_mongo_cursor(Document& reply, MongoClient& client, const std::string& db,
                                                             std::uint64_t bytes_read, std::uint64_t doc_limit,
                                                             std::uint64_t byte_limit, const DocumentSink* sink = nullptr);

Document strip_reply_metadata(const Document& doc);
MongoRows single_document_rows(Document doc, std::uint64_t affected);
std::vector<Document> value_rows(std::vector<Value> values, std::size_t n);
std::vector<Document> document_rows(const std::vector<Value>& values);

}  // namespace vornik::mongo
