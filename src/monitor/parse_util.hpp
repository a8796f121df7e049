// The text rules every parser of remote output here shares.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vornik::monitor {

// Lines at line feeds, one carriage return before each dropped; no empty last line
// after a final line feed.
std::vector<std::string_view> split_lines(std::string_view text);
// Fields at runs of white space.
std::vector<std::string_view> split_ws(std::string_view text);
// Fields at every `sep`, empty ones kept.
std::vector<std::string_view> split_at(std::string_view text, char sep);
std::string join(const std::vector<std::string_view>& parts, std::size_t from, std::string_view sep);

// Digits with one optional leading "+", no overflow beyond `max`.
std::optional<std::uint64_t> parse_unsigned(std::string_view s, std::uint64_t max = UINT64_MAX);
// A whole decimal with one optional leading "+" or "-" that fits 32 signed bits.
std::optional<std::int32_t> parse_i32(std::string_view s);
// A decimal floating-point number taking the whole text.
std::optional<double> parse_float(std::string_view s);
// A host's number in its own locale: a decimal comma is read as a point; 0 when unreadable.
double parse_lenient_number(std::string_view s);
// round() half away from zero into 0..max; NaN and negatives give 0.
std::uint64_t round_u64(double v, std::uint64_t max = UINT64_MAX);
// Drops the fraction into 0..UINT64_MAX; NaN and negatives give 0.
std::uint64_t trunc_u64(double v);

std::string trimmed(std::string_view s);
std::string rtrimmed(std::string_view s);

}  // namespace vornik::monitor
