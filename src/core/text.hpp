// Small text helpers for user-written text: Unicode trimming and case, ASCII case,
// strict decimal numbers.
#pragma once

#include <string>
#include <string_view>

namespace vornik::text {

// `s` without Unicode white space (the White_Space property) at both ends.
std::string_view trim(std::string_view s);

// Full Unicode lower-casing of UTF-8 text (ill-formed bytes become U+FFFD).
std::string to_lower(std::string_view s);

// ASCII lower- and upper-casing; other bytes unchanged.
std::string ascii_lower(std::string_view s);
std::string ascii_upper(std::string_view s);

// A decimal number with an optional leading "+" that fits `max`; nothing else.
bool parse_decimal(std::string_view s, unsigned long long max, unsigned long long& out);

}  // namespace vornik::text
