// Runs one parsed statement: one command document per statement, keys in a fixed
// order, and the reply turned into the documents the console shows.
#pragma once

#include <chrono>
#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "mongo/statement.hpp"
#include "mongo/wire.hpp"

namespace vornik::mongo {

struct QueryLimits {
    std::chrono::nanoseconds time = std::chrono::seconds(28);
    std::uint64_t max_documents = 5000;
    std::uint64_t max_bytes = 16'777'216;
};

std::int64_t max_time_ms(const QueryLimits& limits);
// The default name of an index: field_value pairs joined by "_".
std::string index_name(const Document& keys);

// With a sink, the documents of a cursor go to it batch by batch (see DocumentSink);
// the documents of a one-document answer still come back in the rows.
boost::asio::awaitable<Result<MongoRows>> run_mongo_command(MongoClient& client, MongoQuery& query,
                                                            const QueryLimits& limits,
                                                            const DocumentSink* sink = nullptr);

}  // namespace vornik::mongo
