#include "tools/ip_text.hpp"

#include <arpa/inet.h>

#include <fmt/format.h>

namespace vornik::tools {

std::optional<std::uint32_t> parse_strict_ipv4(std::string_view t) {
    std::uint32_t v = 0;
    int parts = 0;
    std::size_t i = 0;
    while (parts < 4) {
        std::size_t start = i;
        unsigned part = 0;
        while (i < t.size() && t[i] >= '0' && t[i] <= '9' && i - start < 4) part = part * 10 + static_cast<unsigned>(t[i++] - '0');
        std::size_t len = i - start;
        if (len == 0 || len > 3 || part > 255 || (len > 1 && t[start] == '0')) return std::nullopt;
        v = (v << 8) | part;
        ++parts;
        if (parts < 4) {
            if (i >= t.size() || t[i] != '.') return std::nullopt;
            ++i;
        }
    }
    if (i != t.size()) return std::nullopt;
    return v;
}

std::string ipv4_text(std::uint32_t v) {
    return fmt::format("{}.{}.{}.{}", v >> 24, (v >> 16) & 255, (v >> 8) & 255, v & 255);
}

std::optional<std::string> canonical_ip(std::string_view t) {
    if (auto v4 = parse_strict_ipv4(t)) return ipv4_text(*v4);
    if (t.find(':') == std::string_view::npos || t.size() > 45) return std::nullopt;
    std::string s(t);
    in6_addr a{};
    if (::inet_pton(AF_INET6, s.c_str(), &a) != 1) return std::nullopt;
    char buf[INET6_ADDRSTRLEN];
    if (!::inet_ntop(AF_INET6, &a, buf, sizeof buf)) return std::nullopt;
    return std::string(buf);
}

}  // namespace vornik::tools
