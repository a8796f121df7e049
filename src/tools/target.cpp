#include "tools/target.hpp"

#include <algorithm>

#include "core/text.hpp"

namespace vornik::tools {

std::optional<std::uint64_t> parse_plain_unsigned(std::string_view t, std::uint64_t max) {
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    if (t.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : t) {
        if (c < '0' || c > '9') return std::nullopt;
        auto d = static_cast<std::uint64_t>(c - '0');
        if (v > (max - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

namespace {
Result<std::uint16_t> read_target_port(std::string_view t) {
    auto v = parse_plain_unsigned(t, 65535);
    if (!v) return fail("Неверный порт");
    return static_cast<std::uint16_t>(*v);
}
}  // namespace

Result<HostPort> split_host_port(std::string_view text, std::uint16_t default_port) {
    auto t = text::trim(text);
    if (t.empty()) return fail("Пустой хост");
    if (t.front() == '[') {
        auto close = t.find(']');
        if (close == std::string_view::npos) return fail("Неверный IPv6-адрес");
        HostPort hp{std::string(t.substr(1, close - 1)), default_port};
        auto rest = t.substr(close + 1);
        if (rest.empty()) return hp;
        if (rest.front() != ':') return fail("Ожидался «]:port» для IPv6");
        hp.port = VORNIK_TRY(read_target_port(rest.substr(1)));
        return hp;
    }
    auto colons = std::count(t.begin(), t.end(), ':');
    if (colons != 1) return HostPort{std::string(t), default_port};
    auto at = t.find(':');
    if (at == 0) return fail("Пустой хост");
    HostPort hp{std::string(t.substr(0, at)), default_port};
    hp.port = VORNIK_TRY(read_target_port(t.substr(at + 1)));
    return hp;
}

std::optional<std::string> check_target_host(std::string_view host) {
    if (host.empty() || host.size() > 253) return "Пустой или слишком длинный адрес";
    if (host.front() == '-') return "Адрес не может начинаться с дефиса";
    for (char c : host) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                  c == ':' || c == '_';
        if (!ok) return "В адресе есть символы, которых там быть не может";
    }
    return std::nullopt;
}

std::vector<std::string_view> trimmed_lines(std::string_view output) {
    std::vector<std::string_view> lines;
    std::size_t pos = 0;
    while (pos <= output.size()) {
        auto nl = output.find('\n', pos);
        auto line = output.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(text::trim(line));
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    return lines;
}

std::optional<std::string> find_marker_value(std::string_view output, std::string_view prefix) {
    for (auto line : trimmed_lines(output))
        if (line.starts_with(prefix)) return std::string(text::trim(line.substr(prefix.size())));
    return std::nullopt;
}

AsyncSemaphore& network_tool_permits() {
    // Never destroyed: a blocking fetch left running at exit may still release into it.
    static auto* permits = new AsyncSemaphore(8);
    return *permits;
}

}  // namespace vornik::tools
