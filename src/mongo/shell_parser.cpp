#include "mongo/shell_parser.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/base64.hpp"
#include "core/utf8.hpp"
#include "mongo/unicode.hpp"

namespace vornik::mongo {

namespace {

int hex_value(char32_t c) {
    if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
    return -1;
}

bool ident_start(char32_t c) { return c == '_' || c == '$' || is_alphabetic(c); }
bool ident_part(char32_t c) { return ident_start(c) || is_numeric(c) || (c >= '0' && c <= '9'); }

std::string char_text(char32_t c) {
    std::string s;
    append_utf8(s, c);
    return s;
}

// days since 1970-01-01 of a civil date (proleptic Gregorian)
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool digits_at(std::string_view s, std::size_t at, std::size_t n, int& out) {
    if (at + n > s.size()) return false;
    out = 0;
    for (std::size_t i = 0; i < n; ++i) {
        char c = s[at + i];
        if (c < '0' || c > '9') return false;
        out = out * 10 + (c - '0');
    }
    return true;
}

// An integer text: optional sign and decimal digits that fit 64 bits.
std::optional<std::int64_t> integer_text(std::string_view raw) {
    std::string_view s = trim_unicode(raw);
    bool neg = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        neg = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::string t = (neg ? "-" : "") + std::string(s);
    std::int64_t v = 0;
    auto r = std::from_chars(t.data(), t.data() + t.size(), v);
    if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return std::nullopt;
    return v;
}

std::optional<std::int64_t> integral_or_text(const Value& v) {
    if (auto n = integral_number(v)) return n;
    if (v.is(BsonType::String)) return integer_text(v.text);
    return std::nullopt;
}

std::optional<std::uint32_t> u32_of(const Value* v) {
    if (v == nullptr) return std::nullopt;
    auto n = integral_number(*v);
    if (!n || *n < 0 || *n > 4294967295LL) return std::nullopt;
    return static_cast<std::uint32_t>(*n);
}

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

Result<Value> refused_args(const std::string& name, std::string_view detail) {
    return fail(fmt::format("{}(): {}", name, detail));
}

}  // namespace

std::optional<std::int64_t> integral_number(const Value& v) {
    if (v.is(BsonType::Int32) || v.is(BsonType::Int64)) return v.integer;
    if (v.is(BsonType::Double)) return whole_number(&v);
    return std::nullopt;
}

std::optional<std::int64_t> parse_rfc3339_ms(std::string_view s) {
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, se = 0;
    if (!digits_at(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits_at(s, 5, 2, mo) || s[7] != '-' ||
        !digits_at(s, 8, 2, d))
        return std::nullopt;
    if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
    if (!digits_at(s, 11, 2, h) || s[13] != ':' || !digits_at(s, 14, 2, mi) || s[16] != ':' || !digits_at(s, 17, 2, se))
        return std::nullopt;
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    if (mo < 1 || mo > 12) return std::nullopt;
    int mdays = kDays[mo - 1] + (mo == 2 && leap ? 1 : 0);
    if (d < 1 || d > mdays || h > 23 || mi > 59 || se > 59) return std::nullopt;
    std::size_t i = 19;
    std::int64_t nanos = 0;
    if (i < s.size() && s[i] == '.') {
        ++i;
        std::size_t from = i;
        std::int64_t scale = 100000000;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            nanos += (s[i] - '0') * scale;
            scale /= 10;
            ++i;
        }
        if (i == from) return std::nullopt;
    }
    if (i >= s.size()) return std::nullopt;
    std::int64_t offset_min = 0;
    if (s[i] == 'Z' || s[i] == 'z') {
        ++i;
    } else if (s[i] == '+' || s[i] == '-') {
        int oh = 0, om = 0;
        if (!digits_at(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !digits_at(s, i + 4, 2, om) || oh > 23 ||
            om > 59)
            return std::nullopt;
        offset_min = (oh * 60 + om) * (s[i] == '-' ? -1 : 1);
        i += 6;
    } else {
        return std::nullopt;
    }
    if (i != s.size()) return std::nullopt;
    std::int64_t secs = days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 +
                        mi * 60 + se - offset_min * 60;
    __int128 total = static_cast<__int128>(secs) * 1000000000 + nanos;
    return static_cast<std::int64_t>(total / 1000000);  // toward zero
}

std::optional<std::int64_t> parse_date_text(std::string_view raw) {
    std::string s(trim_unicode(raw));
    if (auto v = parse_rfc3339_ms(s)) return v;
    if (auto v = parse_rfc3339_ms(s + "Z")) return v;
    if (auto v = parse_rfc3339_ms(s + "T00:00:00Z")) return v;
    return std::nullopt;
}

std::optional<std::array<std::uint8_t, 16>> parse_uuid_text(std::string_view s) {
    if (s.size() == 38 && s.front() == '{' && s.back() == '}') s = s.substr(1, 36);
    else if (s.size() == 45 && s.substr(0, 9) == "urn:uuid:") s = s.substr(9);
    std::string hex;
    if (s.size() == 36) {
        for (std::size_t i = 0; i < 36; ++i) {
            bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
            if (dash_place != (s[i] == '-')) return std::nullopt;
            if (!dash_place) hex.push_back(s[i]);
        }
    } else if (s.size() == 32) {
        hex = s;
    } else {
        return std::nullopt;
    }
    std::array<std::uint8_t, 16> out{};
    for (std::size_t i = 0; i < 16; ++i) {
        int a = hex_value(static_cast<unsigned char>(hex[2 * i])), b = hex_value(static_cast<unsigned char>(hex[2 * i + 1]));
        if (a < 0 || b < 0) return std::nullopt;
        out[i] = static_cast<std::uint8_t>(a * 16 + b);
    }
    return out;
}

Result<Value> constructor_value(const std::string& name, std::vector<Value>& args) {
    const std::size_t n = args.size();
    auto is_str = [&](std::size_t i) { return i < n && args[i].is(BsonType::String); };
    if (name == "ObjectId") {
        if (n == 0) return Value::object_id(new_object_id());
        if (n == 1 && is_str(0)) {
            const auto& t = args[0].text;
            std::array<std::uint8_t, 12> id{};
            bool ok = t.size() == 24;
            for (std::size_t i = 0; ok && i < 12; ++i) {
                int a = hex_value(static_cast<unsigned char>(t[2 * i])), b = hex_value(static_cast<unsigned char>(t[2 * i + 1]));
                if (a < 0 || b < 0) ok = false;
                else id[i] = static_cast<std::uint8_t>(a * 16 + b);
            }
            if (!ok) return refused_args(name, "нужны 24 шестнадцатеричные цифры");
            return Value::object_id(id);
        }
        return refused_args(name, "неверные аргументы");
    }
    if (name == "ISODate" || name == "Date") {
        if (n == 0) return Value::datetime(now_ms());
        if (n == 1 && is_str(0)) {
            auto ms = parse_date_text(args[0].text);
            if (!ms) return refused_args(name, "ожидалась дата вида 2026-09-13T10:20:30Z");
            return Value::datetime(*ms);
        }
        if (n == 1) {
            if (auto ms = integral_number(args[0])) return Value::datetime(*ms);
        }
        return refused_args(name, "неверные аргументы");
    }
    if (name == "NumberLong" || name == "Long") {
        if (n == 1) {
            if (auto v = integral_or_text(args[0])) return Value::i64(*v);
        }
        return refused_args(name, "ожидалось целое число");
    }
    if (name == "NumberInt" || name == "Int32") {
        if (n == 1) {
            auto v = integral_or_text(args[0]);
            if (v && *v >= std::numeric_limits<std::int32_t>::min() && *v <= std::numeric_limits<std::int32_t>::max())
                return Value::i32(static_cast<std::int32_t>(*v));
        }
        return refused_args(name, "ожидалось целое число в пределах 32 бит");
    }
    if (name == "NumberDecimal" || name == "Decimal128") {
        if (n == 1 && is_str(0)) {
            auto d = decimal_from_text(args[0].text);
            if (!d) return refused_args(name, "непонятное десятичное число");
            return Value::decimal(*d);
        }
        return refused_args(name, "неверные аргументы");
    }
    if (name == "UUID") {
        if (n == 1 && is_str(0)) {
            auto u = parse_uuid_text(args[0].text);
            if (!u) return refused_args(name, "непонятный UUID");
            return Value::binary(4, std::string(reinterpret_cast<const char*>(u->data()), 16));
        }
        return refused_args(name, "неверные аргументы");
    }
    if (name == "Timestamp") {
        if (n == 2) {
            auto t = u32_of(&args[0]), i = u32_of(&args[1]);
            if (!t || !i) return refused_args(name, "ожидались два целых числа");
            return Value::timestamp(*t, *i);
        }
        if (n == 1 && args[0].is(BsonType::Document)) {
            Document d = args[0].as_document();
            auto t = u32_of(d.find("t")), i = u32_of(d.find("i"));
            if (!t || !i) return refused_args(name, "ожидалось { t: ..., i: ... }");
            return Value::timestamp(*t, *i);
        }
        return refused_args(name, "неверные аргументы");
    }
    if (name == "BinData") {
        if (n == 2) {
            auto sub = integral_number(args[0]);
            if (!sub || *sub < 0 || *sub > 255) return refused_args(name, "подтип - число от 0 до 255");
            if (is_str(1)) {
                auto bytes = base64_decode(args[1].text);
                if (!bytes) return refused_args(name, "данные - строка base64");
                return Value::binary(static_cast<std::uint8_t>(*sub), std::string(bytes->begin(), bytes->end()));
            }
        }
        return refused_args(name, "неверные аргументы");
    }
    if (name == "MinKey" || name == "MaxKey") {
        if (n == 0) return name == "MinKey" ? Value::min_key() : Value::max_key();
        return refused_args(name, "неверные аргументы");
    }
    return fail(fmt::format("{}() в запросе не поддерживается - JavaScript здесь не выполняется", name));
}

std::optional<char32_t> ShellParser::peek_char() const {
    if (at_end()) return std::nullopt;
    std::size_t n = 0;
    return char_at(text, pos, n);
}

std::optional<char32_t> ShellParser::next_char() {
    if (at_end()) return std::nullopt;
    std::size_t n = 0;
    char32_t c = char_at(text, pos, n);
    pos += n;
    return c;
}

void ShellParser::skip_whitespace() {
    while (!at_end()) {
        if (text.compare(pos, 2, "//") == 0) {
            auto nl = text.find('\n', pos);
            pos = nl == std::string_view::npos ? text.size() : nl + 1;
            continue;
        }
        std::size_t n = 0;
        if (!is_white_space(char_at(text, pos, n))) break;
        pos += n;
    }
}

bool ShellParser::eat_char(char32_t c) {
    skip_whitespace();
    if (peek_char() == c) {
        next_char();
        return true;
    }
    return false;
}

Result<Unit> ShellParser::expect_char(char32_t c) {
    if (eat_char(c)) return Unit{};
    return fail(parse_error_at(fmt::format("ожидался «{}»", char_text(c))));
}

std::optional<std::string> ShellParser::parse_identifier() {
    skip_whitespace();
    auto first = peek_char();
    if (!first || !ident_start(*first)) return std::nullopt;
    std::size_t start = pos;
    next_char();
    while (auto c = peek_char()) {
        if (!ident_part(*c)) break;
        next_char();
    }
    return std::string(text.substr(start, pos - start));
}

std::string ShellParser::parse_error_at(std::string_view message) const {
    if (at_end()) return fmt::format("{} (в конце запроса)", message);
    std::size_t n = char_count(text.substr(0, pos)) + 1;
    std::string_view rest = text.substr(pos);
    std::size_t cut = 0;
    for (int i = 0; i < 20 && cut < rest.size(); ++i) {
        std::size_t len = 0;
        char_at(rest, cut, len);
        cut += len;
    }
    return fmt::format("{} (символ {}: «{}»)", message, n, rest.substr(0, cut));
}

Result<std::string> ShellParser::parse_string_literal() {
    char32_t quote = *next_char();
    std::string out;
    auto read_hex4 = [&]() -> Result<char32_t> {
        char32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            auto c = next_char();
            if (!c || hex_value(*c) < 0) return fail(parse_error_at("после \\u ожидались четыре шестнадцатеричные цифры"));
            v = v * 16 + static_cast<char32_t>(hex_value(*c));
        }
        return v;
    };
    while (true) {
        auto c = next_char();
        if (!c) return fail(parse_error_at("строка не закрыта"));
        if (*c == quote) return out;
        if (*c != '\\') {
            append_utf8(out, *c);
            continue;
        }
        auto e = next_char();
        if (!e) return fail(parse_error_at("строка не закрыта"));
        switch (*e) {
            case '0': out.push_back('\0'); break;
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case '\n': break;
            case 'u': {
                auto hi = read_hex4();
                if (!hi) return std::unexpected(std::move(hi).error());
                if (*hi >= 0xD800 && *hi <= 0xDBFF) {
                    if (text.compare(pos, 2, "\\u") == 0) {
                        std::size_t back = pos;
                        pos += 2;
                        auto lo = read_hex4();
                        if (!lo) return std::unexpected(std::move(lo).error());
                        if (*lo >= 0xDC00 && *lo <= 0xDFFF) {
                            append_utf8(out, 0x10000 + ((*hi - 0xD800) << 10) + (*lo - 0xDC00));
                            break;
                        }
                        pos = back;
                    }
                    append_utf8(out, 0xFFFD);
                } else if (*hi >= 0xDC00 && *hi <= 0xDFFF) {
                    append_utf8(out, 0xFFFD);
                } else {
                    append_utf8(out, *hi);
                }
                break;
            }
            default: append_utf8(out, *e);
        }
    }
}

Result<Value> ShellParser::nested_value() {
    skip_whitespace();
    if (++depth > kMaxShellDepth) {
        --depth;
        return fail(parse_error_at("слишком глубокая вложенность"));
    }
    auto v = parse_value();
    --depth;
    return v;
}

Result<Value> ShellParser::parse_array() {
    ++pos;  // "["
    std::vector<Value> items;
    while (true) {
        if (eat_char(']')) break;
        auto v = nested_value();
        if (!v) return std::unexpected(std::move(v).error());
        items.push_back(std::move(*v));
        if (eat_char(',')) continue;
        auto closed = expect_char(']');
        if (!closed) return std::unexpected(std::move(closed).error());
        break;
    }
    return Value::array(std::move(items));
}

Result<Document> ShellParser::parse_document() {
    auto open = expect_char('{');
    if (!open) return std::unexpected(std::move(open).error());
    Document doc;
    while (true) {
        if (eat_char('}')) break;
        skip_whitespace();
        std::string key;
        auto c = peek_char();
        if (c == '"' || c == '\'') {
            auto s = parse_string_literal();
            if (!s) return std::unexpected(std::move(s).error());
            key = std::move(*s);
        } else if (auto id = parse_identifier()) {
            key = std::move(*id);
        } else {
            return fail(parse_error_at("ожидалось имя поля"));
        }
        auto colon = expect_char(':');
        if (!colon) return std::unexpected(std::move(colon).error());
        auto v = nested_value();
        if (!v) return std::unexpected(std::move(v).error());
        doc.insert(std::move(key), std::move(*v));
        if (eat_char(',')) continue;
        auto closed = expect_char('}');
        if (!closed) return std::unexpected(std::move(closed).error());
        break;
    }
    return doc;
}

Result<std::vector<Value>> ShellParser::parse_call_args() {
    std::vector<Value> args;
    if (eat_char(')')) return args;
    while (true) {
        auto v = nested_value();
        if (!v) return std::unexpected(std::move(v).error());
        args.push_back(std::move(*v));
        if (eat_char(',')) {
            if (eat_char(')')) break;
            continue;
        }
        auto closed = expect_char(')');
        if (!closed) return std::unexpected(std::move(closed).error());
        break;
    }
    return args;
}

Result<Value> ShellParser::parse_number() {
    const std::size_t start = pos;
    bool neg = false;
    if (text[pos] == '+' || text[pos] == '-') {
        neg = text[pos] == '-';
        ++pos;
    }
    if (text.compare(pos, 8, "Infinity") == 0) {
        pos += 8;
        return Value::dbl(neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity());
    }
    bool fractional = false;
    while (!at_end()) {
        char c = text[pos];
        if (c >= '0' && c <= '9') {
            ++pos;
        } else if (c == '.') {
            fractional = true;
            ++pos;
        } else if (c == 'e' || c == 'E') {
            fractional = true;
            ++pos;
            if (!at_end() && (text[pos] == '+' || text[pos] == '-')) ++pos;
        } else {
            break;
        }
    }
    std::string literal(text.substr(start, pos - start));
    std::string unsigned_part = literal;
    if (!unsigned_part.empty() && (unsigned_part[0] == '+' || unsigned_part[0] == '-')) unsigned_part.erase(0, 1);
    if (!fractional && !unsigned_part.empty()) {
        std::string t = (neg ? "-" : "") + unsigned_part;
        std::int64_t v = 0;
        auto r = std::from_chars(t.data(), t.data() + t.size(), v);
        if (r.ec == std::errc() && r.ptr == t.data() + t.size()) {
            if (v >= std::numeric_limits<std::int32_t>::min() && v <= std::numeric_limits<std::int32_t>::max())
                return Value::i32(static_cast<std::int32_t>(v));
            return Value::i64(v);
        }
    }
    // decimal floating point: digits with an optional point (a digit on either side),
    // an optional exponent with at least one digit
    const std::string& u = unsigned_part;
    std::size_t i = 0, int_digits = 0, frac_digits = 0;
    while (i < u.size() && u[i] >= '0' && u[i] <= '9') ++i, ++int_digits;
    if (i < u.size() && u[i] == '.') {
        ++i;
        while (i < u.size() && u[i] >= '0' && u[i] <= '9') ++i, ++frac_digits;
    }
    bool ok = int_digits + frac_digits > 0;
    bool negative_exponent = false;
    if (ok && i < u.size() && (u[i] == 'e' || u[i] == 'E')) {
        ++i;
        if (i < u.size() && (u[i] == '+' || u[i] == '-')) negative_exponent = u[i++] == '-';
        std::size_t exp_digits = 0;
        while (i < u.size() && u[i] >= '0' && u[i] <= '9') ++i, ++exp_digits;
        ok = exp_digits > 0;
    }
    ok = ok && i == u.size();
    if (!ok) {
        pos = start;
        return fail(parse_error_at("непонятное число"));
    }
    std::string t = (neg ? "-" : "") + u;
    double d = 0;
    auto r = std::from_chars(t.data(), t.data() + t.size(), d);
    if (r.ec == std::errc::result_out_of_range) {
        d = negative_exponent ? 0.0 : std::numeric_limits<double>::infinity();
        if (neg) d = -d;
    } else if (r.ec != std::errc() || r.ptr != t.data() + t.size()) {
        pos = start;
        return fail(parse_error_at("непонятное число"));
    }
    return Value::dbl(d);
}

Result<Value> ShellParser::parse_regex() {
    ++pos;  // "/"
    std::string pattern;
    bool in_class = false;
    while (true) {
        if (at_end() || text[pos] == '\n') return fail(parse_error_at("регулярное выражение не закрыто"));
        char c = text[pos];
        if (c == '\\') {
            if (pos + 1 >= text.size() || text[pos + 1] == '\n') {
                ++pos;
                return fail(parse_error_at("регулярное выражение не закрыто"));
            }
            pattern.push_back(c);
            pattern.push_back(text[pos + 1]);
            pos += 2;
            continue;
        }
        ++pos;
        if (c == '[') in_class = true;
        else if (c == ']') in_class = false;
        else if (c == '/' && !in_class) break;
        pattern.push_back(c);
    }
    std::string flags;
    while (!at_end()) {
        char c = text[pos];
        bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!letter) break;
        if (std::string_view("ilmsux").find(c) == std::string_view::npos)
            return fail(parse_error_at(fmt::format("флаг регулярного выражения «{}» MongoDB не поддерживает", c)));
        if (flags.find(c) == std::string::npos) flags.push_back(c);
        ++pos;
    }
    std::sort(flags.begin(), flags.end());
    if (pattern.find('\0') != std::string::npos) return fail("в регулярном выражении не бывает нулевого символа");
    return Value::regex(std::move(pattern), std::move(flags));
}

Result<Value> ShellParser::parse_value() {
    if (at_end()) return fail(parse_error_at("ожидалось значение"));
    const std::size_t start = pos;
    char c = text[pos];
    if (c == '"' || c == '\'') {
        auto s = parse_string_literal();
        if (!s) return std::unexpected(std::move(s).error());
        return Value::str(std::move(*s));
    }
    if (c == '/') return parse_regex();
    if (c == '[') return parse_array();
    if (c == '{') {
        auto d = parse_document();
        if (!d) return std::unexpected(std::move(d).error());
        return Value::doc(std::move(*d));
    }
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') return parse_number();
    auto id = parse_identifier();
    if (!id) return fail(parse_error_at("непонятное значение"));
    return parse_constructor(*id, start);
}

Result<Value> ShellParser::parse_constructor(const std::string& name, std::size_t start) {
    if (name == "true") return Value::boolean(true);
    if (name == "false") return Value::boolean(false);
    if (name == "null" || name == "undefined") return Value::null();
    if (name == "NaN") return Value::dbl(std::numeric_limits<double>::quiet_NaN());
    if (name == "Infinity") return Value::dbl(std::numeric_limits<double>::infinity());
    if (name == "new") {
        std::size_t after = pos;
        auto next = parse_identifier();
        if (!next) return fail(parse_error_at("после new ожидалось имя"));
        return parse_constructor(*next, after);
    }
    if (!eat_char('(')) {
        pos = start;
        return fail(parse_error_at(fmt::format("неизвестное слово «{}» - строки пишутся в кавычках", name)));
    }
    auto args = parse_call_args();
    if (!args) return std::unexpected(std::move(args).error());
    return constructor_value(name, *args);
}

}  // namespace vornik::mongo
