// The name lookup, by this machine's resolver and by a session's server.
#include <algorithm>

#include <fmt/format.h>

#include "core/text.hpp"
#include "policy/allow_list.hpp"
#include "tools/net.hpp"
#include "tools/remote.hpp"
#include "tools/target.hpp"
#include "tools/tools.hpp"

namespace vornik::tools {

namespace {
std::string clean_name(std::string_view name) {
    auto t = text::trim(name);
    while (!t.empty() && t.back() == '.') t.remove_suffix(1);
    return std::string(t);
}

std::string lookup_script(bool windows, const std::string& name) {
    if (windows)
        return powershell_line(fmt::format(
            "echo TOOL=powershell; Resolve-DnsName -Name '{}' -ErrorAction SilentlyContinue | Where-Object {{ "
            "$_.IPAddress }} | ForEach-Object {{ echo \\\"A=$($_.IPAddress)\\\" }}",
            name));
    return fmt::format(
        "if command -v getent >/dev/null 2>&1; then echo TOOL=getent; getent ahosts '{0}' 2>/dev/null | awk '{{print "
        "\"A=\"$1}}' | sort -u; elif command -v nslookup >/dev/null 2>&1; then echo TOOL=nslookup; nslookup '{0}' "
        "2>/dev/null | awk '/^Address: /{{print \"A=\"$2}}'; else echo TOOL=none; fi",
        name);
}
}  // namespace

awaitable<Result<Json>> dns_lookup(const std::string& name_ref) {
    std::string name = clean_name(name_ref);
    if (auto refused = policy::check_host_allowed(name, "запрос DNS")) co_return fail(*refused);
    if (name.empty()) co_return fail("Пустое имя");
    auto start = Clock::now();
    // A bare IPv6 address is still one address: the resolver is given it alone. So is one
    // in brackets, as a URL writes it; the resolver itself refuses the brackets.
    std::string query = name;
    if (name.size() > 2 && name.front() == '[' && name.back() == ']') {
        boost::system::error_code bad;
        auto inner = name.substr(1, name.size() - 2);
        boost::asio::ip::make_address_v6(inner, bad);
        if (!bad) query = inner;
    }
    auto resolved = co_await resolve_stream(query, 0);
    if (!resolved) co_return fail(fmt::format("DNS: {}", resolved.error().message()));
    Json addresses = Json::array();
    for (auto& ep : *resolved) addresses.push_back(address_text(ep.address()));
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    co_return Json{{"name", name}, {"addresses", addresses}, {"latencyMs", static_cast<std::uint64_t>(ms)}};
}

Json parse_lookup_output(const std::string& name, std::string_view out) {
    auto tool = find_marker_value(out, "TOOL=").value_or("");
    Json r{{"name", name}, {"from", "server"}};
    if (tool == "none") {
        r["error"] = "На сервере нечем разрешить имя: нет ни getent, ни nslookup";
        return r;
    }
    std::vector<std::string> list;
    for (auto line : trimmed_lines(out)) {
        if (!line.starts_with("A=")) continue;
        auto v = std::string(text::trim(line.substr(2)));
        if (v.empty() || std::find(list.begin(), list.end(), v) != list.end()) continue;
        list.push_back(v);
    }
    r["tool"] = tool;
    r["addresses"] = list;
    return r;
}

awaitable<Result<Json>> dns_lookup_on(app::AppState& state, const std::string& session_ref, const std::string& name_ref) {
    std::string session_id = session_ref;
    std::string name = clean_name(name_ref);
    if (auto bad = check_target_host(name)) co_return fail(*bad);
    if (auto refused = policy::check_host_allowed(name, "запрос DNS с сервера")) co_return fail(*refused);
    auto side = co_await server_side(state, session_id);
    if (!side) co_return std::unexpected(side.error());
    auto run = co_await run_tool_script(*side, lookup_script(side->windows(), name), std::chrono::seconds(60));
    if (!run) co_return std::unexpected(run.error());
    co_return parse_lookup_output(name, run->stdout_text);
}

}  // namespace vornik::tools
