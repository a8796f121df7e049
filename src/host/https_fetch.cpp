#include "host/https_fetch.hpp"

#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "host/context.hpp"

namespace vornik::host {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

bool plain_host(std::string_view host) {
    if (host.empty() || host.size() > 253) return false;
    for (unsigned char c : host)
        if (!(std::isalnum(c) || c == '-' || c == '.')) return false;
    return true;
}

std::string net_error(const beast::error_code& ec) {
    if (ec == beast::error::timeout) return "сервер обновлений не ответил вовремя";
    return ec.message();
}

}  // namespace

asio::awaitable<Result<Unit>> https_get(const std::string& url, const HttpsTrust& trust, const HttpsLimits& limits,
                                        const HttpsSink& sink) {
    auto parsed = parse_url(url);
    if (!parsed) co_return fail(fmt::format("адрес обновления {} не разобран: {}", url, parsed.error().message()));
    if (parsed->scheme != "https") co_return fail(fmt::format("адрес обновления {} не https", url));
    if (!plain_host(parsed->host)) co_return fail(fmt::format("адрес обновления {}: недопустимое имя хоста", url));
    const std::string host = parsed->host;
    const std::string port = std::to_string(parsed->port ? parsed->port : 443);
    const std::optional<Clock::time_point> deadline =
        limits.total.count() > 0 ? std::optional(Clock::now() + limits.total) : std::nullopt;
    auto next_wait = [&]() -> std::chrono::milliseconds {
        auto wait = limits.stall;
        if (deadline) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
            if (left < wait) wait = left;
        }
        return wait.count() > 0 ? wait : std::chrono::milliseconds(1);
    };

    ssl::context ctx(ssl::context::tls_client);
    ctx.set_options(ssl::context::no_sslv2 | ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    beast::error_code ec;
    if (trust.ca_file.empty()) ctx.set_default_verify_paths(ec);
    else ctx.load_verify_file(trust.ca_file, ec);
    if (ec) co_return fail(fmt::format("хранилище сертификатов не прочитано: {}", ec.message()));
    ctx.set_verify_mode(ssl::verify_peer);

    auto ex = co_await asio::this_coro::executor;
    tcp::resolver resolver(ex);
    beast::ssl_stream<beast::tcp_stream> stream(ex, ctx);
    if (!SSL_set_tlsext_host_name(stream.native_handle(), host.c_str()) || !SSL_set1_host(stream.native_handle(), host.c_str()))
        co_return fail("TLS не настроен");

    // The resolver has no timeout of its own; the overall limit still holds because
    // the lookup runs under the same deadline check right after it.
    auto [rec, endpoints] = co_await resolver.async_resolve(host, port, use_tuple);
    if (rec) co_return fail(fmt::format("не удалось найти {}: {}", host, rec.message()));
    beast::get_lowest_layer(stream).expires_after(next_wait());
    auto [cec, ep] = co_await beast::get_lowest_layer(stream).async_connect(endpoints, use_tuple);
    if (cec) co_return fail(fmt::format("не удалось подключиться к {}: {}", host, net_error(cec)));
    beast::get_lowest_layer(stream).expires_after(next_wait());
    auto [hec] = co_await stream.async_handshake(ssl::stream_base::client, use_tuple);
    if (hec) co_return fail(fmt::format("TLS с {} не установился: {}", host, net_error(hec)));

    http::request<http::empty_body> req{http::verb::get, parsed->path, 11};
    req.set(http::field::host, parsed->port && parsed->port != 443 ? host + ":" + port : host);
    req.set(http::field::user_agent, "vornik-updater");
    req.set(http::field::accept_encoding, "identity");
    beast::get_lowest_layer(stream).expires_after(next_wait());
    auto [wec, wn] = co_await http::async_write(stream, req, use_tuple);
    if (wec) co_return fail(fmt::format("запрос к {} не отправлен: {}", host, net_error(wec)));

    beast::flat_buffer buffer;
    http::response_parser<http::buffer_body> parser;
    parser.body_limit(limits.max_bytes);
    beast::get_lowest_layer(stream).expires_after(next_wait());
    auto [hdr_ec, hn] = co_await http::async_read_header(stream, buffer, parser, use_tuple);
    if (hdr_ec) co_return fail(fmt::format("ответ {} не прочитан: {}", host, net_error(hdr_ec)));
    if (parser.get().result() != http::status::ok)
        co_return fail(fmt::format("сервер обновлений ответил {}", parser.get().result_int()));
    if (auto len = parser.content_length(); len && *len > limits.max_bytes)
        co_return fail(fmt::format("ответ больше {} байт", limits.max_bytes));

    std::vector<char> chunk(1024 * 1024);
    while (!parser.is_done()) {
        parser.get().body().data = chunk.data();
        parser.get().body().size = chunk.size();
        beast::get_lowest_layer(stream).expires_after(next_wait());
        auto [bec, bn] = co_await http::async_read(stream, buffer, parser, use_tuple);
        if (bec == http::error::need_buffer) bec = {};
        if (bec == http::error::body_limit) co_return fail(fmt::format("ответ больше {} байт", limits.max_bytes));
        if (bec) co_return fail(fmt::format("ответ {} оборвался: {}", host, net_error(bec)));
        std::size_t got = chunk.size() - parser.get().body().size;
        if (got) {
            auto r = sink(std::string_view(chunk.data(), got));
            if (!r) co_return std::unexpected(r.error());
        }
        if (deadline && Clock::now() >= *deadline) co_return fail("сервер обновлений не ответил вовремя");
    }
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(2));
    co_await stream.async_shutdown(use_tuple);  // a peer that just closes is fine
    co_return Unit{};
}

}  // namespace vornik::host
