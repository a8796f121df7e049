// A strict reader of IP address texts, used by the allow-list. It accepts exactly the
// standard forms: dotted IPv4 with no leading zeros, and IPv6 with "::" compression and
// an optional dotted IPv4 tail; no brackets, no zone, no surrounding blanks.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vornik::policy {

struct IpAddress {
    bool v6 = false;
    std::array<std::uint8_t, 16> bytes{};  // network order; IPv4 uses the first 4

    std::size_t bit_count() const { return v6 ? 128 : 32; }
    bool operator==(const IpAddress&) const = default;
};

// Four decimal parts 0..255, one to three digits each, no leading zero in a part of
// two or more digits.
std::optional<IpAddress> parse_ipv4(std::string_view text);

// Up to eight groups of one to four hex digits, one "::" for one or more zero groups,
// and a dotted IPv4 tail in place of the last two groups.
std::optional<IpAddress> parse_ipv6(std::string_view text);

// IPv4 first, then IPv6.
std::optional<IpAddress> parse_ip(std::string_view text);

// A prefix length: decimal 0..255 with an optional leading "+"; leading zeros allowed.
std::optional<unsigned> parse_prefix_length(std::string_view text);

// Whether the first `bits` bits of `a` and `b` (same family) agree.
bool same_prefix(const IpAddress& a, const IpAddress& b, unsigned bits);

}  // namespace vornik::policy
