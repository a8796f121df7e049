#include "policy/allow_list.hpp"

#include <fmt/format.h>

#include "policy/action_log.hpp"
#include "policy/ip_address.hpp"
#include "core/host_name.hpp"
#include "core/text.hpp"

namespace vornik::policy {

namespace {

// A subnet entry "address/prefix" as a family, an address and a prefix length.
struct Subnet {
    IpAddress address;
    unsigned prefix = 0;
};

std::optional<Subnet> parse_subnet(std::string_view entry) {
    auto slash = entry.find('/');
    auto address = parse_ip(entry.substr(0, slash));
    if (!address) return std::nullopt;
    auto prefix = parse_prefix_length(entry.substr(slash + 1));
    if (!prefix || *prefix > address->bit_count()) return std::nullopt;
    return Subnet{*address, *prefix};
}

std::string normalise_host(std::string_view host) {
    std::string_view h = vornik::text::trim(host);
    while (!h.empty() && h.front() == '[') h.remove_prefix(1);
    while (!h.empty() && h.back() == ']') h.remove_suffix(1);
    while (!h.empty() && h.back() == '.') h.remove_suffix(1);
    return vornik::text::ascii_lower(h);
}

bool entry_matches(std::string_view entry, const std::string& host) {
    std::string p = vornik::text::ascii_lower(vornik::text::trim(entry));
    if (p == "*") return true;
    if (p.starts_with("*.")) {
        // At least one character must stand before the dot, so the domain itself and
        // names that merely end in the same letters do not match.
        std::string_view suffix = std::string_view(p).substr(1);  // ".domain"
        return host.size() >= p.size() && host.ends_with(suffix);
    }
    if (p.find('/') != std::string::npos) {
        auto subnet = parse_subnet(p);
        if (!subnet) return false;
        auto h = parse_ip(host);
        if (!h || h->v6 != subnet->address.v6) return false;
        return same_prefix(*h, subnet->address, subnet->prefix);
    }
    auto pa = parse_ip(p);
    auto ha = parse_ip(host);
    if (pa && ha) return *pa == *ha;  // different families never compare equal
    return p == host;
}

}  // namespace

std::optional<std::string> validate_allowed_host_entry(std::string_view e) {
    if (auto slash = e.find('/'); slash != std::string_view::npos) {
        auto address = parse_ip(e.substr(0, slash));
        if (!address) return fmt::format("«{}»: подсеть должна начинаться с IP-адреса", e);
        auto prefix = parse_prefix_length(e.substr(slash + 1));
        if (!prefix || *prefix > address->bit_count())
            return fmt::format("«{}»: маска подсети от 0 до {}", e, address->bit_count());
        return std::nullopt;
    }
    if (e == "*") return std::nullopt;
    if (e.starts_with("*.") && e.substr(2).find('*') == std::string_view::npos) return std::nullopt;
    if (e.find('*') != std::string_view::npos)
        return fmt::format("«{}»: звёздочка допустима только как «*» или «*.домен»", e);
    return std::nullopt;
}

std::optional<std::string> match_allowed_hosts(const AdminPolicy& policy, std::string_view host) {
    // Checked whatever the policy says: the name decided on must be the name the
    // resolver sees, and a C library stops at the first NUL byte.
    if (auto bad = host_refusal(host)) return bad;
    if (policy.fail_closed)
        return fmt::format("подключение к «{}» запрещено: политика администратора не применена - {}", host,
                           policy.error.value_or(std::string(kFailClosedNote)));
    if (!policy.allowed_hosts) return std::nullopt;
    const auto& list = *policy.allowed_hosts;
    std::string h = normalise_host(host);
    for (const auto& entry : list)
        if (entry_matches(entry, h)) return std::nullopt;
    std::string allowed;
    for (const auto& entry : list) {
        if (!allowed.empty()) allowed += ", ";
        allowed += entry;
    }
    if (list.empty()) allowed = "никакие адреса";
    return fmt::format("подключение к «{}» запрещено политикой администратора: разрешены только {}", host, allowed);
}

std::optional<std::string> match_allowed_hosts(std::string_view host) {
    return match_allowed_hosts(admin_policy(), host);
}

std::optional<std::string> check_host_allowed(std::string_view host, std::string_view what) {
    if (auto bad = host_refusal(host)) return bad;  // not a policy decision: no "policy.deny"
    auto refusal = match_allowed_hosts(host);
    if (refusal && action_log_enabled()) {
        append_action_log(std::nullopt, std::nullopt, "policy.deny",
                          Json{{"host", std::string(host)}, {"what", std::string(what)}}, *refusal);
    }
    return refusal;
}

}  // namespace vornik::policy
