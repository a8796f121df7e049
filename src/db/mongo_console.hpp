// MongoDB consoles: OP_MSG on a channel of the session's SSH connection, one shell
// statement per query text, the documents shown as one set of shell-notation cells.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>

#include "core/async_semaphore.hpp"
#include "db/engine.hpp"
#include "db/mysql_stream.hpp"
#include "mongo/executor.hpp"

namespace vornik::db {

inline constexpr std::size_t kMongoMaxColumns = 300;

// Builds the one set of a MongoDB answer document by document, as a cursor delivers
// them: columns in first-met order over every document (at most 300), one row per
// document kept within the row and byte totals, every non-null cell a text. The
// texts of a document are moved into its row, so each document is let go as its row
// is made and the answer is never held twice over.
class MongoSetBuilder {
public:
    // Consumes the document's values.
    void add(mongo::Document& doc);
    // The set, each row holding every column (null where its document had none).
    ResultSet finish(bool truncated, std::uint64_t affected);

private:
    ResultSet m_set;
    std::unordered_map<std::string, std::size_t> m_index;  // column name -> position
    std::vector<std::size_t> m_row_width;  // columns that existed when each row was made
    RunningTotals m_totals;
    std::vector<mongo::Value*> m_values;             // add's scratch: each column's value
    std::vector<std::optional<std::string>> m_made;  // add's scratch: the texts made for them
    bool m_refusing = false;  // a row was over the totals: later documents only name columns
};

// The same for documents already collected.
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
