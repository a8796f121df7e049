// SQLite consoles: every query runs the server's own sqlite3 tool once over the
// session's SSH connection, the text on its standard input, the rows back as JSON.
#pragma once

#include <string>
#include <string_view>

#include "db/engine.hpp"

namespace vornik::db {

inline constexpr std::size_t kSqliteOutputLimit = 16'777'217;

boost::asio::awaitable<Result<std::shared_ptr<Console>>> open_sqlite(const OpenRequest& request);

// True when a line of `text`, trimmed of white space, is exactly `word`.
bool output_has_line(std::string_view text, std::string_view word);

// The tool's output (a sequence of JSON arrays of row objects) as a result; `cut`
// says the pipeline stopped it at the limit.
Result<Json> parse_sqlite_json(std::string_view output, bool cut);

// The query's outcome from the tool's two outputs.
Result<Json> sqlite_outcome(std::string_view out, std::string_view err);

}  // namespace vornik::db
