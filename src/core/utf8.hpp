// UTF-8 helpers. Invalid input is replaced the way the WHATWG decoder does it: each
// maximal ill-formed subpart becomes one U+FFFD.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vornik {

// Length of the valid sequence starting at s[i], or 0 with `bad` set to the length of
// the maximal ill-formed subpart (at least 1). `incomplete` is set when the input ends
// in the middle of an otherwise valid sequence.
std::size_t utf8_sequence_at(std::string_view s, std::size_t i, std::size_t& bad, bool& incomplete);

// True when `s` is well-formed UTF-8 (no surrogates, no overlongs, at most U+10FFFF).
bool is_valid_utf8(std::string_view s);

// `s` with every ill-formed subpart replaced by U+FFFD.
std::string utf8_lossy(std::string_view s);

// The length of the longest prefix of `s` that ends on a character boundary and cuts
// no character: bytes [0, n) hold whole sequences (valid or not) and [n, size) is an
// incomplete but so far valid sequence, at most 3 bytes. Streams keep the tail back
// until the rest arrives.
std::size_t utf8_complete_prefix(std::string_view s);

// `s` cut to at most `max_bytes`, never inside a character of a valid sequence.
std::string_view utf8_truncate(std::string_view s, std::size_t max_bytes);

// Appends the UTF-8 form of code point `cp` (which must be a scalar value).
void append_utf8(std::string& out, char32_t cp);

// Converts UTF-16 units to UTF-8, with U+FFFD for each unpaired surrogate.
std::string utf16_to_utf8_lossy(std::u16string_view units);

// Converts UTF-8 text (assumed valid; invalid parts become U+FFFD) to UTF-16.
std::u16string utf8_to_utf16(std::string_view s);

}  // namespace vornik
