// The reader of values in mongo shell notation over one statement text: white space
// and // comments, identifiers (Unicode letters), quoted strings, numbers, arrays,
// documents, regular expressions, keywords and the fixed list of constructor calls.
// Nothing here runs script: any other call is refused with a text that says so.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "mongo/bson.hpp"

namespace vornik::mongo {

inline constexpr unsigned kMaxShellDepth = 100;

struct ShellParser {
    std::string_view text;
    std::size_t pos = 0;
    unsigned depth = 0;

    explicit ShellParser(std::string_view t) : text(t) {}

    bool at_end() const { return pos >= text.size(); }
    std::optional<char32_t> peek_char() const;
    std::optional<char32_t> next_char();
    void skip_whitespace();
    bool eat_char(char32_t c);
    Result<Unit> expect_char(char32_t c);
    std::optional<std::string> parse_identifier();
    Result<std::string> parse_string_literal();
    std::string parse_error_at(std::string_view message) const;
    Result<Value> parse_value();
    Result<Document> parse_document();
    Result<std::vector<Value>> parse_call_args();
    Result<Value> parse_constructor(const std::string& name, std::size_t start);

private:
    Result<Value> nested_value();
    Result<Value> parse_number();
    Result<Value> parse_regex();
    Result<Value> parse_array();
};

Result<Value> constructor_value(const std::string& name, std::vector<Value>& args);
std::optional<std::int64_t> parse_date_text(std::string_view text);
// An integral number: Int32, Int64 or a finite whole Double (saturating).
std::optional<std::int64_t> integral_number(const Value& v);

// Our own small readers: RFC 3339 date-times and the UUID text forms.
std::optional<std::int64_t> parse_rfc3339_ms(std::string_view text);
std::optional<std::array<std::uint8_t, 16>> parse_uuid_text(std::string_view text);

}  // namespace vornik::mongo
