#include <fmt/format.h>
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include "db/mask.hpp"
#include "db/postgres.hpp"
#include "db/redis.hpp"
#include "db/sqlite.hpp"
#include "core/utf8.hpp"

using namespace vornik;
using namespace vornik::db;

TEST(MaskQuerySecrets, HidesPasswordsLeavesTheRest) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"CREATE ROLE a LOGIN PASSWORD 'se''cret'", "CREATE ROLE a LOGIN PASSWORD '***'"},
        {"alter user x with encrypted password 'p1'", "alter user x with encrypted password '***'"},
        {"CREATE USER 'u'@'%' IDENTIFIED BY 'p2'", "CREATE USER 'u'@'%' IDENTIFIED BY '***'"},
        {"ALTER USER u IDENTIFIED WITH caching_sha2_password BY \"p3\"",
         "ALTER USER u IDENTIFIED WITH caching_sha2_password BY \"***\""},
        {"SET PASSWORD = PASSWORD('p4')", "SET PASSWORD = PASSWORD('***')"},
        {"CREATE ROLE b PASSWORD $x$p5$x$", "CREATE ROLE b PASSWORD $x$***$x$"},
        {"SELECT 'PASSWORD ''no''' AS t", "SELECT 'PASSWORD ''no''' AS t"},
        {"SELECT password FROM users", "SELECT password FROM users"},
        {"AUTH s3cret", "AUTH ***"},
        {"auth app \"pw with space\"", "auth app ***"},
        {"HELLO 2 AUTH app pw6 SETNAME c", "HELLO 2 AUTH app *** SETNAME c"},
        {"CONFIG SET requirepass pw7", "CONFIG SET requirepass ***"},
        {"ACL SETUSER bob on >pw8 ~* +@all", "ACL SETUSER bob on *** ~* +@all"},
        {"GET password", "GET password"},
    };
    for (const auto& c : cases) EXPECT_EQ(mask_query_secrets(c.in), c.out) << c.in;
}

TEST(RedisTokens, QuotesGroupBlanksSplit) {
    struct Case {
        const char* in;
        std::vector<std::string> out;
    };
    const Case cases[] = {
        {"SET \"my key\" 'a b'", {"SET", "my key", "a b"}},
        {"SET k \"\"", {"SET", "k", ""}},
        {"ab\"c d\"e", {"abc de"}},
        {"  \u00a0 ", {}},
        {"GET \"open", {"GET", "open"}},
        {"a\\b 'it\"s'", {"a\\b", "it\"s"}},
    };
    for (const auto& c : cases) EXPECT_EQ(tokenize_redis_command(c.in), c.out) << c.in;
}

// Server texts that are not UTF-8 become cells with U+FFFD, like bulk strings do.
TEST(RedisCells, ServerTextsThatAreNotUtf8AreReplaced) {
    struct Case {
        std::string wire, cell;
    };
    const Case cases[] = {
        {"-ERR w\xf2ong\r\n", "error(\"ERR w\uFFFDong\")"},
        {"*2\r\n+st\xf2\r\n-E\xff\r\n", "array([simple-string(\"st\uFFFD\"), error(\"E\uFFFD\")])"},
        {"$2\r\n\xc3\xa9\r\n", "\u00e9"},
    };
    for (const auto& c : cases) {
        redisReader* reader = redisReaderCreate();
        ASSERT_EQ(redisReaderFeed(reader, c.wire.data(), c.wire.size()), REDIS_OK);
        void* raw = nullptr;
        ASSERT_EQ(redisReaderGetReply(reader, &raw), REDIS_OK);
        ASSERT_NE(raw, nullptr) << c.wire;
        const Json cell = redis_value_to_json(*static_cast<redisReply*>(raw));
        EXPECT_EQ(cell, Json(c.cell)) << c.wire;
        EXPECT_TRUE(is_valid_utf8(cell.get<std::string>())) << c.wire;
        freeReplyObject(raw);
        redisReaderFree(reader);
    }
}

// An array count is refused past the bound before hiredis reserves its table.
TEST(RedisReader, ArrayCountsPastTheBoundEndTheReply) {
    struct Case {
        std::string wire;
        bool refused;
    };
    const Case cases[] = {
        {"*3\r\n:1\r\n:2\r\n:3\r\n", false},
        {"*0\r\n", false},
        {"*-1\r\n", false},
        {"*16777217\r\n", true},
        {"*1\r\n*2147483647\r\n", true},
    };
    for (const auto& c : cases) {
        redisReader* reader = create_redis_reader();
        ASSERT_EQ(redisReaderFeed(reader, c.wire.data(), c.wire.size()), REDIS_OK);
        void* raw = nullptr;
        const bool failed = redisReaderGetReply(reader, &raw) != REDIS_OK;
        EXPECT_EQ(failed, c.refused) << c.wire;
        if (failed) EXPECT_EQ(redis_reader_failure(*reader), "Redis: сервер прислал массив больше 16777216 элементов - соединение закрыто");
        if (raw) freeReplyObject(raw);
        redisReaderFree(reader);
    }
}

// A reply is charged while it is read: its values' objects, its arrays' element
// tables, its texts and what the reader holds of it unparsed or has been told is
// coming. Past the budget the reading ends with the text, as soon as the bound is
// known to be passed; every completed reply starts a fresh budget.
TEST(RedisReader, RepliesPastTheBudgetEndTheConnection) {
    auto ints = [](std::size_t n) {
        std::string out = fmt::format("*{}\r\n", n);
        for (std::size_t i = 0; i < n; ++i) out += ":1\r\n";
        return out;
    };
    struct Case {
        const char* what;
        std::string wire;
        std::size_t replies;  // taken before the end
        bool refused;
    } cases[] = {
        {"a few values", ints(3) + "$3\r\nabc\r\n+OK\r\n", 3, false},
        {"sixteen million integers announced", "*16000000\r\n:1\r\n:1\r\n", 0, true},
        {"a million integers", ints(1'000'000), 0, true},
        {"two replies of 600,000 each", ints(600'000) + ints(600'000), 2, false},
        {"nested arrays adding up", "*4\r\n" + ints(400'000) + ints(400'000) + ints(400'000), 0, true},
        {"a bulk string announced past the bound", "$9999999999\r\nabc", 0, true},
        {"a bulk string within the bound, still coming", "$1000000\r\nabc", 0, false},
        {"a status line that never ends", "+" + std::string(kRedisMaxReplyBytes + 1, 'x'), 0, true},
        {"an answer before the one past the bound is kept", "+OK\r\n$99999999999\r\n", 1, true},
    };
    for (const auto& c : cases) {
        redisReader* reader = create_redis_reader();
        RedisReplyBudget budget;
        std::vector<redisReply*> replies;
        const bool read_on = redis_reader_take(*reader, c.wire, budget, replies);
        EXPECT_EQ(!read_on, c.refused) << c.what;
        EXPECT_EQ(replies.size(), c.replies) << c.what;
        EXPECT_LE(budget.bytes, kRedisMaxReplyBytes + 16'000'000 * sizeof(void*)) << c.what;
        if (c.refused) {
            EXPECT_EQ(redis_reader_failure(*reader, budget), "Redis: ответ сервера больше 64 МиБ или 1048576 значений - соединение закрыто")
                << c.what;
            // Nothing more is taken once the budget is spent.
            std::vector<redisReply*> later;
            EXPECT_FALSE(redis_reader_take(*reader, "+OK\r\n", budget, later)) << c.what;
            EXPECT_TRUE(later.empty()) << c.what;
        }
        for (auto* r : replies) freeReplyObject(r);
        redisReaderFree(reader);
    }
}

TEST(RedisDatabaseNumber, SignedDecimalElseZero) {
    struct Case {
        std::optional<std::string> in;
        std::int64_t out;
    };
    const Case cases[] = {{"3", 3}, {"-1", -1}, {"+4", 4}, {" 3", 0}, {"x", 0}, {std::nullopt, 0}, {"", 0},
                          {"99999999999999999999", 0}};
    for (const auto& c : cases) EXPECT_EQ(redis_database_number(c.in), c.out) << c.in.value_or("<none>");
}

TEST(OutputHasLine, TrimmedWholeLines) {
    EXPECT_TRUE(output_has_line("tool\r\nfile\r\nread\r\n", "read"));
    EXPECT_TRUE(output_has_line("  tool  ", "tool"));
    EXPECT_FALSE(output_has_line("toolbox\n", "tool"));
    EXPECT_FALSE(output_has_line("", "tool"));
}

TEST(ParseSqliteJson, SetsCutsAndFaults) {
    auto two = parse_sqlite_json("[{\"a\":1}]\n[{\"b\":2,\"b\":3}]\n", false);
    ASSERT_TRUE(two);
    EXPECT_EQ((*two)["sets"].size(), 2u);
    EXPECT_EQ((*two)["sets"][1]["columns"], Json::array({"b", "b#2"}));
    EXPECT_EQ((*two)["sets"][1]["rows"][0], (Json{{"b", "2"}, {"b#2", "3"}}));

    auto none = parse_sqlite_json("", false);
    ASSERT_TRUE(none);
    EXPECT_TRUE((*none)["sets"].empty());

    const std::string cut_text = "[{\"a\":1}]\n[{\"x\":\"1\"},\n{\"x\":\"2\"},\n{\"x\":\"3";
    auto cut = parse_sqlite_json(cut_text, true);
    ASSERT_TRUE(cut);
    EXPECT_EQ((*cut)["sets"].size(), 2u);
    EXPECT_EQ((*cut)["sets"][1]["rows"].size(), 2u);
    EXPECT_EQ((*cut)["truncated"], true);

    auto first_row_cut = parse_sqlite_json("[{\"a\":1}]\n[{\"x\":\"1", true);
    ASSERT_TRUE(first_row_cut);
    EXPECT_EQ((*first_row_cut)["sets"].size(), 1u);
    EXPECT_EQ((*first_row_cut)["truncated"], true);

    auto bad = parse_sqlite_json(cut_text, false);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().message().starts_with("SQLite вернул непонятный ответ: ")) << bad.error().message();
    auto not_row = parse_sqlite_json("[1]", false);
    ASSERT_FALSE(not_row);
    EXPECT_NE(not_row.error().message().find("строку ответа sqlite3"), std::string::npos);
}

TEST(SqliteOutcome, StandardErrorDecides) {
    EXPECT_EQ(sqlite_outcome("[{\"a\":1}]", "Error: in prepare, no such table: t\r\nmore").error().message(),
              "SQLite: Error: in prepare, no such table: t");
    EXPECT_EQ(sqlite_outcome("", "sqlite3: Error: unknown option: -json").error().message(),
              "sqlite3 на сервере старше 3.33 и не умеет выводить JSON - нужен новее");
    EXPECT_TRUE(sqlite_outcome("[{\"a\":1}]", "  \n"));
}

TEST(LibpqFailure, ServerReportsAndOwnWordsWithoutTheSocket) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"connection to server on socket \"/run/user/0/vornik/db-1/.s.PGSQL.5432\" failed: FATAL:  28P01: password "
         "authentication failed for user \"app\"\nLOCATION:  auth.c:1\n",
         "28P01: password authentication failed for user \"app\""},
        {"connection to server on socket \"/tmp/x/.s.PGSQL.5432\" failed: server closed the connection unexpectedly\n",
         "PostgreSQL: server closed the connection unexpectedly"},
    };
    for (const auto& c : cases) EXPECT_EQ(describe_libpq_failure(c.in), c.out);
}
