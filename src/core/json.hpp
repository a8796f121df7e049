// JSON helpers. nlohmann::json keeps object members in a std::map, which orders keys
// by their bytes, so every object we write comes out sorted as our files require.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vornik {

using Json = nlohmann::json;

struct JsonParseError {
    std::string description;  // what the reader found wrong
    std::size_t line = 1;     // 1-based
    std::size_t column = 0;   // 1-based byte column of the fault

    // "{description} at line {line} column {column}".
    std::string to_string() const;
};

// The deepest nesting any value of this program may have. Copying, comparing and
// writing a value recurse once per level, so deeper input could exhaust a stack;
// every reader refuses it and every writer of a stored file checks it.
inline constexpr std::size_t kMaxJsonDepth = 512;

// Parses exactly one JSON value surrounded by optional whitespace. A byte-order mark
// and trailing text are faults, as is invalid UTF-8 inside strings, and so is text
// nested deeper than kMaxJsonDepth ("nesting deeper than 512 levels" at the bracket
// beyond the bound), which is found before any value is built.
std::expected<Json, JsonParseError> parse_json(std::string_view text);

// True when `value` holds arrays or objects nested deeper than `max` levels (a scalar
// is level 0, `[]` level 1). Walks without recursion, so any value can be asked.
bool json_deeper_than(const Json& value, std::size_t max = kMaxJsonDepth);

// The pretty file form: two-space indent, LF line ends, "key": value, no final newline.
// Throws nlohmann::json::type_error on a string that is not valid UTF-8.
std::string to_pretty_json(const Json& value);

// One-line form used for replies and events; the same text as nlohmann's compact dump.
// Throws nlohmann::json::type_error on a string that is not valid UTF-8.
std::string to_compact_json(const Json& value);

// Appends the one-line form to `out` (an event can then be framed without copying its payload).
void append_compact_json(std::string& out, const Json& value);

// Member access that never throws: the member when `obj` is an object holding `key`.
const Json* find_member(const Json& obj, std::string_view key);

// The member as text when it exists and is a string.
std::optional<std::string> member_string(const Json& obj, std::string_view key);

// A JSON number that is a non-negative integer (also 3.0 written as a float is not).
std::optional<std::uint64_t> as_unsigned_integer(const Json& v);

}  // namespace vornik
