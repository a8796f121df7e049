// The HTTP request from this machine (redirects as visible steps), from a session's
// server with curl or wget, and the certificate tool beside it.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include "core/runtime.hpp"
#include "core/sys_error.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "policy/allow_list.hpp"
#include "tools/http_parts.hpp"
#include "tools/net.hpp"
#include "tools/remote.hpp"
#include "tools/target.hpp"
#include "tools/tls.hpp"
#include "tools/tools.hpp"

namespace vornik::tools {

using namespace boost::asio::experimental::awaitable_operators;

namespace {
constexpr std::chrono::seconds kExchangeLimit{10};

std::string sys_text(const boost::system::error_code& ec) { return error_code_text(std::error_code(ec.value(), std::system_category())); }

boost::asio::awaitable<Result<std::string>> plain_exchange(const HttpTarget& t_ref, const std::string& request_ref,
                                                           Clock::time_point deadline) {
    HttpTarget t = t_ref;
    std::string request = request_ref;
    auto c = co_await connect_before(t.host, t.port, deadline);
    if (c.timed_out) co_return fail("Истекло время ожидания");
    if (!c.socket) co_return fail(fmt::format("Не удалось соединиться: {}", c.error));
    auto& sock = *c.socket;
    boost::system::error_code ec;
    co_await boost::asio::async_write(sock, boost::asio::buffer(request), boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec) co_return fail(fmt::format("Не удалось отправить запрос: {}", sys_text(ec)));
    std::string out;
    char buf[kHttpReadPiece];
    while (out.size() < kHttpResponseCap) {
        auto n = co_await sock.async_read_some(boost::asio::buffer(buf), boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        out.append(buf, n);
        if (ec == boost::asio::error::eof) break;
        if (ec) {
            if (out.empty()) co_return fail(fmt::format("Ответ оборвался: {}", sys_text(ec)));
            break;
        }
    }
    if (out.size() > kHttpResponseCap) out.resize(kHttpResponseCap);
    co_return out;
}

boost::asio::awaitable<void> sleep_until(Clock::time_point when) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, when);
    boost::system::error_code ec;
    co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
}

struct Exchange {
    Json step;
    std::optional<std::string> redirect;
};

boost::asio::awaitable<Result<Exchange>> one_exchange(const HttpTarget& t_ref, const std::string& method_ref) {
    HttpTarget t = t_ref;
    std::string method = method_ref;
    auto permit = co_await network_tool_permits().acquire();
    auto start = Clock::now();
    auto deadline = start + kExchangeLimit;
    auto request = build_http_request(method, t);
    Result<std::string> bytes = fail("");
    if (t.tls) {
        // The blocking fetch owns copies: after a deadline it ends on its own socket
        // limits and its answer is dropped.
        auto host = t.host;
        auto port = t.port;
        auto blocking = run_blocking([host, port, request] { return fetch_over_tls(host, port, request); });
        auto raced = co_await (std::move(blocking) || sleep_until(deadline));
        if (raced.index() == 1) co_return fail("Истекло время ожидания");
        bytes = std::move(std::get<0>(raced));
    } else {
        auto plain = plain_exchange(t, request, deadline);
        auto raced = co_await (std::move(plain) || sleep_until(deadline));
        if (raced.index() == 1) co_return fail("Истекло время ожидания");
        bytes = std::move(std::get<0>(raced));
    }
    if (!bytes) co_return std::unexpected(bytes.error());
    auto parsed = parse_http_response(*bytes);
    if (!parsed) co_return std::unexpected(parsed.error());
    Json headers = Json::array();
    for (auto& [n, v] : parsed->headers) headers.push_back(Json{{"name", n}, {"value", v}});
    auto preview = std::string_view(parsed->body).substr(0, kHttpPreview);
    Exchange ex;
    ex.step = Json{{"url", step_url(t)},
                   {"status", parsed->status},
                   {"reason", parsed->reason},
                   {"headers", headers},
                   {"bodyBytes", parsed->body.size()},
                   {"bodyPreview", utf8_lossy(preview)},
                   {"truncated", parsed->body.size() > kHttpPreview},
                   {"ms", static_cast<std::uint64_t>(
                              std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count())}};
    ex.redirect = parsed->redirect;
    co_return ex;
}

std::string curl_wget_script(const std::string& method, const std::string& address) {
    std::string quoted = "'";
    for (char c : address) {
        if (c == '\'') quoted += "'\\''";
        else quoted += c;
    }
    quoted += "'";
    bool head = method == "HEAD";
    return fmt::format(
        "if command -v curl >/dev/null 2>&1; then echo TOOL=curl; curl -sS -i {0}--max-time 10 {2} 2>&1; elif command -v "
        "wget >/dev/null 2>&1; then echo TOOL=wget; wget -S {1}-T 10 -O - {2} 2>&1; else echo TOOL=none; fi",
        head ? "--head " : "", head ? "--spider " : "", quoted);
}
}  // namespace

awaitable<Result<Json>> http(const std::string& url_ref, const std::optional<std::string>& method_ref,
                             std::optional<std::uint8_t> max_redirects) {
    std::string url = url_ref;
    auto method_arg = method_ref;
    auto target = parse_http_url(url);
    if (!target) co_return std::unexpected(target.error());
    if (auto refused = policy::check_host_allowed(target->host, "запрос HTTP")) co_return fail(*refused);
    auto method = check_http_method(method_arg);
    if (!method) co_return std::unexpected(method.error());
    unsigned limit = max_redirects ? std::min<unsigned>(*max_redirects, 10) : 5;
    HttpTarget current = *target;
    Json steps = Json::array();
    for (unsigned n = 0; n <= limit; ++n) {
        auto ex = co_await one_exchange(current, *method);
        if (!ex) co_return std::unexpected(ex.error());
        steps.push_back(std::move(ex->step));
        if (!ex->redirect) co_return Json{{"from_server", false}, {"steps", steps}};
        auto next = resolve_redirect(current, *ex->redirect);
        if (!next) co_return std::unexpected(next.error());
        if (n == limit) break;
        if (auto refused = policy::check_host_allowed(next->host, "запрос HTTP")) co_return fail(*refused);
        current = *next;
    }
    co_return Json{{"from_server", false}, {"steps", steps}, {"error", fmt::format("Переходов больше {} - дальше не пошли", limit)}};
}

awaitable<Result<Json>> http_on(app::AppState& state, const std::string& session_ref, const std::string& url_ref,
                                const std::optional<std::string>& method_ref) {
    std::string session_id = session_ref, url = url_ref;
    auto method_arg = method_ref;
    auto target = parse_http_url(url);
    if (!target) co_return std::unexpected(target.error());
    if (auto refused = policy::check_host_allowed(target->host, "запрос HTTP с сервера")) co_return fail(*refused);
    auto method = check_http_method(method_arg);
    if (!method) co_return std::unexpected(method.error());
    auto host = target->host.find(':') != std::string::npos ? "[" + target->host + "]" : target->host;
    auto address = fmt::format("{}://{}:{}{}", target->tls ? "https" : "http", host, target->port, target->path);
    auto side = co_await server_side(state, session_id);
    if (!side) co_return std::unexpected(side.error());
    if (side->windows()) co_return fail("HTTP-запрос с Windows-сервера пока не поддержан");
    // wget retries up to 20 times on its own; the run's limit bounds that.
    auto run = co_await run_tool_script(*side, curl_wget_script(*method, address), std::chrono::seconds(60));
    if (!run) co_return std::unexpected(run.error());
    const auto& out = run->stdout_text;
    auto tool = find_marker_value(out, "TOOL=").value_or("");
    if (tool == "none")
        co_return Json{{"url", address}, {"from_server", true}, {"error", "На сервере нечем сделать запрос: нет ни curl, ни wget"}};
    std::optional<std::uint16_t> status;
    std::string reason;
    Json headers = Json::array();
    std::optional<std::string> first_line;
    for (auto line : trimmed_lines(out)) {
        if (!line.empty() && !line.starts_with("TOOL=") && !first_line) first_line = std::string(line);
        if (line.size() > 4 && line.starts_with("HTTP/")) {
            std::vector<std::string_view> words;
            auto rest = line.substr(5);
            std::size_t i = 0;
            while (i < rest.size()) {
                while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t')) ++i;
                std::size_t s = i;
                while (i < rest.size() && rest[i] != ' ' && rest[i] != '\t') ++i;
                if (i > s) words.push_back(rest.substr(s, i - s));
            }
            if (words.size() >= 2)
                if (auto code = parse_plain_unsigned(words[1], 65535)) {
                    status = static_cast<std::uint16_t>(*code);
                    reason.clear();
                    for (std::size_t k = 2; k < words.size(); ++k) reason += (k > 2 ? " " : "") + std::string(words[k]);
                    headers = Json::array();
                }
            continue;
        }
        if (!status) continue;
        auto colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) continue;
        auto name = line.substr(0, colon);
        if (name.find(' ') != std::string_view::npos) continue;
        headers.push_back(Json{{"name", std::string(text::trim(name))}, {"value", std::string(text::trim(line.substr(colon + 1)))}});
    }
    if (status)
        co_return Json{{"url", address}, {"from_server", true}, {"tool", tool}, {"status", *status}, {"reason", reason}, {"headers", headers}};
    co_return Json{{"url", address}, {"from_server", true}, {"tool", tool},
                   {"error", fmt::format("Запрос не состоялся: {}", first_line.value_or("программа ничего не ответила"))}};
}

awaitable<Result<Json>> tls_cert(const std::string& host_ref, std::optional<std::uint16_t> port) {
    std::string host_text = host_ref;
    // The host contacted, without the port typed with it, is what the allow-list judges.
    auto split = split_host_port(host_text, port.value_or(443));
    if (!split) co_return std::unexpected(split.error());
    auto hp = *split;
    if (auto refused = policy::check_host_allowed(hp.host, "сертификат TLS")) co_return fail(*refused);
    auto permit = co_await network_tool_permits().acquire();
    auto op = run_blocking([hp] { return fetch_server_certificate(hp.host, hp.port); });
    co_return co_await std::move(op);
}

}  // namespace vornik::tools
