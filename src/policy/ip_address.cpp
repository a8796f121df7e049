#include "policy/ip_address.hpp"

namespace vornik::policy {

namespace {

// A cursor over the text; each reader either consumes what it read or nothing.
struct Cursor {
    std::string_view s;
    std::size_t pos = 0;

    bool at_end() const { return pos == s.size(); }
    bool take(char c) {
        if (pos < s.size() && s[pos] == c) {
            ++pos;
            return true;
        }
        return false;
    }

    // A number in `radix` of at most `max_digits` digits. With `leading_zeros` false a
    // number of two or more digits must not start with 0.
    std::optional<std::uint32_t> number(unsigned radix, std::size_t max_digits, bool leading_zeros,
                                        std::uint32_t max_value) {
        std::size_t start = pos;
        std::uint32_t value = 0;
        std::size_t digits = 0;
        while (pos < s.size() && digits < max_digits) {
            char c = s[pos];
            int d = -1;
            if (c >= '0' && c <= '9') d = c - '0';
            else if (radix == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
            else if (radix == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
            if (d < 0) break;
            value = value * radix + static_cast<std::uint32_t>(d);
            ++digits;
            ++pos;
        }
        if (digits == 0 || value > max_value || (!leading_zeros && digits > 1 && s[start] == '0')) {
            pos = start;
            return std::nullopt;
        }
        return value;
    }

    std::optional<std::array<std::uint8_t, 4>> ipv4() {
        std::size_t start = pos;
        std::array<std::uint8_t, 4> out{};
        for (int i = 0; i < 4; ++i) {
            if (i > 0 && !take('.')) {
                pos = start;
                return std::nullopt;
            }
            auto n = number(10, 3, false, 255);
            if (!n) {
                pos = start;
                return std::nullopt;
            }
            out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(*n);
        }
        return out;
    }

    // Reads up to `limit` groups separated by ':' into `groups`. Returns how many were
    // read and whether the last two came from a dotted IPv4 tail.
    std::pair<std::size_t, bool> groups(std::uint16_t* groups, std::size_t limit) {
        for (std::size_t i = 0; i < limit; ++i) {
            // An IPv4 tail needs room for two groups.
            if (i + 1 < limit) {
                std::size_t save = pos;
                if (i == 0 || take(':')) {
                    if (auto v4 = ipv4()) {
                        groups[i] = static_cast<std::uint16_t>((*v4)[0] << 8 | (*v4)[1]);
                        groups[i + 1] = static_cast<std::uint16_t>((*v4)[2] << 8 | (*v4)[3]);
                        return {i + 2, true};
                    }
                }
                pos = save;
            }
            std::size_t save = pos;
            if (i > 0 && !take(':')) return {i, false};
            auto g = number(16, 4, true, 0xFFFF);
            if (!g) {
                pos = save;
                return {i, false};
            }
            groups[i] = static_cast<std::uint16_t>(*g);
        }
        return {limit, false};
    }
};

IpAddress from_groups(const std::uint16_t (&g)[8]) {
    IpAddress a;
    a.v6 = true;
    for (std::size_t i = 0; i < 8; ++i) {
        a.bytes[2 * i] = static_cast<std::uint8_t>(g[i] >> 8);
        a.bytes[2 * i + 1] = static_cast<std::uint8_t>(g[i] & 0xFF);
    }
    return a;
}

}  // namespace

std::optional<IpAddress> parse_ipv4(std::string_view text) {
    Cursor c{text};
    auto v4 = c.ipv4();
    if (!v4 || !c.at_end()) return std::nullopt;
    IpAddress a;
    for (std::size_t i = 0; i < 4; ++i) a.bytes[i] = (*v4)[i];
    return a;
}

std::optional<IpAddress> parse_ipv6(std::string_view text) {
    Cursor c{text};
    std::uint16_t head[8] = {};
    auto [head_size, head_v4] = c.groups(head, 8);
    if (head_size == 8) {
        if (!c.at_end()) return std::nullopt;
        return from_groups(head);
    }
    if (head_v4) return std::nullopt;  // a dotted tail ends the address
    if (!c.take(':') || !c.take(':')) return std::nullopt;
    // "::" stands for at least one zero group, so at most seven groups remain.
    std::uint16_t tail[7] = {};
    std::size_t limit = 8 - (head_size + 1);
    auto [tail_size, tail_v4] = c.groups(tail, limit);
    (void)tail_v4;
    if (!c.at_end()) return std::nullopt;
    std::uint16_t all[8] = {};
    for (std::size_t i = 0; i < head_size; ++i) all[i] = head[i];
    for (std::size_t i = 0; i < tail_size; ++i) all[8 - tail_size + i] = tail[i];
    return from_groups(all);
}

std::optional<IpAddress> parse_ip(std::string_view text) {
    if (auto a = parse_ipv4(text)) return a;
    return parse_ipv6(text);
}

std::optional<unsigned> parse_prefix_length(std::string_view text) {
    if (!text.empty() && text[0] == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    unsigned value = 0;
    for (char ch : text) {
        if (ch < '0' || ch > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(ch - '0');
        if (value > 255) return std::nullopt;
    }
    return value;
}

bool same_prefix(const IpAddress& a, const IpAddress& b, unsigned bits) {
    if (a.v6 != b.v6) return false;
    std::size_t full = bits / 8;
    for (std::size_t i = 0; i < full; ++i)
        if (a.bytes[i] != b.bytes[i]) return false;
    unsigned rest = bits % 8;
    if (rest == 0) return true;
    auto mask = static_cast<std::uint8_t>(0xFF << (8 - rest));
    return (a.bytes[full] & mask) == (b.bytes[full] & mask);
}

}  // namespace vornik::policy
