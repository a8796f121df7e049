#include "mongo/printer.hpp"

#include <charconv>
#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "core/base64.hpp"
#include "mongo/unicode.hpp"

namespace vornik::mongo {

namespace {

void hex_bytes(const std::uint8_t* p, std::size_t n, std::string& out) {
    static const char* digits = "0123456789abcdef";
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(digits[p[i] >> 4]);
        out.push_back(digits[p[i] & 0xF]);
    }
}

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    if (m <= 2) ++y;
}

}  // namespace

std::string shell_double(double d) {
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
    char buf[400];
    auto r = std::to_chars(buf, buf + sizeof(buf), d, std::chars_format::fixed);
    return std::string(buf, r.ptr);
}

bool plain_identifier_key(std::string_view key) {
    if (key.empty()) return false;
    bool first = true;
    for (std::size_t i = 0; i < key.size();) {
        std::size_t n = 0;
        char32_t c = char_at(key, i, n);
        bool ok = c == '_' || c == '$' || is_alphabetic(c) || (!first && ((c >= '0' && c <= '9') || is_numeric(c)));
        if (!ok) return false;
        first = false;
        i += n;
    }
    return true;
}

void write_shell_string(std::string_view text, std::string& out) {
    out.push_back('\'');
    for (char c : text) {
        switch (c) {
            case '\'': out += "\\'"; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default: out.push_back(c);
        }
    }
    out.push_back('\'');
}

std::string format_iso_datetime(std::int64_t ms) {
    constexpr std::int64_t kLatest = 253402300799999;    // 9999-12-31T23:59:59.999
    constexpr std::int64_t kEarliest = -377705116800000;  // -9999-01-01T00:00:00
    std::int64_t use = ms;
    std::int64_t nanos_extra = 0;
    if (ms > kLatest) {
        use = kLatest;
        nanos_extra = 999999;  // 23:59:59.999999999
    } else if (ms < kEarliest) {
        use = kEarliest;
    }
    std::int64_t days = use >= 0 ? use / 86400000 : -((-use + 86399999) / 86400000);
    std::int64_t rest = use - days * 86400000;
    std::int64_t y = 0;
    unsigned m = 0, d = 0;
    civil_from_days(days, y, m, d);
    if (y < 0 || y > 9999) return fmt::format("Date({})", ms);
    auto secs = rest / 1000;
    std::int64_t nanos = (rest % 1000) * 1000000 + nanos_extra;
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", y, m, d, secs / 3600, (secs / 60) % 60, secs % 60);
    if (nanos != 0) {
        std::string frac = fmt::format("{:09}", nanos);
        while (!frac.empty() && frac.back() == '0') frac.pop_back();
        out += "." + frac;
    }
    out += "Z";
    return out;
}

void format_shell_value(const Value& v, std::string& out) {
    switch (v.type) {
        case BsonType::Double: out += shell_double(v.number); break;
        case BsonType::String: case BsonType::Symbol: write_shell_string(v.text, out); break;
        case BsonType::Array:
            if (v.items.empty()) {
                out += "[]";
                break;
            }
            out += "[ ";
            for (std::size_t i = 0; i < v.items.size(); ++i) {
                if (i) out += ", ";
                format_shell_value(v.items[i], out);
            }
            out += " ]";
            break;
        case BsonType::Document:
            if (v.fields.empty()) {
                out += "{}";
                break;
            }
            out += "{ ";
            for (std::size_t i = 0; i < v.fields.size(); ++i) {
                if (i) out += ", ";
                const auto& f = v.fields[i];
                if (plain_identifier_key(f.key)) out += f.key;
                else write_shell_string(f.key, out);
                out += ": ";
                format_shell_value(f.value, out);
            }
            out += " }";
            break;
        case BsonType::Boolean: out += v.integer ? "true" : "false"; break;
        case BsonType::Null: out += "null"; break;
        case BsonType::Regex: out += "/" + v.text + "/" + v.options; break;
        case BsonType::Code: case BsonType::CodeWithScope: out += v.text; break;
        case BsonType::Int32: case BsonType::Int64: out += std::to_string(v.integer); break;
        case BsonType::Timestamp: out += fmt::format("Timestamp({{ t: {}, i: {} }})", v.ts_time, v.ts_inc); break;
        case BsonType::Binary:
            if (v.subtype == 4 && v.text.size() == 16) {
                std::string hex;
                hex_bytes(reinterpret_cast<const std::uint8_t*>(v.text.data()), 16, hex);
                out += fmt::format("UUID('{}-{}-{}-{}-{}')", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4),
                                   hex.substr(16, 4), hex.substr(20));
            } else {
                out += fmt::format("BinData({}, '{}')", v.subtype, base64_encode(std::string_view(v.text)));
            }
            break;
        case BsonType::ObjectId:
            out += "ObjectId('";
            hex_bytes(v.raw.data(), 12, out);
            out += "')";
            break;
        case BsonType::DateTime: out += "ISODate('" + format_iso_datetime(v.integer) + "')"; break;
        case BsonType::Decimal128: out += "Decimal128('" + decimal_to_text(v.raw) + "')"; break;
        case BsonType::Undefined: out += "undefined"; break;
        case BsonType::MaxKey: out += "MaxKey()"; break;
        case BsonType::MinKey: out += "MinKey()"; break;
        case BsonType::DbPointer: out += "DBPointer()"; break;
    }
}

std::string shell_text(const Value& value) {
    std::string out;
    format_shell_value(value, out);
    return out;
}

}  // namespace vornik::mongo
