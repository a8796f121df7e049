// Base64 with the standard alphabet (RFC 4648 section 4), strict on input: padding is
// required, no whitespace, and the unused bits of the last symbol must be zero, so
// every byte string has exactly one accepted encoding.
#pragma once

#include <expected>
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

// Base64url (RFC 4648 section 5) without padding, strict the same way: any "=", any
// character outside the alphabet (whitespace included), a length of 4n+1 and nonzero
// unused bits in the last symbol are refused. The error says which, in English, as a
// decoder's description reads.
std::expected<std::vector<unsigned char>, std::string> base64url_decode_unpadded(std::string_view text);

}  // namespace vornik
