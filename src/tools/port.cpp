// The port test and the port scan, from this machine and from a session's server.
#include <algorithm>
#include <set>

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/text.hpp"
#include "policy/allow_list.hpp"
#include "tools/net.hpp"
#include "tools/remote.hpp"
#include "tools/target.hpp"
#include "tools/tools.hpp"

namespace vornik::tools {

namespace {
constexpr std::chrono::seconds kRemoteLimit{60};
constexpr std::size_t kScanBatch = 128;

std::uint64_t ms_since(Clock::time_point start) {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

std::string port_test_script(bool windows, const std::string& host, std::uint16_t port) {
    if (windows)
        return powershell_line(fmt::format(
            "echo TOOL=powershell; $r = Test-NetConnection -ComputerName '{}' -Port {} -InformationLevel Quiet "
            "-WarningAction SilentlyContinue; if ($r) {{ echo R=open }} else {{ echo R=closed }}",
            host, port));
    return fmt::format(
        "if command -v nc >/dev/null 2>&1; then echo TOOL=nc; nc -z -w 3 '{0}' {1} >/dev/null 2>&1 && echo R=open || "
        "echo R=closed; elif command -v timeout >/dev/null 2>&1 && command -v bash >/dev/null 2>&1; then echo TOOL=bash; "
        "timeout 3 bash -c 'exec 3<>/dev/tcp/{0}/{1}' >/dev/null 2>&1 && echo R=open || echo R=closed; else echo "
        "TOOL=none; fi",
        host, port);
}

std::string scan_script(const std::string& host, std::uint16_t from, std::uint16_t to) {
    return fmt::format(
        "if command -v nc >/dev/null 2>&1; then echo TOOL=nc; p={1}; while [ $p -le {2} ]; do nc -z -w 1 '{0}' $p "
        ">/dev/null 2>&1 && echo P=$p; p=$((p+1)); done; elif command -v timeout >/dev/null 2>&1 && command -v bash "
        ">/dev/null 2>&1; then echo TOOL=bash; p={1}; while [ $p -le {2} ]; do timeout 1 bash -c \"exec "
        "3<>/dev/tcp/{0}/$p\" >/dev/null 2>&1 && echo P=$p; p=$((p+1)); done; else echo TOOL=none; fi",
        host, from, to);
}

// Splits and checks a target the way every server variant does.
Result<HostPort> prepare_server_target(const std::string& text, std::uint16_t default_port) {
    auto hp = VORNIK_TRY(split_host_port(text, default_port));
    if (auto bad = check_target_host(hp.host)) return fail(*bad);
    if (auto refused = policy::check_host_allowed(hp.host, "утилита с сервера")) return fail(*refused);
    return hp;
}

boost::asio::awaitable<std::optional<std::uint16_t>> probe_port(const std::string& host, std::uint16_t port,
                                                                std::chrono::milliseconds limit) {
    auto outcome = co_await connect_before(host, port, Clock::now() + limit);
    if (outcome.socket) {
        boost::system::error_code ignored;
        outcome.socket->close(ignored);
        co_return port;
    }
    co_return std::nullopt;
}

using ProbeChannel = boost::asio::experimental::channel<void(boost::system::error_code, std::uint32_t)>;

// One batch: every probe at once on this strand, each reporting through the channel.
boost::asio::awaitable<std::vector<std::uint16_t>> scan_batch(const std::string& host_ref, std::uint16_t first,
                                                              std::size_t count, std::chrono::milliseconds limit) {
    std::string host = host_ref;
    auto ex = co_await boost::asio::this_coro::executor;
    auto ch = std::make_shared<ProbeChannel>(ex, kScanBatch);
    for (std::size_t i = 0; i < count; ++i) {
        auto port = static_cast<std::uint16_t>(first + i);
        boost::asio::co_spawn(
            ex,
            [host, port, limit, ch]() -> boost::asio::awaitable<void> {
                auto probe = probe_port(host, port, limit);
                auto r = co_await std::move(probe);
                boost::system::error_code ec;
                co_await ch->async_send(boost::system::error_code{}, r ? *r : 0u,
                                        boost::asio::redirect_error(boost::asio::use_awaitable, ec));
            },
            boost::asio::detached);
    }
    std::vector<std::uint16_t> open;
    for (std::size_t i = 0; i < count; ++i) {
        auto got = co_await ch->async_receive(boost::asio::use_awaitable);
        if (got != 0) open.push_back(static_cast<std::uint16_t>(got));
    }
    std::sort(open.begin(), open.end());
    co_return open;
}
}  // namespace

Result<Unit> check_port_range(std::uint16_t from, std::uint16_t to) {
    if (from == 0 || to == 0) return fail("Порт 0 не существует");
    if (to < from) return fail("Начало диапазона больше конца");
    std::size_t n = static_cast<std::size_t>(to) - from + 1;
    if (n > kMaxScanPorts) return fail(fmt::format("За раз можно просмотреть не больше {} портов, а тут {}", kMaxScanPorts, n));
    return Unit{};
}

awaitable<Result<Json>> port_test(const std::string& host_ref, std::uint16_t port, std::optional<std::uint64_t> timeout_ms) {
    std::string host_text = host_ref;
    // The host actually contacted is what the allow-list judges: "srv1:8080" is srv1.
    auto split = split_host_port(host_text, port);
    if (!split) co_return std::unexpected(split.error());
    auto hp = *split;
    if (auto refused = policy::check_host_allowed(hp.host, "проверка порта")) co_return fail(*refused);
    std::uint64_t limit = timeout_ms ? std::clamp<std::uint64_t>(*timeout_ms, 200, 60000) : 3000;
    auto start = Clock::now();
    auto outcome = co_await connect_before(hp.host, hp.port, start + std::chrono::milliseconds(limit));
    Json out{{"host", hp.host}, {"port", hp.port}};
    if (outcome.socket) {
        boost::system::error_code ignored;
        outcome.socket->close(ignored);
        out["ok"] = true;
        out["latencyMs"] = ms_since(start);
    } else {
        out["ok"] = false;
        out["error"] = outcome.timed_out ? fmt::format("Таймаут {} мс", limit) : outcome.error;
    }
    co_return out;
}

Json parse_port_test_output(const std::string& host, std::uint16_t port, std::string_view out) {
    auto tool = find_marker_value(out, "TOOL=").value_or("");
    Json r{{"ok", false}, {"host", host}, {"port", port}, {"from", "server"}};
    if (tool == "none") {
        r["error"] = "На сервере нечем проверить порт: нет ни nc, ни bash";
        return r;
    }
    auto verdict = find_marker_value(out, "R=");
    if (verdict == "open") {
        r["ok"] = true;
        r["tool"] = tool;
    } else if (verdict == "closed") {
        r["tool"] = tool;
        r["error"] = "Порт закрыт или недоступен с сервера";
    } else {
        r["error"] = "Сервер не ответил на проверку";
    }
    return r;
}

awaitable<Result<Json>> port_test_on(app::AppState& state, const std::string& session_ref, const std::string& host_ref,
                                     std::uint16_t port) {
    std::string session_id = session_ref, host_text = host_ref;
    auto prepared = prepare_server_target(host_text, port);
    if (!prepared) co_return std::unexpected(prepared.error());
    auto hp = *prepared;
    auto side = co_await server_side(state, session_id);
    if (!side) co_return std::unexpected(side.error());
    auto command = port_test_script(side->windows(), hp.host, hp.port);
    auto run = co_await run_tool_script(*side, command, kRemoteLimit);
    if (!run) co_return std::unexpected(run.error());
    co_return parse_port_test_output(hp.host, hp.port, run->stdout_text);
}

awaitable<Result<Json>> port_scan(const std::string& host_ref, std::uint16_t from, std::uint16_t to,
                                  std::optional<std::uint64_t> timeout_ms) {
    std::string host_text = host_ref;
    auto split = split_host_port(host_text, from);
    if (!split) co_return std::unexpected(split.error());
    std::string host = split->host;
    if (auto refused = policy::check_host_allowed(host, "просмотр диапазона портов")) co_return fail(*refused);
    if (auto r = check_port_range(from, to); !r) co_return std::unexpected(r.error());
    auto limit = std::chrono::milliseconds(timeout_ms ? std::clamp<std::uint64_t>(*timeout_ms, 100, 10000) : 1000);
    auto start = Clock::now();
    // The probes of a batch share one strand, so the channel needs no lock.
    auto strand = boost::asio::make_strand(co_await boost::asio::this_coro::executor);
    std::vector<std::uint16_t> open;
    std::size_t total = static_cast<std::size_t>(to) - from + 1;
    for (std::size_t done = 0; done < total; done += kScanBatch) {
        auto count = std::min(kScanBatch, total - done);
        auto first = static_cast<std::uint16_t>(from + done);
        auto found = co_await boost::asio::co_spawn(strand, scan_batch(host, first, count, limit), boost::asio::use_awaitable);
        open.insert(open.end(), found.begin(), found.end());
    }
    std::sort(open.begin(), open.end());
    open.erase(std::unique(open.begin(), open.end()), open.end());
    co_return Json{{"host", host}, {"from", from}, {"to", to}, {"open", open}, {"scanned", total}, {"ms", ms_since(start)}};
}

Json parse_scan_output(const std::string& host, std::uint16_t from, std::uint16_t to, std::string_view out) {
    auto tool = find_marker_value(out, "TOOL=").value_or("");
    Json r{{"host", host}, {"from", from}, {"to", to}, {"from_server", true}};
    if (tool == "none") {
        r["error"] = "На сервере нечем проверить порты: нет ни nc, ни bash";
        return r;
    }
    std::set<std::uint16_t> open;
    for (auto line : trimmed_lines(out)) {
        if (!line.starts_with("P=")) continue;
        auto v = parse_plain_unsigned(text::trim(line.substr(2)), 65535);
        if (!v || *v < from || *v > to) continue;
        open.insert(static_cast<std::uint16_t>(*v));
    }
    r["tool"] = tool;
    r["open"] = std::vector<std::uint16_t>(open.begin(), open.end());
    r["scanned"] = static_cast<std::size_t>(to) - from + 1;
    return r;
}

awaitable<Result<Json>> port_scan_on(app::AppState& state, const std::string& session_ref, const std::string& host_ref,
                                     std::uint16_t from, std::uint16_t to) {
    std::string session_id = session_ref, host_text = host_ref;
    auto prepared = prepare_server_target(host_text, from);
    if (!prepared) co_return std::unexpected(prepared.error());
    if (auto r = check_port_range(from, to); !r) co_return std::unexpected(r.error());
    std::string host = prepared->host;
    auto side = co_await server_side(state, session_id);
    if (!side) co_return std::unexpected(side.error());
    if (side->windows()) co_return fail("Просмотр диапазона портов с Windows-сервера пока не поддержан");
    // Each silent port costs the server its one-second wait (and a little more).
    auto limit = std::chrono::seconds(2 * (static_cast<long>(to) - from + 1) + 30);
    auto run = co_await run_tool_script(*side, scan_script(host, from, to), limit);
    if (!run) co_return std::unexpected(run.error());
    co_return parse_scan_output(host, from, to, run->stdout_text);
}

}  // namespace vornik::tools
