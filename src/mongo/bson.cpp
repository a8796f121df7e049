#include "mongo/bson.hpp"

#include <bson/bson.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "core/random.hpp"

namespace vornik::mongo {

Value Value::dbl(double d) { Value v; v.type = BsonType::Double; v.number = d; return v; }
Value Value::str(std::string s) { Value v; v.type = BsonType::String; v.text = std::move(s); return v; }
Value Value::i32(std::int32_t x) { Value v; v.type = BsonType::Int32; v.integer = x; return v; }
Value Value::i64(std::int64_t x) { Value v; v.type = BsonType::Int64; v.integer = x; return v; }
Value Value::boolean(bool b) { Value v; v.type = BsonType::Boolean; v.integer = b ? 1 : 0; return v; }
Value Value::null() { return Value{}; }
Value Value::undefined() { Value v; v.type = BsonType::Undefined; return v; }
Value Value::datetime(std::int64_t ms) { Value v; v.type = BsonType::DateTime; v.integer = ms; return v; }
Value Value::doc(Document d) { Value v; v.type = BsonType::Document; v.fields = std::move(d.fields()); return v; }
Value Value::array(std::vector<Value> items) { Value v; v.type = BsonType::Array; v.items = std::move(items); return v; }
Value Value::binary(std::uint8_t subtype, std::string bytes) {
    Value v; v.type = BsonType::Binary; v.subtype = subtype; v.text = std::move(bytes); return v;
}
Value Value::object_id(const std::array<std::uint8_t, 12>& bytes) {
    Value v; v.type = BsonType::ObjectId; std::memcpy(v.raw.data(), bytes.data(), 12); return v;
}
Value Value::regex(std::string pattern, std::string options) {
    Value v; v.type = BsonType::Regex; v.text = std::move(pattern); v.options = std::move(options); return v;
}
Value Value::timestamp(std::uint32_t t, std::uint32_t i) {
    Value v; v.type = BsonType::Timestamp; v.ts_time = t; v.ts_inc = i; return v;
}
Value Value::decimal(const std::array<std::uint8_t, 16>& bytes) { Value v; v.type = BsonType::Decimal128; v.raw = bytes; return v; }
Value Value::min_key() { Value v; v.type = BsonType::MinKey; return v; }
Value Value::max_key() { Value v; v.type = BsonType::MaxKey; return v; }

Document Value::as_document() const { return Document(fields); }

Document::Document(std::initializer_list<Field> fields) {
    for (const auto& f : fields) insert(f.key, f.value);
}

Document& Document::insert(std::string key, Value value) {
    for (auto& f : m_fields) {
        if (f.key == key) {
            f.value = std::move(value);
            return *this;
        }
    }
    m_fields.push_back(Field{std::move(key), std::move(value)});
    return *this;
}

const Value* Document::find(std::string_view key) const {
    for (const auto& f : m_fields) {
        if (f.key == key) return &f.value;
    }
    return nullptr;
}

bool Document::erase(std::string_view key) {
    for (auto it = m_fields.begin(); it != m_fields.end(); ++it) {
        if (it->key == key) {
            m_fields.erase(it);
            return true;
        }
    }
    return false;
}

bool operator==(const Value& a, const Value& b) {
    if (a.type != b.type) return false;
    switch (a.type) {
        case BsonType::Double: return std::memcmp(&a.number, &b.number, sizeof(double)) == 0 || a.number == b.number;
        case BsonType::String: case BsonType::Symbol: case BsonType::Code: return a.text == b.text;
        case BsonType::Int32: case BsonType::Int64: case BsonType::DateTime: case BsonType::Boolean: return a.integer == b.integer;
        case BsonType::Timestamp: return a.ts_time == b.ts_time && a.ts_inc == b.ts_inc;
        case BsonType::Binary: return a.subtype == b.subtype && a.text == b.text;
        case BsonType::Regex: return a.text == b.text && a.options == b.options;
        case BsonType::ObjectId: return std::memcmp(a.raw.data(), b.raw.data(), 12) == 0;
        case BsonType::DbPointer: return a.text == b.text && std::memcmp(a.raw.data(), b.raw.data(), 12) == 0;
        case BsonType::Decimal128: return a.raw == b.raw;
        case BsonType::Array: return a.items == b.items;
        case BsonType::Document: return Document(a.fields) == Document(b.fields);
        case BsonType::CodeWithScope: return a.text == b.text && Document(a.fields) == Document(b.fields);
        default: return true;
    }
}

namespace {

void put32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void put64(std::string& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void patch32(std::string& out, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

bool encode_fields(std::string& out, const std::vector<Field>& fields);
bool encode_items(std::string& out, const std::vector<Value>& items);

bool put_cstring(std::string& out, std::string_view s) {
    if (s.find('\0') != std::string_view::npos) return false;
    out.append(s);
    out.push_back('\0');
    return true;
}
void put_string(std::string& out, std::string_view s) {
    put32(out, static_cast<std::uint32_t>(s.size() + 1));
    out.append(s);
    out.push_back('\0');
}

bool encode_value(std::string& out, const Value& v) {
    switch (v.type) {
        case BsonType::Double: {
            std::uint64_t bits;
            std::memcpy(&bits, &v.number, 8);
            put64(out, bits);
            return true;
        }
        case BsonType::String: case BsonType::Symbol: case BsonType::Code: put_string(out, v.text); return true;
        case BsonType::Document: return encode_fields(out, v.fields);
        case BsonType::Array: return encode_items(out, v.items);
        case BsonType::Binary:
            put32(out, static_cast<std::uint32_t>(v.text.size()));
            out.push_back(static_cast<char>(v.subtype));
            out.append(v.text);
            return true;
        case BsonType::ObjectId: out.append(reinterpret_cast<const char*>(v.raw.data()), 12); return true;
        case BsonType::Boolean: out.push_back(v.integer ? 1 : 0); return true;
        case BsonType::DateTime: case BsonType::Int64: put64(out, static_cast<std::uint64_t>(v.integer)); return true;
        case BsonType::Int32: put32(out, static_cast<std::uint32_t>(static_cast<std::int32_t>(v.integer))); return true;
        case BsonType::Regex: return put_cstring(out, v.text) && put_cstring(out, v.options);
        case BsonType::DbPointer:
            put_string(out, v.text);
            out.append(reinterpret_cast<const char*>(v.raw.data()), 12);
            return true;
        case BsonType::CodeWithScope: {
            std::size_t at = out.size();
            put32(out, 0);
            put_string(out, v.text);
            if (!encode_fields(out, v.fields)) return false;
            patch32(out, at, static_cast<std::uint32_t>(out.size() - at));
            return true;
        }
        case BsonType::Timestamp: put32(out, v.ts_inc); put32(out, v.ts_time); return true;
        case BsonType::Decimal128: out.append(reinterpret_cast<const char*>(v.raw.data()), 16); return true;
        default: return true;  // Null, Undefined, MinKey, MaxKey carry no bytes
    }
}

bool encode_element(std::string& out, std::string_view key, const Value& v) {
    out.push_back(static_cast<char>(v.type));
    return put_cstring(out, key) && encode_value(out, v);
}

bool encode_fields(std::string& out, const std::vector<Field>& fields) {
    std::size_t at = out.size();
    put32(out, 0);
    for (const auto& f : fields) {
        if (!encode_element(out, f.key, f.value)) return false;
    }
    out.push_back('\0');
    patch32(out, at, static_cast<std::uint32_t>(out.size() - at));
    return true;
}

bool encode_items(std::string& out, const std::vector<Value>& items) {
    std::size_t at = out.size();
    put32(out, 0);
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (!encode_element(out, std::to_string(i), items[i])) return false;
    }
    out.push_back('\0');
    patch32(out, at, static_cast<std::uint32_t>(out.size() - at));
    return true;
}

// A reader over one document's bytes; every read is checked against the end.
struct Reader {
    std::string_view bytes;
    DecodeBudget& budget;
    std::size_t pos = 0;
    std::string error;
    std::string index_key;  // where an array's element names are read

    bool fail(std::string why) {
        if (error.empty()) error = std::move(why);
        return false;
    }
    // One more value, `bytes` more of memory; false (and the budget text) past either bound.
    bool charge(std::uint64_t values, std::uint64_t memory) {
        budget.values += values;
        budget.bytes += memory;
        return budget.spent() ? fail(std::string(kDecodeBudgetSpent)) : true;
    }
    // The heap bytes of a text that no longer fits in the string object itself.
    static std::uint64_t heap_of(const std::string& s) { return s.capacity() > 15 ? s.capacity() + 1 : 0; }
    // Charged before a list takes one more element, with the storage its growth (to
    // twice its size) is about to allocate, so a refused decode never allocates it.
    template <typename T>
    bool room_for_one(const std::vector<T>& list) {
        if (list.size() < list.capacity()) return charge(1, 0);
        const std::uint64_t next = list.capacity() ? 2 * static_cast<std::uint64_t>(list.capacity()) : 1;
        return charge(1, (next - list.capacity()) * sizeof(T));
    }
    bool need(std::size_t n) { return n <= bytes.size() - pos ? true : fail("данные кончились раньше документа"); }
    bool u8(std::uint8_t& v) {
        if (!need(1)) return false;
        v = static_cast<std::uint8_t>(bytes[pos++]);
        return true;
    }
    bool i32(std::int32_t& v) {
        if (!need(4)) return false;
        std::uint32_t u = 0;
        for (int i = 0; i < 4; ++i) u |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[pos + i])) << (8 * i);
        pos += 4;
        v = static_cast<std::int32_t>(u);
        return true;
    }
    bool u64(std::uint64_t& v) {
        if (!need(8)) return false;
        v = 0;
        for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(static_cast<std::uint8_t>(bytes[pos + i])) << (8 * i);
        pos += 8;
        return true;
    }
    bool cstring(std::string& s) {
        auto end = bytes.find('\0', pos);
        if (end == std::string_view::npos) return fail("строка без нулевого окончания");
        s.assign(bytes.substr(pos, end - pos));
        pos = end + 1;
        return true;
    }
    bool string(std::string& s) {
        std::int32_t n = 0;
        if (!i32(n)) return false;
        if (n < 1) return fail("неверная длина строки");
        if (!need(static_cast<std::size_t>(n))) return false;
        if (bytes[pos + n - 1] != '\0') return fail("строка без нулевого окончания");
        s.assign(bytes.substr(pos, static_cast<std::size_t>(n) - 1));
        pos += static_cast<std::size_t>(n);
        return true;
    }
    bool raw(std::uint8_t* out, std::size_t n) {
        if (!need(n)) return false;
        std::memcpy(out, bytes.data() + pos, n);
        pos += n;
        return true;
    }

    // A document (or array) at pos; `depth` is the level of this document.
    bool document(std::vector<Field>* fields, std::vector<Value>* items, int depth, int max_depth) {
        if (depth > max_depth) return fail("слишком глубокая вложенность");
        std::size_t start = pos;
        std::int32_t len = 0;
        if (!i32(len)) return false;
        if (len < 5 || static_cast<std::size_t>(len) > bytes.size() - start) return fail("неверная длина документа");
        std::size_t end = start + static_cast<std::size_t>(len);
        while (true) {
            if (pos >= end) return fail("документ не закрыт");
            std::uint8_t t = 0;
            if (!u8(t)) return false;
            if (t == 0) break;
            // Each element is decoded where it is kept: a reply holds thousands, and a
            // value built aside and moved in costs a second construction each.
            Value* v = nullptr;
            if (fields) {
                if (!room_for_one(*fields)) return false;
                Field& f = fields->emplace_back();
                if (!cstring(f.key) || !charge(0, heap_of(f.key))) return false;
                v = &f.value;
            } else {
                if (!cstring(index_key)) return false;  // an array's keys are only its positions
                if (!room_for_one(*items)) return false;
                v = &items->emplace_back();
            }
            if (pos > end) return fail("документ не закрыт");
            if (!value(t, *v, depth, max_depth)) return false;
            if (!charge(0, heap_of(v->text) + heap_of(v->options))) return false;
            if (pos > end) return fail("элемент выходит за документ");
        }
        if (pos != end) return fail("длина документа не сходится");
        return true;
    }

    bool value(std::uint8_t t, Value& v, int depth, int max_depth) {
        v.type = static_cast<BsonType>(t);
        switch (t) {
            case 0x01: {
                std::uint64_t bits = 0;
                if (!u64(bits)) return false;
                std::memcpy(&v.number, &bits, 8);
                return true;
            }
            case 0x02: case 0x0D: case 0x0E: return string(v.text);
            case 0x03: return document(&v.fields, nullptr, depth + 1, max_depth);
            case 0x04: return document(nullptr, &v.items, depth + 1, max_depth);
            case 0x05: {
                std::int32_t n = 0;
                if (!i32(n)) return false;
                if (n < 0) return fail("неверная длина двоичных данных");
                if (!u8(v.subtype)) return false;
                if (!need(static_cast<std::size_t>(n))) return false;
                v.text.assign(bytes.substr(pos, static_cast<std::size_t>(n)));
                pos += static_cast<std::size_t>(n);
                return true;
            }
            case 0x06: case 0x0A: case 0xFF: case 0x7F: return true;
            case 0x07: return raw(v.raw.data(), 12);
            case 0x08: {
                std::uint8_t b = 0;
                if (!u8(b)) return false;
                if (b > 1) return fail("неверное логическое значение");
                v.integer = b;
                return true;
            }
            case 0x09: case 0x12: {
                std::uint64_t u = 0;
                if (!u64(u)) return false;
                v.integer = static_cast<std::int64_t>(u);
                return true;
            }
            case 0x0B: return cstring(v.text) && cstring(v.options);
            case 0x0C: return string(v.text) && raw(v.raw.data(), 12);
            case 0x0F: {
                std::size_t start = pos;
                std::int32_t len = 0;
                if (!i32(len)) return false;
                if (len < 14 || static_cast<std::size_t>(len) > bytes.size() - start) return fail("неверная длина кода");
                if (!string(v.text)) return false;
                if (!document(&v.fields, nullptr, depth + 1, max_depth)) return false;
                if (pos != start + static_cast<std::size_t>(len)) return fail("длина кода не сходится");
                return true;
            }
            case 0x10: {
                std::int32_t x = 0;
                if (!i32(x)) return false;
                v.integer = x;
                return true;
            }
            case 0x11: {
                std::int32_t inc = 0, time = 0;
                if (!i32(inc) || !i32(time)) return false;
                v.ts_inc = static_cast<std::uint32_t>(inc);
                v.ts_time = static_cast<std::uint32_t>(time);
                return true;
            }
            case 0x13: return raw(v.raw.data(), 16);
            default: return fail(fmt::format("неизвестный тип элемента {}", t));
        }
    }
};

}  // namespace

Result<std::string> encode_document(const Document& doc) {
    std::string out;
    if (!encode_fields(out, doc.fields())) return fail("имя поля или регулярное выражение содержит нулевой символ");
    if (out.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) return fail("документ слишком велик");
    return out;
}

Result<Document> decode_document(std::string_view bytes, int max_depth, DecodeBudget* budget) {
    DecodeBudget own;
    Reader r{bytes, budget ? *budget : own};
    std::vector<Field> fields;
    if (!r.document(&fields, nullptr, 1, max_depth)) return fail(r.error);
    if (r.pos != bytes.size()) return fail("после документа остались байты");
    return Document(std::move(fields));
}

std::optional<std::array<std::uint8_t, 16>> decimal_from_text(std::string_view text) {
    std::string s(text);
    bson_decimal128_t d;
    if (!bson_decimal128_from_string(s.c_str(), &d)) return std::nullopt;
    std::array<std::uint8_t, 16> out{};
    for (int i = 0; i < 8; ++i) {
        out[i] = static_cast<std::uint8_t>((d.low >> (8 * i)) & 0xFF);
        out[8 + i] = static_cast<std::uint8_t>((d.high >> (8 * i)) & 0xFF);
    }
    return out;
}

std::string decimal_to_text(const std::array<std::uint8_t, 16>& bytes) {
    bson_decimal128_t d{};
    for (int i = 0; i < 8; ++i) {
        d.low |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
        d.high |= static_cast<std::uint64_t>(bytes[8 + i]) << (8 * i);
    }
    // A coefficient above 10^34 - 1 is not canonical and its value is zero (with the
    // same sign and exponent); libbson would print its 35 digits, a number the value is
    // not and that no decimal can hold. The "11" form and the specials it handles itself.
    constexpr std::uint64_t kCoefficientHigh = 0x1FFFFFFFFFFFFull;
    if (((d.high >> 61) & 3) != 3) {
        const unsigned __int128 coefficient = (static_cast<unsigned __int128>(d.high & kCoefficientHigh) << 64) | d.low;
        const unsigned __int128 largest = static_cast<unsigned __int128>(10'000'000'000'000'000ull) * 1'000'000'000'000'000'000ull - 1;
        if (coefficient > largest) {
            d.high &= ~kCoefficientHigh;
            d.low = 0;
        }
    }
    char buf[BSON_DECIMAL128_STRING];
    bson_decimal128_to_string(&d, buf);
    return buf;
}

std::optional<std::int64_t> whole_number(const Value* v) {
    if (v == nullptr) return std::nullopt;
    if (v->type == BsonType::Int64 || v->type == BsonType::Int32) return v->integer;
    if (v->type == BsonType::Double) {
        double d = v->number;
        if (!std::isfinite(d) || std::trunc(d) != d) return std::nullopt;
        if (d >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
        if (d <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
        return static_cast<std::int64_t>(d);
    }
    return std::nullopt;
}

bool reply_ok(const Document& reply) {
    const Value* ok = reply.find("ok");
    if (ok == nullptr) return false;
    switch (ok->type) {
        case BsonType::Double: return ok->number == 1.0;
        case BsonType::Int32: case BsonType::Int64: return ok->integer == 1;
        case BsonType::Boolean: return ok->integer != 0;
        default: return false;
    }
}

namespace {

std::int64_t system_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::atomic<std::int64_t (*)()> g_oid_clock{&system_seconds};

struct OidState {
    std::array<unsigned char, 5> process{};
    std::atomic<std::uint32_t> counter{0};
    OidState() {
        random_bytes(process);
        std::array<unsigned char, 4> c{};
        random_bytes(c);
        counter = (static_cast<std::uint32_t>(c[0]) << 16) | (static_cast<std::uint32_t>(c[1]) << 8) | c[2];
    }
};

OidState& oid_state() {
    static OidState s;
    return s;
}

}  // namespace

void set_object_id_clock(std::int64_t (*seconds_now)()) { g_oid_clock = seconds_now ? seconds_now : &system_seconds; }

std::array<std::uint8_t, 12> new_object_id() {
    auto& st = oid_state();
    auto secs = static_cast<std::uint32_t>(g_oid_clock.load()());
    std::uint32_t n = st.counter.fetch_add(1) & 0xFFFFFF;
    std::array<std::uint8_t, 12> id{};
    id[0] = static_cast<std::uint8_t>(secs >> 24);
    id[1] = static_cast<std::uint8_t>(secs >> 16);
    id[2] = static_cast<std::uint8_t>(secs >> 8);
    id[3] = static_cast<std::uint8_t>(secs);
    for (int i = 0; i < 5; ++i) id[4 + i] = st.process[i];
    id[9] = static_cast<std::uint8_t>(n >> 16);
    id[10] = static_cast<std::uint8_t>(n >> 8);
    id[11] = static_cast<std::uint8_t>(n);
    return id;
}

}  // namespace vornik::mongo
