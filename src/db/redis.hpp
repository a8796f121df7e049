// Redis consoles: RESP2 on a channel of the session's SSH connection, hiredis's reply
// reader and command formatter, one command per query text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "db/engine.hpp"
#include "db/result.hpp"

struct redisReply;
struct redisReader;

namespace vornik::db {

inline constexpr std::chrono::milliseconds kRedisReplyLimit{500};

boost::asio::awaitable<Result<std::shared_ptr<Console>>> open_redis(const OpenRequest& request);

// The arguments of a query text: blanks split, quotes group (no escapes).
std::vector<std::string> tokenize_redis_command(std::string_view text);

// The largest array count a reply may announce.
inline constexpr std::uint64_t kRedisMaxArrayElements = 1u << 24;

// What one reply may make us hold while it is read: four times the console's result
// bound in bytes, and as many values as that bytes would hold at a small cell each.
// The reply object of hiredis is some sixty bytes however short the value (an
// integer is four bytes on the wire), so the bytes count each value's object, each
// array's element table and each text, plus what the reader buffers of the reply
// still in progress (a bulk string is held until its last byte arrives). A reply past
// either bound ends the connection.
inline constexpr std::uint64_t kRedisMaxReplyBytes = 4 * kMaxBytes;
inline constexpr std::uint64_t kRedisMaxReplyValues = kRedisMaxReplyBytes / 64;
struct RedisReplyBudget {
    std::uint64_t bytes = 0;  // charged to the reply in progress
    std::uint64_t values = 0;
    bool refused = false;
};

// hiredis's reply reader, refusing array counts past the bound; free it with redisReaderFree.
redisReader* create_redis_reader();
// Feeds `data` to the reader and takes every reply it completes, charging the reply
// in progress to `budget` (which starts again with each completed reply). False when
// the reader failed or the reply in progress went past the budget; the replies taken
// before stay in `replies`.
bool redis_reader_take(redisReader& reader, std::string_view data, RedisReplyBudget& budget,
                       std::vector<redisReply*>& replies);
// The text of the reader's failure (the refused count or the spent budget named as such).
std::string redis_reader_failure(const redisReader& reader, const RedisReplyBudget& budget = RedisReplyBudget{});

// One reply element as a cell; nested replies become their text form.
Json redis_value_to_json(const redisReply& reply);
std::string redis_text_form(const redisReply& reply);

// The database number of the `database` field: a signed decimal, else 0.
std::int64_t redis_database_number(const std::optional<std::string>& text);

}  // namespace vornik::db
