// Redis consoles: RESP2 on a channel of the session's SSH connection, hiredis's reply
// reader and command formatter, one command per query text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "db/engine.hpp"

struct redisReply;
struct redisReader;

namespace vornik::db {

inline constexpr std::chrono::milliseconds kRedisReplyLimit{500};

boost::asio::awaitable<Result<std::shared_ptr<Console>>> open_redis(const OpenRequest& request);

// The arguments of a query text: blanks split, quotes group (no escapes).
std::vector<std::string> tokenize_redis_command(std::string_view text);

// The largest array count a reply may announce.
inline constexpr std::uint64_t kRedisMaxArrayElements = 1u << 24;
// hiredis's reply reader, refusing array counts past the bound; free it with redisReaderFree.
redisReader* create_redis_reader();
// The text of the reader's failure (the refused count named as such).
std::string redis_reader_failure(const redisReader& reader);

// One reply element as a cell; nested replies become their text form.
Json redis_value_to_json(const redisReply& reply);
std::string redis_text_form(const redisReply& reply);

// The database number of the `database` field: a signed decimal, else 0.
std::int64_t redis_database_number(const std::optional<std::string>& text);

}  // namespace vornik::db
