#include "host/https_fetch.hpp"

#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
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
constexpr std::size_t kBodyBlock = 1024 * 1024;  // handed to the sink at once
constexpr std::size_t kReadBatch = 256 * 1024;   // decrypted records gathered before parsing
constexpr std::size_t kTlsRecord = 16 * 1024 + 256;  // the largest plaintext one read can give, with slack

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

// The request itself, on an executor that runs one handler at a time.
asio::awaitable<Result<Unit>> https_get_serial(const std::string& url, const HttpsTrust& trust, const HttpsLimits& limits,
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
    // The parser already refuses a declared length over the limit with the header.
    if (hdr_ec == http::error::body_limit) co_return fail(fmt::format("ответ больше {} байт", limits.max_bytes));
    if (hdr_ec) co_return fail(fmt::format("ответ {} не прочитан: {}", host, net_error(hdr_ec)));
    if (parser.get().result() != http::status::ok)
        co_return fail(fmt::format("сервер обновлений ответил {}", parser.get().result_int()));
    if (auto len = parser.content_length(); len && *len > limits.max_bytes)
        co_return fail(fmt::format("ответ больше {} байт", limits.max_bytes));

    // The body is read without Beast's read loop: that costs a timer, a handful of
    // posted completions and an epoll round per TLS record (16 KiB), which held a large
    // download to a fraction of the link. Here the records already on the socket are
    // decrypted by plain non-blocking reads, many to one batch, and only an empty socket
    // waits in the event loop, under the same stall limit. The parser still does all of
    // the framing (length, chunks, end of stream) and the size limit.
    auto& socket = beast::get_lowest_layer(stream).socket();
    socket.non_blocking(true, ec);
    if (ec) co_return fail(fmt::format("ответ {} не прочитан: {}", host, ec.message()));
    parser.eager(true);
    std::vector<char> block(kBodyBlock);
    auto give_block = [&parser, &block] {
        parser.get().body().data = block.data();
        parser.get().body().size = block.size();
    };
    auto flush_block = [&]() -> Result<Unit> {
        const std::size_t got = block.size() - parser.get().body().size;
        give_block();
        if (got == 0) return Unit{};
        return sink(std::string_view(block.data(), got));
    };
    give_block();
    beast::error_code read_ec;  // how the last read ended, taken up once its bytes are parsed
    for (;;) {
        while (buffer.size() > 0 && !parser.is_done()) {
            beast::error_code pec;
            const std::size_t used = parser.put(buffer.data(), pec);
            buffer.consume(used);
            if (pec == http::error::need_buffer) {
                auto r = flush_block();
                if (!r) co_return std::unexpected(r.error());
                continue;
            }
            if (pec == http::error::need_more) break;
            if (pec == http::error::body_limit) co_return fail(fmt::format("ответ больше {} байт", limits.max_bytes));
            if (pec) co_return fail(fmt::format("ответ {} оборвался: {}", host, net_error(pec)));
        }
        if (parser.is_done()) break;
        if (read_ec == asio::error::eof) {
            // A body that runs to the end of the stream ends here; any other one is cut
            // short. The TLS layer reports a close without close_notify as a truncation,
            // never as this end.
            beast::error_code eec = http::error::end_of_stream;
            if (parser.got_some()) {
                eec = {};
                parser.put_eof(eec);
            }
            if (eec == http::error::body_limit) co_return fail(fmt::format("ответ больше {} байт", limits.max_bytes));
            if (eec) co_return fail(fmt::format("ответ {} оборвался: {}", host, net_error(eec)));
            break;
        }
        if (read_ec && read_ec != asio::error::would_block && read_ec != asio::error::try_again)
            co_return fail(fmt::format("ответ {} оборвался: {}", host, net_error(read_ec)));
        if (deadline && Clock::now() >= *deadline) co_return fail("сервер обновлений не ответил вовремя");

        auto space = buffer.prepare(kReadBatch);
        auto* at = static_cast<char*>(space.data());
        std::size_t filled = 0;
        read_ec = {};
        while (filled + kTlsRecord <= space.size()) {
            filled += stream.read_some(asio::buffer(at + filled, space.size() - filled), read_ec);
            if (read_ec) break;
        }
        if (filled == 0 && (read_ec == asio::error::would_block || read_ec == asio::error::try_again)) {
            // Nothing has arrived yet: wait in the event loop for the next record.
            beast::get_lowest_layer(stream).expires_after(next_wait());
            auto [aec, an] = co_await stream.async_read_some(asio::buffer(at, space.size()), use_tuple);
            filled = an;
            read_ec = aec;
        }
        buffer.commit(filled);
    }
    {
        auto r = flush_block();
        if (!r) co_return std::unexpected(r.error());
    }
    if (deadline && Clock::now() >= *deadline) co_return fail("сервер обновлений не ответил вовремя");
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(2));
    co_await stream.async_shutdown(use_tuple);  // a peer that just closes is fine
    co_return Unit{};
}

}  // namespace

// Beast's stream runs its timeout handler and the read it ends as two handlers; on the
// runtime's pool of threads they could run at once, racing on the socket (a stall then
// came back as "Operation canceled" or worse). A strand keeps the whole request on one
// thread at a time, wherever the caller runs.
asio::awaitable<Result<Unit>> https_get(const std::string& url, const HttpsTrust& trust, const HttpsLimits& limits,
                                        const HttpsSink& sink) {
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    auto serial = https_get_serial(url, trust, limits, sink);
    auto request = asio::co_spawn(strand, std::move(serial), asio::use_awaitable);
    co_return co_await std::move(request);
}

}  // namespace vornik::host
