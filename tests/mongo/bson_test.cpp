// The BSON codec: every kind through a round trip, ordered documents, and replies the
// decoder must refuse without running off the stack.
#include <gtest/gtest.h>

#include <cmath>

#include "mongo/bson.hpp"
#include "mongo/printer.hpp"
#include "mongo_support.hpp"

using namespace vornik;
using namespace vornik::mongo;

namespace {

std::string nested(int levels) { return test::nested_a_documents(levels); }

}  // namespace

TEST(MongoBson, EveryKindSurvivesARoundTrip) {
    Document d;
    d.insert("dbl", Value::dbl(2.5)).insert("str", Value::str("привет")).insert("doc", Value::doc(Document{{"x", Value::i32(1)}}));
    d.insert("arr", Value::array({Value::i32(1), Value::str("b")})).insert("bin", Value::binary(128, std::string("\x01\x00\x02", 3)));
    d.insert("undef", Value::undefined()).insert("oid", Value::object_id(new_object_id())).insert("t", Value::boolean(true));
    d.insert("date", Value::datetime(-1)).insert("null", Value::null()).insert("re", Value::regex("a/b", "i"));
    Value ptr;
    ptr.type = BsonType::DbPointer;
    ptr.text = "db.c";
    d.insert("ptr", ptr);
    Value code;
    code.type = BsonType::Code;
    code.text = "function(){}";
    d.insert("code", code);
    Value sym;
    sym.type = BsonType::Symbol;
    sym.text = "s";
    d.insert("sym", sym);
    Value scoped;
    scoped.type = BsonType::CodeWithScope;
    scoped.text = "x";
    scoped.fields = Document{{"y", Value::i32(2)}}.fields();
    d.insert("scoped", scoped);
    d.insert("i32", Value::i32(-7)).insert("ts", Value::timestamp(1700000000, 1)).insert("i64", Value::i64(INT64_MIN));
    d.insert("dec", Value::decimal(*decimal_from_text("1.5"))).insert("min", Value::min_key()).insert("max", Value::max_key());
    auto bytes = encode_document(d);
    ASSERT_TRUE(bytes);
    auto back = decode_document(*bytes);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, d);
    EXPECT_EQ(back->size(), 21u);
}

TEST(MongoBson, InsertReplacesInPlaceAndAppendsNewKeys) {
    Document d{{"a", Value::i32(1)}, {"b", Value::i32(2)}};
    d.insert("a", Value::str("x")).insert("c", Value::i32(3));
    EXPECT_EQ(shell_text(Value::doc(d)), "{ a: 'x', b: 2, c: 3 }");
}

TEST(MongoBson, NestingDeeperThan200LevelsIsRefused) {
    EXPECT_TRUE(decode_document(nested(200)));
    auto deep = decode_document(nested(201));
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().message(), "слишком глубокая вложенность");
    EXPECT_FALSE(decode_document(nested(10000)));
}

namespace {

// A document of `n` elements made by `element(i)` (type, key and value bytes), framed.
template <typename F>
std::string raw_document(std::size_t n, F element) {
    std::string body;
    for (std::size_t i = 0; i < n; ++i) body += element(i);
    std::string out;
    const auto len = static_cast<std::uint32_t>(4 + body.size() + 1);
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((len >> (8 * i)) & 0xFF));
    return out + body + '\0';
}

}  // namespace

// Decoding counts every value and charges the memory it builds while it decodes: a
// reply past either bound is refused with the budget text as soon as the bound is
// passed (never more than it allows is spent), and one budget adds up across decodes.
TEST(MongoBson, DecodingStopsAtItsBudget) {
    auto nulls = [](std::size_t i) { return "\x0A" + std::to_string(i) + '\0'; };
    auto null_fields = [](std::size_t) { return std::string("\x0A" "a\0", 3); };
    auto text = [](std::size_t) {
        return "\x02s" + std::string(1, '\0') + std::string("\x01\x04\0\0", 4) + std::string(1024, 'x') + '\0';
    };
    struct Case {
        const char* what;
        std::string bytes;
        std::uint64_t max_values, max_bytes;
        bool refused;
    } cases[] = {
        {"flat nulls within", raw_document(1000, nulls), 1000, 1 << 20, false},
        {"one value past the count", raw_document(1001, nulls), 1000, 1 << 20, true},
        {"null fields past the memory", raw_document(100'000, null_fields), 1'000'000, 1 << 20, true},
        {"long texts past the memory", raw_document(2000, text), 1'000'000, 1 << 20, true},
        {"long texts within", raw_document(500, text), 1'000'000, 1 << 20, false},
        {"nested array counts its items",
         raw_document(1, [&](std::size_t) { return "\x04" "a" + std::string(1, '\0') + raw_document(1000, nulls); }), 1000,
         1 << 20, true},
    };
    for (const auto& c : cases) {
        DecodeBudget budget;
        budget.max_values = c.max_values;
        budget.max_bytes = c.max_bytes;
        auto got = decode_document(c.bytes, kMaxDecodeDepth, &budget);
        EXPECT_EQ(!got, c.refused) << c.what;
        EXPECT_EQ(budget.spent(), c.refused) << c.what;
        if (!c.refused || got) continue;
        EXPECT_EQ(got.error().message(), kDecodeBudgetSpent) << c.what;
        // Stopped at the first value over the bound, not at the end of the bytes.
        EXPECT_LE(budget.values, c.max_values + 1) << c.what;
        EXPECT_LE(budget.bytes, c.max_bytes + 2 * c.max_bytes) << c.what;
    }
    // The default budget of a call without one holds a million values.
    EXPECT_TRUE(decode_document(raw_document(100'000, nulls)));
    auto over = decode_document(raw_document(kMaxDecodedValues + 1, null_fields));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message(), kDecodeBudgetSpent);
    // A shared budget adds up: two decodes of 600 values against 1000.
    DecodeBudget shared;
    shared.max_values = 1000;
    EXPECT_TRUE(decode_document(raw_document(600, nulls), kMaxDecodeDepth, &shared));
    EXPECT_FALSE(decode_document(raw_document(600, nulls), kMaxDecodeDepth, &shared));
}

TEST(MongoBson, BrokenBytesAreRefused) {
    std::string good = *encode_document(Document{{"s", Value::str("abc")}, {"n", Value::i32(1)}});
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"empty", ""},
        {"cut", good.substr(0, good.size() - 3)},
        {"length too big", std::string("\xff\x00\x00\x00", 4) + good.substr(4)},
        {"trailing byte", good + "x"},
        {"unknown type", [&] { std::string s = good; s[4] = 0x42; return s; }()},
        {"string length past end", [&] { std::string s = good; s[7] = 0x7f; return s; }()},
    };
    for (const auto& [name, bytes] : cases) EXPECT_FALSE(decode_document(bytes)) << name;
}

TEST(MongoBson, DecimalTextBothWays) {
    for (const char* t : {"1.5", "-0", "1E+3", "0.001", "NaN", "Infinity"}) {
        auto d = decimal_from_text(t);
        ASSERT_TRUE(d) << t;
        EXPECT_EQ(decimal_to_text(*d), t);
    }
    EXPECT_FALSE(decimal_from_text("x1"));
    // A coefficient past 34 digits (10^34 here, exponent 0) is zero, not a 35-digit number.
    std::array<std::uint8_t, 16> wide{};
    const std::uint64_t low = 0x378D8E6400000000ull, high = 0x3040000000000000ull | 0x1ED09BEAD87C0ull;
    for (int i = 0; i < 8; ++i) {
        wide[i] = static_cast<std::uint8_t>((low >> (8 * i)) & 0xFF);
        wide[8 + i] = static_cast<std::uint8_t>((high >> (8 * i)) & 0xFF);
    }
    EXPECT_EQ(decimal_to_text(wide), "0");
}

TEST(MongoBson, ObjectIdCarriesTheClockAndACounter) {
    set_object_id_clock([]() -> std::int64_t { return 0x01020304; });
    auto a = new_object_id(), b = new_object_id();
    set_object_id_clock(nullptr);
    EXPECT_EQ(a[0], 1);
    EXPECT_EQ(a[3], 4);
    EXPECT_TRUE(std::equal(a.begin() + 4, a.begin() + 9, b.begin() + 4));
    std::uint32_t ca = (a[9] << 16) | (a[10] << 8) | a[11], cb = (b[9] << 16) | (b[10] << 8) | b[11];
    EXPECT_EQ((ca + 1) & 0xFFFFFF, cb);
}
