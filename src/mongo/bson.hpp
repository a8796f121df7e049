// The value model of the MongoDB console and our own BSON codec: the 21 BSON kinds,
// documents as ordered pairs whose insert replaces a present key in place. Server
// replies are decoded with a bound on their nesting, so that a hostile reply cannot
// run the recursive decoder, printer or column walk off the stack.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace vornik::mongo {

enum class BsonType : std::uint8_t {
    Double = 0x01,
    String = 0x02,
    Document = 0x03,
    Array = 0x04,
    Binary = 0x05,
    Undefined = 0x06,
    ObjectId = 0x07,
    Boolean = 0x08,
    DateTime = 0x09,
    Null = 0x0A,
    Regex = 0x0B,
    DbPointer = 0x0C,
    Code = 0x0D,
    Symbol = 0x0E,
    CodeWithScope = 0x0F,
    Int32 = 0x10,
    Timestamp = 0x11,
    Int64 = 0x12,
    Decimal128 = 0x13,
    MinKey = 0xFF,
    MaxKey = 0x7F,
};

struct Field;
class Document;

// One value of any kind. Which members mean something depends on `type`; a kind
// reads only its own members. Replies are decoded into thousands of these at a time,
// so the fixed-size payloads, of which a kind has at most one, share their bytes.
struct Value {
    BsonType type = BsonType::Null;
    std::uint8_t subtype = 0;      // Binary
    std::uint32_t ts_time = 0;     // Timestamp
    std::uint32_t ts_inc = 0;
    union {
        std::array<std::uint8_t, 16> raw{};  // ObjectId and DbPointer id (12 bytes), Decimal128 (16 bytes as on the wire)
        double number;                        // Double
        std::int64_t integer;                 // Int32, Int64, DateTime (ms), Boolean (0/1)
    };
    std::string text;              // String, Symbol, Code, CodeWithScope code, Binary bytes, Regex pattern, DbPointer ns
    std::string options;           // Regex options
    std::vector<Value> items;      // Array
    std::vector<Field> fields;     // Document, CodeWithScope scope

    static Value dbl(double d);
    static Value str(std::string s);
    static Value i32(std::int32_t v);
    static Value i64(std::int64_t v);
    static Value boolean(bool b);
    static Value null();
    static Value undefined();
    static Value datetime(std::int64_t ms);
    static Value doc(Document d);
    static Value array(std::vector<Value> items);
    static Value binary(std::uint8_t subtype, std::string bytes);
    static Value object_id(const std::array<std::uint8_t, 12>& bytes);
    static Value regex(std::string pattern, std::string options);
    static Value timestamp(std::uint32_t t, std::uint32_t i);
    static Value decimal(const std::array<std::uint8_t, 16>& bytes);
    static Value min_key();
    static Value max_key();

    bool is(BsonType t) const { return type == t; }
    // The document of a Document value (its fields).
    Document as_document() const;
};

struct Field {
    std::string key;
    Value value;
};

class Document {
public:
    Document() = default;
    explicit Document(std::vector<Field> fields) : m_fields(std::move(fields)) {}
    Document(std::initializer_list<Field> fields);

    // A present key takes the new value where it stands; a new key goes to the end.
    Document& insert(std::string key, Value value);
    const Value* find(std::string_view key) const;
    bool erase(std::string_view key);
    std::size_t size() const { return m_fields.size(); }
    bool empty() const { return m_fields.empty(); }
    const std::vector<Field>& fields() const { return m_fields; }
    std::vector<Field>& fields() { return m_fields; }
    auto begin() const { return m_fields.begin(); }
    auto end() const { return m_fields.end(); }

private:
    std::vector<Field> m_fields;
};

bool operator==(const Value& a, const Value& b);
inline bool operator==(const Document& a, const Document& b) { return a.fields().size() == b.fields().size() && [&] {
    for (std::size_t i = 0; i < a.fields().size(); ++i) {
        if (a.fields()[i].key != b.fields()[i].key || !(a.fields()[i].value == b.fields()[i].value)) return false;
    }
    return true;
}(); }

// Nesting deeper than this is refused while decoding: "слишком глубокая вложенность".
inline constexpr int kMaxDecodeDepth = 200;

// What decoding may build from a server's bytes. A value costs about 150 bytes in
// memory however few it takes on the wire (a null element is 3 bytes), so a reply
// within the length bound could otherwise grow the process sixty-fold. Every value
// decoded is counted, and its memory (element storage as the lists grow, the bytes of
// its key and texts) charged, while it is decoded; the decode stops at the first
// value past either bound. One budget may be shared by the replies of one answer.
inline constexpr std::uint64_t kMaxDecodedValues = 1'000'000;
inline constexpr std::uint64_t kMaxDecodedBytes = std::uint64_t{128} << 20;
struct DecodeBudget {
    std::uint64_t values = 0;  // spent so far
    std::uint64_t bytes = 0;
    std::uint64_t max_values = kMaxDecodedValues;
    std::uint64_t max_bytes = kMaxDecodedBytes;
    bool spent() const { return values > max_values || bytes > max_bytes; }
};
// The error text of a decode that ran out of its budget.
inline constexpr std::string_view kDecodeBudgetSpent = "в ответе слишком много значений";

// BSON bytes of a document; fails on a key holding a NUL character.
Result<std::string> encode_document(const Document& doc);
// One document that fills `bytes` exactly; the error text is for the user. Without a
// budget the call has one of its own with the default bounds.
Result<Document> decode_document(std::string_view bytes, int max_depth = kMaxDecodeDepth,
                                 DecodeBudget* budget = nullptr);

// Decimal128 text both ways (the BSON Decimal128 string form).
std::optional<std::array<std::uint8_t, 16>> decimal_from_text(std::string_view text);
std::string decimal_to_text(const std::array<std::uint8_t, 16>& bytes);

// Whole-number reading of a reply field: Int64, Int32, or a finite whole Double
// (saturating); anything else is absent.
std::optional<std::int64_t> whole_number(const Value* v);
// The success test of a reply: ok is Double 1.0, Int32 1, Int64 1 or true.
bool reply_ok(const Document& reply);

// A new ObjectId: seconds since 1970, a random value fixed for the process and a
// counter from a random start. The clock can be replaced for tests.
std::array<std::uint8_t, 12> new_object_id();
void set_object_id_clock(std::int64_t (*seconds_now)());

}  // namespace vornik::mongo
