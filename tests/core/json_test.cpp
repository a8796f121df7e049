#include <gtest/gtest.h>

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

TEST(Json, ParseFaultsCarryLineAndColumn) {
    struct Case {
        const char* text;
        std::size_t line;
    } cases[] = {
        {"", 1}, {"{\n  \"a\": 1,\n}", 3}, {"[1] x", 1}, {"\xEF\xBB\xBF{}", 1}, {"{\"a\":\"\xFF\"}", 1},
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
