#include <gtest/gtest.h>

#include <vector>

#include <fmt/format.h>

#include "core/json.hpp"
#include "core/random.hpp"

using namespace vornik;

namespace {

TEST(Json, PrettyFormSortsKeysByBytes) {
    Json v = Json::parse(R"({"b":1,"a":{"z":[],"y":{}},"B":[1,2.5,"x"],"\u00e9":true})");
    EXPECT_EQ(to_pretty_json(v),
              "{\n  \"B\": [\n    1,\n    2.5,\n    \"x\"\n  ],\n  \"a\": {\n    \"y\": {},\n    \"z\": []\n  },\n"
              "  \"b\": 1,\n  \"\xC3\xA9\": true\n}");
}

// The compact form is our own writer; nlohmann's dump is the reference it must equal.
TEST(Json, CompactFormIsExactlyNlohmannsDump) {
    std::string every_ascii;
    for (int c = 0; c < 0x80; ++c) every_ascii.push_back(static_cast<char>(c));
    const std::vector<Json> cases = {
        Json(every_ascii),
        Json("\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xEF\xBF\xBF \xED\x9F\xBF"),  // 2, 3, 4 bytes, edges
        Json(""),
        Json::parse(R"({"b":1,"a":{"z":[],"y":{}},"B":[1,-2.5,1e300,"x",null,true,false],"\u00e9":"\"q\"\\"})"),
        Json{{"id", "s"}, {"data", std::string("line\r\n\x1b[33myellow\x1b[0m\t\x7f")}},
        Json::array({Json::array(), Json::object(), 0, std::uint64_t{18446744073709551615u}, std::int64_t{-9223372036854775807 - 1}}),
        Json{{"ke\ny\x01", {{"\xD0\xB6", 0.1}}}},
        Json(3.0), Json(nullptr),
    };
    for (const auto& v : cases) {
        std::string want = v.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
        EXPECT_EQ(to_compact_json(v), want);
        std::string appended = "prefix";
        append_compact_json(appended, v);
        EXPECT_EQ(appended, "prefix" + want);
    }
}

TEST(Json, CompactFormRefusesTextThatIsNotUtf8) {
    for (const char* bad : {"\xFF", "ok\xC3", "\xED\xA0\x80", "\xC0\xAF", "\xF4\x90\x80\x80", "\xE2\x82"}) {
        EXPECT_THROW(to_compact_json(Json(bad)), nlohmann::json::type_error) << bad;
        EXPECT_THROW(to_compact_json(Json{{"nested", Json::array({1, bad})}}), nlohmann::json::type_error);
        EXPECT_THROW(to_compact_json(Json{{bad, 1}}), nlohmann::json::type_error);
    }
}

TEST(Json, ParseFaultsCarryLineAndColumn) {
    struct Case {
        const char* text;
        std::size_t line;
    } cases[] = {
        {"", 1}, {"{\n  \"a\": 1,\n}", 3}, {"[1] x", 1}, {"\xEF\xBB\xBF{}", 1}, {"{\"a\":\"\xFF\"}", 1},
        {"[1,\n 2e999]", 2},  // beyond a double: refused, not thrown
    };
    for (const auto& c : cases) {
        auto r = parse_json(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().line, c.line) << c.text;
        EXPECT_NE(r.error().to_string().find(" at line "), std::string::npos);
    }
    auto ok = parse_json("  [1, {\"k\": null}]\n");
    ASSERT_TRUE(ok);
    EXPECT_EQ((*ok)[1]["k"], nullptr);
}

// A page message or file nested beyond the bound is refused before any value is
// built: copying or printing such a value later would recurse once per level.
TEST(Json, NestingBeyondTheBoundIsRefusedByTheReaderAndSeenByTheWalk) {
    const std::size_t bound = kMaxJsonDepth;
    auto arrays = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
    auto parsed = parse_json(arrays(bound));
    ASSERT_TRUE(parsed);
    EXPECT_FALSE(json_deeper_than(*parsed));
    EXPECT_TRUE(json_deeper_than(*parsed, bound - 1));

    struct Case {
        std::string text;
        std::size_t column;
    };
    const Case refused[] = {
        {arrays(bound + 1), bound + 1},
        {std::string(100000, '['), bound + 1},  // unbalanced too: the bound is met first
        {"{\"a\":" + std::string(bound, '{'), 5 + bound},
        {"[\"[[[\\\"\"," + arrays(bound), 9 + bound},  // brackets inside a string do not count
    };
    for (const auto& c : refused) {
        auto r = parse_json(c.text);
        ASSERT_FALSE(r) << c.text.substr(0, 20);
        EXPECT_EQ(r.error().to_string(), fmt::format("nesting deeper than 512 levels at line 1 column {}", c.column));
    }

    // The walk needs no stack of its own: a value built deeper than any reader allows.
    Json deep = Json::array();
    for (int i = 0; i < 200000; ++i) {
        Json outer = Json::array();
        outer.push_back(std::move(deep));
        deep = std::move(outer);
    }
    EXPECT_TRUE(json_deeper_than(deep));
    EXPECT_FALSE(json_deeper_than(Json{{"a", {1, {{"b", Json::array()}}}}}, 4));
    EXPECT_TRUE(json_deeper_than(Json{{"a", {1, {{"b", Json::array()}}}}}, 3));
    EXPECT_FALSE(json_deeper_than(Json(5), 0));
}

TEST(Json, UnsignedIntegerOnlyForWholeNonNegativeNumbers) {
    EXPECT_EQ(as_unsigned_integer(Json(3)), 3u);
    EXPECT_EQ(as_unsigned_integer(Json(0)), 0u);
    EXPECT_FALSE(as_unsigned_integer(Json(-1)));
    EXPECT_FALSE(as_unsigned_integer(Json(2.5)));
    EXPECT_FALSE(as_unsigned_integer(Json(3.0)));
    EXPECT_FALSE(as_unsigned_integer(Json("4")));
}

TEST(Uuid, Version4Layout) {
    std::string u = uuid_v4();
    ASSERT_EQ(u.size(), 36u);
    for (std::size_t i : {8u, 13u, 18u, 23u}) EXPECT_EQ(u[i], '-');
    EXPECT_EQ(u[14], '4');
    EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos);
    for (char c : u) EXPECT_TRUE(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    std::string s = uuid_v4_simple();
    EXPECT_EQ(s.size(), 32u);
    EXPECT_NE(uuid_v4(), uuid_v4());
}

}  // namespace
