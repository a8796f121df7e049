// The route trace: tracepath or traceroute on this machine (as a child without a
// shell) or on a session's server, both read by one parser.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "core/process.hpp"
#include "core/runtime.hpp"
#include "core/sys_error.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "policy/allow_list.hpp"
#include "tools/ip_text.hpp"
#include "tools/remote.hpp"
#include "tools/target.hpp"
#include "tools/tools.hpp"

namespace vornik::tools {

namespace {
unsigned hop_limit(std::optional<std::uint8_t> hops) {
    if (!hops) return 15;
    return std::clamp<unsigned>(*hops, 1, 30);
}

std::vector<std::string_view> tokens_of(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        std::size_t s = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
        if (i > s) out.push_back(line.substr(s, i - s));
    }
    return out;
}

std::optional<Json> hop_of(std::string_view line) {
    auto toks = tokens_of(line);
    if (toks.empty()) return std::nullopt;
    auto first = toks[0];
    while (!first.empty() && (first.back() == ':' || first.back() == '?')) first.remove_suffix(1);
    auto n = parse_plain_unsigned(first, 0xFFFFFFFFull);
    if (!n) return std::nullopt;
    Json hop{{"n", *n}, {"addr", nullptr}, {"ms", nullptr}};
    for (auto tok : toks) {
        auto strip = [](char c) { return c == '(' || c == ')' || c == '[' || c == ']' || c == ','; };
        while (!tok.empty() && strip(tok.front())) tok.remove_prefix(1);
        while (!tok.empty() && strip(tok.back())) tok.remove_suffix(1);
        if (auto a = canonical_ip(tok)) {
            hop["addr"] = *a;
            break;
        }
    }
    for (std::size_t i = 0; i < toks.size(); ++i) {
        auto tok = toks[i];
        if (tok.size() < 2) continue;
        std::optional<double> v;
        if (tok.ends_with("ms")) v = parse_rtt_number(tok.substr(0, tok.size() - 2));
        if (!v && tok == "ms" && i > 0) v = parse_rtt_number(toks[i - 1]);
        if (v) {
            if (std::isfinite(*v)) hop["ms"] = *v;
            break;
        }
    }
    return hop;
}

std::string trace_script(bool windows, const std::string& host, unsigned hops) {
    if (windows) return powershell_line(fmt::format("echo TOOL=tracert; tracert -d -h {} -w 1000 '{}'", hops, host));
    return fmt::format(
        "if command -v tracepath >/dev/null 2>&1; then echo TOOL=tracepath; tracepath -n -m {0} '{1}' 2>&1; elif command "
        "-v traceroute >/dev/null 2>&1; then echo TOOL=traceroute; traceroute -n -m {0} -w 1 -q 1 '{1}' 2>&1; else echo "
        "TOOL=none; fi",
        hops, host);
}

bool on_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    if (!path) return false;
    std::string_view rest(path);
    while (true) {
        auto colon = rest.find(':');
        auto dir = rest.substr(0, colon);
        std::error_code ec;
        auto p = std::filesystem::path(dir.empty() ? "." : std::string(dir)) / program;
        if (std::filesystem::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0) return true;
        if (colon == std::string_view::npos) return false;
        rest.remove_prefix(colon + 1);
    }
}
}  // namespace

std::optional<double> parse_rtt_number(std::string_view text) {
    auto t = text::trim(text);
    while (!t.empty() && t.front() == '<') t.remove_prefix(1);
    std::string s(t);
    for (auto& c : s)
        if (c == ',') c = '.';
    if (s.empty()) return std::nullopt;
    // strtod reads the usual notation and the words for infinity and not-a-number;
    // hexadecimal floats are not decimal numbers.
    if (s.find_first_of("xX") != std::string::npos) return std::nullopt;
    char* end = nullptr;
    double v = std::strtod(s.c_str(), &end);
    if (end == s.c_str() || *end != '\0') return std::nullopt;
    return v;
}

Json parse_trace_output(const std::string& host, std::string_view out) {
    auto tool = find_marker_value(out, "TOOL=").value_or("");
    if (tool == "none")
        return Json{{"host", host}, {"from_server", true},
                    {"error", "На сервере нечем построить маршрут: нет ни traceroute, ни tracepath"}};
    Json hops = Json::array();
    auto lines = trimmed_lines(out);
    for (auto line : lines)
        if (auto hop = hop_of(line)) hops.push_back(std::move(*hop));
    if (!hops.empty()) return Json{{"host", host}, {"from_server", true}, {"tool", tool}, {"hops", hops}};
    std::string reason = "программа ничего не ответила";
    for (auto line : lines)
        if (!line.empty() && !line.starts_with("TOOL=")) {
            reason = std::string(line);
            break;
        }
    auto lower = text::to_lower(reason);
    std::string hint = lower.find("not permitted") != std::string::npos || lower.find("permission denied") != std::string::npos
                           ? " - нужны права root либо установленный tracepath, он умеет без них"
                           : "";
    return Json{{"host", host}, {"from_server", true}, {"tool", tool},
                {"error", fmt::format("Маршрут построить не удалось: {}{}", reason, hint)}};
}

awaitable<Result<Json>> trace(const std::string& host_ref, std::optional<std::uint8_t> hops) {
    std::string host_text = host_ref;
    auto split = split_host_port(host_text, 0);
    if (!split) co_return std::unexpected(split.error());
    std::string host = split->host;
    if (auto refused = policy::check_host_allowed(host, "трассировка")) co_return fail(*refused);
    if (auto bad = check_target_host(host)) co_return fail(*bad);
    unsigned limit = hop_limit(hops);
    // tracepath needs no rights; traceroute is the fallback with one probe per hop.
    std::string tool = on_path("tracepath") ? "tracepath" : on_path("traceroute") ? "traceroute" : "";
    if (tool.empty()) co_return fail(fmt::format("Не удалось запустить tracepath: {}", os_error_text(ENOENT)));
    std::vector<std::string> argv = tool == "tracepath"
                                        ? std::vector<std::string>{"tracepath", "-n", "-m", std::to_string(limit), host}
                                        : std::vector<std::string>{"traceroute", "-n", "-m", std::to_string(limit), "-w", "1",
                                                                   "-q", "1", host};
    auto wall = std::chrono::seconds(4 * limit + 30);
    auto op = run_blocking([argv, wall] { return run_capture(argv, {}, std::chrono::milliseconds(wall)); });
    auto ran = co_await std::move(op);
    if (!ran) co_return fail(fmt::format("Не удалось запустить {}: {}", tool, ran.error().message()));
    auto text = utf8_lossy(ran->out);
    if (text::trim(text).empty()) text = utf8_lossy(ran->err);
    auto result = parse_trace_output(host, fmt::format("TOOL={}\n{}", tool, text));
    result["from_server"] = false;
    co_return result;
}

awaitable<Result<Json>> trace_on(app::AppState& state, const std::string& session_ref, const std::string& host_ref,
                                 std::optional<std::uint8_t> hops) {
    std::string session_id = session_ref, host_text = host_ref;
    auto split = split_host_port(host_text, 0);
    if (!split) co_return std::unexpected(split.error());
    std::string host = split->host;
    if (auto bad = check_target_host(host)) co_return fail(*bad);
    if (auto refused = policy::check_host_allowed(host, "утилита с сервера")) co_return fail(*refused);
    unsigned limit = hop_limit(hops);
    auto side = co_await server_side(state, session_id);
    if (!side) co_return std::unexpected(side.error());
    auto run = co_await run_tool_script(*side, trace_script(side->windows(), host, limit), std::chrono::seconds(4 * limit + 30));
    if (!run) co_return std::unexpected(run.error());
    co_return parse_trace_output(host, run->stdout_text);
}

}  // namespace vornik::tools
