// The few Unicode facts the shell reader and printer need: decoding one character,
// and ICU's Alphabetic, Numeric and White_Space properties (Cyrillic names are
// identifiers, a no-break space is white space).
#pragma once

#include <cstddef>
#include <string_view>

namespace vornik::mongo {

// The character at byte `at` (U+FFFD for a broken sequence) and its byte length.
char32_t char_at(std::string_view s, std::size_t at, std::size_t& length);
bool is_white_space(char32_t c);
bool is_alphabetic(char32_t c);
// Unicode general categories Nd, Nl and No (ASCII digits among them).
bool is_numeric(char32_t c);
std::string_view trim_unicode(std::string_view s);
std::size_t char_count(std::string_view s);

}  // namespace vornik::mongo
