#include "tunnel/socks5.hpp"

#include <fmt/format.h>

#include "core/host_name.hpp"
#include "core/runtime.hpp"
#include "core/utf8.hpp"
#include "policy/allow_list.hpp"
#include "ssh/relay.hpp"
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace vornik::tunnel {

namespace asio = boost::asio;
using ssh::until_done;
using namespace boost::asio::experimental::awaitable_operators;

std::string socks5_reply(Socks5Code code) {
    std::string r("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10);
    r[1] = static_cast<char>(code);
    return r;
}

std::string socks5_target_text(std::uint8_t address_type, std::string_view f) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(f[i])); };
    switch (address_type) {
    case 1:
        if (f.size() != 4) return {};
        return fmt::format("{}.{}.{}.{}", byte(0), byte(1), byte(2), byte(3));
    case 3:
        return utf8_lossy(f);
    case 4: {
        if (f.size() != 16) return {};
        std::string out;
        for (std::size_t i = 0; i < 16; i += 2) {
            if (i) out += ':';
            out += fmt::format("{:x}", (byte(i) << 8) | byte(i + 1));
        }
        return out;
    }
    default:
        return {};
    }
}

Socks5Handshake::Outcome Socks5Handshake::feed(std::string_view bytes) {
    m_buf.append(bytes);
    auto at = [&](std::size_t i) { return static_cast<std::uint8_t>(m_buf[i]); };
    if (m_phase == Phase::Greeting) {
        if (m_buf.size() < 2) return {};
        if (at(0) != 5) {
            m_phase = Phase::Done;
            return {Step::Close};
        }
        std::size_t need = 2 + at(1);
        if (m_buf.size() < need) return {};
        // The methods offered are not examined: "no authentication" is the only one served.
        m_buf.erase(0, need);
        m_phase = Phase::Request;
        return {Step::SendMethod, std::string(kSocks5MethodChoice)};
    }
    if (m_phase != Phase::Request) return {Step::Close};
    if (m_buf.size() < 4) return {};
    // Only CONNECT is served; BIND and UDP ASSOCIATE would need more than a channel.
    if (at(1) != 1) {
        m_phase = Phase::Done;
        return {Step::Refuse, socks5_reply(Socks5Code::CommandNotSupported)};
    }
    std::uint8_t type = at(3);
    std::size_t field_at = 4, field_len = 0;
    switch (type) {
    case 1: field_len = 4; break;
    case 4: field_len = 16; break;
    case 3:
        if (m_buf.size() < 5) return {};
        field_at = 5;
        field_len = at(4);
        break;
    default:
        m_phase = Phase::Done;
        return {Step::Refuse, socks5_reply(Socks5Code::AddressNotSupported)};
    }
    std::size_t need = field_at + field_len + 2;
    if (m_buf.size() < need) return {};
    // A name is checked as the client sent it, before any repair of its bytes: a NUL
    // or a control byte would let the allow-list see one host and the server another.
    if (type == 3 && !is_connectable_host(std::string_view(m_buf).substr(field_at, field_len))) {
        m_phase = Phase::Done;
        return {Step::Refuse, socks5_reply(Socks5Code::NotAllowed)};
    }
    Outcome out{Step::Connect};
    out.host = socks5_target_text(type, std::string_view(m_buf).substr(field_at, field_len));
    out.port = static_cast<std::uint16_t>((at(field_at + field_len) << 8) | at(field_at + field_len + 1));
    m_buf.erase(0, need);
    m_phase = Phase::Done;
    return out;
}

std::string Socks5Handshake::take_leftover() { return std::exchange(m_buf, {}); }

namespace {

// Reads and answers until the request is complete; nothing when the client is to be
// dropped (a reply, if any, has been written).
asio::awaitable<std::optional<Socks5Handshake::Outcome>> handshake(asio::ip::tcp::socket& s, Socks5Handshake& hs) {
    std::array<char, 512> buf{};
    std::string_view incoming;
    while (true) {
        auto out = hs.feed(incoming);
        incoming = {};
        switch (out.step) {
        case Socks5Handshake::Step::Connect:
            co_return out;
        case Socks5Handshake::Step::Close:
            co_return std::nullopt;
        case Socks5Handshake::Step::Refuse: {
            boost::system::error_code ec;
            co_await asio::async_write(s, asio::buffer(out.reply), asio::redirect_error(asio::use_awaitable, ec));
            co_return std::nullopt;
        }
        case Socks5Handshake::Step::SendMethod: {
            boost::system::error_code ec;
            co_await asio::async_write(s, asio::buffer(out.reply), asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return std::nullopt;
            continue;  // the request may already be buffered
        }
        case Socks5Handshake::Step::NeedMore:
            break;
        }
        boost::system::error_code ec;
        std::size_t n = co_await s.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
        if (ec || n == 0) co_return std::nullopt;
        incoming = std::string_view(buf.data(), n);
    }
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    boost::system::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace

asio::awaitable<void> serve_socks5(asio::ip::tcp::socket& stream, const std::shared_ptr<ssh::SshClient>& client_in,
                                   const CancelWatch& closed_ref, const Socks5Limits& limits_ref) {
    auto client = client_in;
    CancelWatch closed = closed_ref;
    Socks5Limits limits = limits_ref;
    Socks5Handshake hs;
    // A client that never finishes its request must not hold the connection forever.
    auto got = co_await (handshake(stream, hs) || sleep_for(limits.handshake));
    std::optional<Socks5Handshake::Outcome> request;
    if (got.index() == 0) request = std::get<0>(std::move(got));
    boost::system::error_code ec;
    if (!request) {
        stream.close(ec);
        co_return;
    }
    if (policy::check_host_allowed(request->host, "туннель SOCKS5")) {
        auto reply = socks5_reply(Socks5Code::NotAllowed);
        co_await asio::async_write(stream, asio::buffer(reply), asio::redirect_error(asio::use_awaitable, ec));
        stream.close(ec);
        co_return;
    }
    const std::string label = fmt::format("канал до {}:{}", request->host, request->port);
    auto opened = co_await ssh::open_direct_tcpip_labelled(*client, label, request->host, request->port);
    if (!opened) {
        auto limit_s = std::chrono::duration_cast<std::chrono::seconds>(client->channel_open_limit).count();
        bool timed_out = opened.error().message() == fmt::format("{} не открылся за {} с - сервер не ответил", label, limit_s);
        auto reply = socks5_reply(timed_out ? Socks5Code::HostUnreachable : Socks5Code::Refused);
        co_await asio::async_write(stream, asio::buffer(reply), asio::redirect_error(asio::use_awaitable, ec));
        stream.close(ec);
        co_return;
    }
    auto channel = std::move(*opened);
    auto reply = socks5_reply(Socks5Code::Succeeded);
    co_await asio::async_write(stream, asio::buffer(reply), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
        stream.close(ec);
        co_return;
    }
    // What the client sent after its request is queued first; the loop's copy sends
    // it ahead of anything it reads from the socket.
    std::string leftover = hs.take_leftover();
    if (!leftover.empty()) {
        auto w = co_await channel->write_all(leftover);
        if (!w) {
            stream.close(ec);
            co_return;
        }
    }
    Fd socket(stream.release(ec));
    if (ec || !socket) {
        stream.close(ec);
        co_return;
    }
    co_await ssh::relay_on_loop(socket, channel, closed);
}

}  // namespace vornik::tunnel
