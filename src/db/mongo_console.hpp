// MongoDB consoles: OP_MSG on a channel of the session's SSH connection, one shell
// statement per query text, the documents shown as one set of shell-notation cells.
#pragma once

#include <memory>

#include "core/async_semaphore.hpp"
#include "db/engine.hpp"
#include "db/mysql_stream.hpp"
#include "mongo/executor.hpp"

namespace vornik::db {

inline constexpr std::size_t kMongoMaxColumns = 300;

// The one set of a MongoDB answer: columns in first-met order (at most 300), one row
// per document, every non-null cell a text. Each document is let go once its row is
// made, so the answer is not held twice over.
ResultSet mongo_result_set(mongo::MongoRows rows);
// The cell of one value; none for a missing key, Null and Undefined.
std::optional<std::string> mongo_cell_text(const mongo::Value* value);

class MongoConsole final : public Console {
public:
    explicit MongoConsole(mongo::MongoClient client) : m_client(std::move(client)) {}
    // One statement at a time: the next waits for the permit. The channel closes when
    // the console goes away; a query still on it keeps it alive until it is given up.
    boost::asio::awaitable<Result<Json>> query(const std::string& text) override;

private:
    AsyncSemaphore m_gate{1};
    mongo::MongoClient m_client;
};

// The registry's opener for kind "mongo": a channel, then the greeting and login.
boost::asio::awaitable<Result<std::shared_ptr<Console>>> open_mongo(const OpenRequest& request);
// The same on a stream the caller opened.
boost::asio::awaitable<Result<std::shared_ptr<Console>>> open_mongo_on(std::unique_ptr<MysqlStream>& stream,
                                                                      const OpenRequest& request);

}  // namespace vornik::db
