// The strict reader under the task records: JSON types taken exactly as written,
// `null` only where a field allows it, the first fault ends reading, and every fault
// is told in one fixed wording ("missing field `x`", "invalid type: string \"a\",
// expected u32", ...) that the task commands quote to the user. Objects are walked in
// byte order of their keys, the order a parsed object holds them in.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"

namespace vornik::tasks::strict {

// What a value is, as the fault texts name it: "null", "boolean `true`", "integer `5`",
// "floating point `2.5`", "string \"x\"", "sequence", "map".
std::string found_text(const Json& value);

std::string invalid_type(const Json& found, std::string_view expected);
std::string invalid_value(const Json& found, std::string_view expected);
std::string missing_field(std::string_view key);
// "unknown variant `x`, expected one of `a`, `b`".
std::string unknown_variant(std::string_view given, const std::vector<std::string_view>& allowed);

Result<std::string> text(const Json& v);
Result<bool> boolean(const Json& v);
Result<std::uint32_t> u32(const Json& v);
Result<std::uint64_t> u64(const Json& v);
// An array of texts.
Result<std::vector<std::string>> texts(const Json& v);
// An object whose every value is a text; ordered by key.
Result<std::map<std::string, std::string>> text_map(const Json& v);
// One of `allowed`, given as its text or as an object whose one key is that text and
// whose value is null.
Result<std::string> variant(const Json& v, const std::vector<std::string_view>& allowed);

// The first key that occurs twice in one object of `text` (which must be valid JSON),
// or nothing. A parsed object cannot show a repeated key, so files are checked here.
std::optional<std::string> repeated_key(std::string_view text);

}  // namespace vornik::tasks::strict
