// The IPv4 subnet calculator.
#include <fmt/format.h>

#include "core/text.hpp"
#include "tools/ip_text.hpp"
#include "tools/target.hpp"
#include "tools/tools.hpp"

namespace vornik::tools {

namespace {
Result<Json> compute_subnet(std::uint32_t address, unsigned p) {
    if (p > 32) return fail("Префикс должен быть 0–32");
    std::uint32_t mask = p == 0 ? 0 : ~std::uint32_t{0} << (32 - p);
    std::uint32_t wildcard = ~mask, network = address & mask, broadcast = address | wildcard;
    bool tiny = p >= 31;
    std::uint64_t count = tiny ? 0 : (std::uint64_t{1} << (32 - p)) - 2;
    return Json{{"input", fmt::format("{}/{}", ipv4_text(address), p)},
                {"network", ipv4_text(network)},
                {"prefix", p},
                {"netmask", ipv4_text(mask)},
                {"wildcard", ipv4_text(wildcard)},
                {"broadcast", ipv4_text(broadcast)},
                {"firstHost", ipv4_text(tiny ? network : network + 1)},
                {"lastHost", ipv4_text(tiny ? broadcast : broadcast - 1)},
                {"hostCount", count}};
}

std::vector<std::string_view> split_blanks(std::string_view t) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < t.size()) {
        // Pieces are split at runs of white space: the trimmed pieces between them.
        std::size_t s = i;
        while (i < t.size() && t[i] != ' ' && t[i] != '\t' && t[i] != '\n' && t[i] != '\r' && t[i] != '\v' && t[i] != '\f') ++i;
        if (i > s) out.push_back(t.substr(s, i - s));
        while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r' || t[i] == '\v' || t[i] == '\f')) ++i;
    }
    return out;
}
}  // namespace

Result<Json> subnet(std::string_view input) {
    auto t = text::trim(input);
    auto bad_ip = [](std::string_view piece) { return fail(fmt::format("Неверный IPv4: «{}»", piece)); };
    if (auto slash = t.find('/'); slash != std::string_view::npos) {
        auto addr_text = text::trim(t.substr(0, slash));
        auto addr = parse_strict_ipv4(addr_text);
        if (!addr) return bad_ip(addr_text);
        auto prefix = parse_plain_unsigned(text::trim(t.substr(slash + 1)), 255);
        if (!prefix) return fail("Неверный префикс");
        return compute_subnet(*addr, static_cast<unsigned>(*prefix));
    }
    auto pieces = split_blanks(t);
    if (pieces.size() != 2) return fail("Ожидался CIDR (10.0.0.0/24) или «IP маска»");
    auto addr = parse_strict_ipv4(pieces[0]);
    if (!addr) return bad_ip(pieces[0]);
    auto mask = parse_strict_ipv4(pieces[1]);
    if (!mask) return bad_ip(pieces[1]);
    unsigned ones = static_cast<unsigned>(__builtin_popcount(*mask));
    std::uint32_t expect = ones == 0 ? 0 : ~std::uint32_t{0} << (32 - ones);
    if (*mask == 0 || *mask != expect) return fail("Маска должна быть непрерывной");
    return compute_subnet(*addr, ones);
}

}  // namespace vornik::tools
