// Base64 with the standard alphabet (RFC 4648 section 4), strict on input: padding is
// required, no whitespace, and the unused bits of the last symbol must be zero, so
// every byte string has exactly one accepted encoding.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vornik {

std::string base64_encode(std::span<const unsigned char> bytes);
std::string base64_encode(std::string_view bytes);

// The decoded bytes, or nothing when `text` is not canonical padded Base64.
std::optional<std::vector<unsigned char>> base64_decode(std::string_view text);

}  // namespace vornik
