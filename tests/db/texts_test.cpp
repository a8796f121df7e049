#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db/mask.hpp"
#include "db/postgres.hpp"
#include "db/redis.hpp"
#include "db/sqlite.hpp"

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
