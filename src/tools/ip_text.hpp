// Strict address texts shared by the trace parser and the subnet calculator.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vornik::tools {

// Four decimal parts 0..255 of one to three digits, no leading zero in a longer part.
std::optional<std::uint32_t> parse_strict_ipv4(std::string_view text);
std::string ipv4_text(std::uint32_t v);

// The canonical text of an IPv4 or standard-form IPv6 address (no zone), or nothing.
std::optional<std::string> canonical_ip(std::string_view text);

}  // namespace vornik::tools
