#include "tunnel/relay.hpp"

#include <exception>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace vornik::tunnel {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// An error on one side ends the whole copy: thrown, the operator cancels the other
// direction.
struct CopyFailed : std::exception {};

asio::awaitable<void> socket_to_channel(asio::ip::tcp::socket& socket, ssh::Channel& channel, std::size_t size,
                                        const std::string& first) {
    if (!first.empty()) {
        auto w = co_await channel.write_all(first);
        if (!w) throw CopyFailed{};
    }
    std::vector<char> buf(size);
    while (true) {
        boost::system::error_code ec;
        std::size_t n = co_await socket.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
        if (ec == asio::error::eof) {
            auto e = co_await channel.send_eof();
            if (!e) throw CopyFailed{};
            co_return;
        }
        if (ec) throw CopyFailed{};
        auto w = co_await channel.write_all(std::string_view(buf.data(), n));
        if (!w) throw CopyFailed{};
    }
}

asio::awaitable<void> channel_to_socket(ssh::Channel& channel, asio::ip::tcp::socket& socket) {
    while (true) {
        auto data = co_await channel.read_some();
        if (!data) throw CopyFailed{};
        if (data->empty()) {
            boost::system::error_code ec;
            socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
            co_return;
        }
        boost::system::error_code ec;
        co_await asio::async_write(socket, asio::buffer(*data), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) throw CopyFailed{};
    }
}

}  // namespace

asio::awaitable<void> until_done(const CancelWatch& watch) {
    boost::system::error_code ec;
    co_await watch.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<void> relay_both_ways(asio::ip::tcp::socket& socket, ssh::Channel& channel, const CancelWatch& closed_ref,
                                      std::size_t buffer_size, const std::string& to_channel_first) {
    CancelWatch closed = closed_ref;
    std::string first = to_channel_first;
    // A relay is a bulk stream: a window large enough for a fast link (the socket's
    // own pace still holds the server back once the window is full).
    channel.set_receive_window(ssh::SshLoop::kBulkWindow);
    try {
        co_await ((socket_to_channel(socket, channel, buffer_size, first) && channel_to_socket(channel, socket)) ||
                  until_done(closed));
    } catch (const std::exception&) {
        // One side failed: both ends are closed below.
    }
    boost::system::error_code ec;
    socket.close(ec);
}

}  // namespace vornik::tunnel
