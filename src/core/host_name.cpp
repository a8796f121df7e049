#include "core/host_name.hpp"

#include <fmt/format.h>

namespace vornik {

namespace {

constexpr std::size_t kMaxHostBytes = 253;  // the longest DNS name; every literal is shorter

bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_ipv6_literal(std::string_view s) {
    std::string_view zone;
    if (auto pct = s.find('%'); pct != std::string_view::npos) {
        zone = s.substr(pct + 1);
        s = s.substr(0, pct);
        if (zone.empty()) return false;
        for (char c : zone)
            if (!is_alnum(c) && c != '-' && c != '_' && c != '.') return false;
    }
    if (s.find(':') == std::string_view::npos) return false;
    for (char c : s)
        if (!is_hex(c) && c != ':' && c != '.') return false;
    return true;
}

}  // namespace

bool is_connectable_host(std::string_view host) {
    if (host.empty() || host.size() > kMaxHostBytes) return false;
    if (host.front() == '[') {
        if (host.size() < 3 || host.back() != ']') return false;
        return is_ipv6_literal(host.substr(1, host.size() - 2));
    }
    if (host.find(':') != std::string_view::npos) return is_ipv6_literal(host);
    // A leading "-" would read as an option wherever the name meets a command line.
    if (host.front() == '-' || host.front() == '.') return false;
    for (char c : host)
        if (!is_alnum(c) && c != '-' && c != '_' && c != '.') return false;
    return true;
}

std::string shown_host(std::string_view host) {
    constexpr std::size_t kShown = 96;
    std::string out;
    for (std::size_t i = 0; i < host.size() && i < kShown; ++i) {
        auto c = static_cast<unsigned char>(host[i]);
        if (c <= 0x20 || c >= 0x7F) out += fmt::format("\\x{:02X}", c);
        else out.push_back(static_cast<char>(c));
    }
    if (host.size() > kShown) out += "…";
    return out;
}

std::optional<std::string> host_refusal(std::string_view host) {
    if (host.empty() || is_connectable_host(host)) return std::nullopt;
    return fmt::format(
        "адрес хоста «{}» недопустим: нужно имя из латинских букв, цифр, «-», «_» и «.» или IP-адрес",
        shown_host(host));
}

}  // namespace vornik
