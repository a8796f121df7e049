// The two-way copy between a local stream socket (TCP or unix) and an SSH channel:
// on the connection's own loop thread for bulk streams (local tunnels, SOCKS5
// clients), or through the runtime where the copy has work of its own to do.
#pragma once

#include <cstddef>
#include <exception>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/cancel.hpp"
#include "core/fd.hpp"
#include "ssh/client.hpp"
#include "ssh/loop.hpp"

namespace vornik::ssh {

// Completes once the watch is cancelled or closed; an aborted wait ends quietly.
boost::asio::awaitable<void> until_done(const CancelWatch& watch);

// Hands the socket and the channel to the channel's loop, which copies between them
// itself: each piece of data goes from libssh straight to the socket and back, with
// no hop to the runtime's threads and no wake-up of a second thread per piece. The
// copy half-closes like TCP, holds at most the bulk window from the server and a
// bridge buffer from the socket, and ends when both sides have ended, on an error of
// either, or once `closed` is done. Completes when the copy has ended; the socket
// and the channel are closed by then. Data queued on the channel before (a SOCKS5
// client's early bytes) goes first.
// (References: the arguments are moved from before the first suspension.)
boost::asio::awaitable<void> relay_on_loop(Fd& socket, std::unique_ptr<Channel>& channel, const CancelWatch& closed);

namespace relay_detail {

// An error on one side ends the whole copy: thrown, the operator cancels the other
// direction.
struct CopyFailed : std::exception {};

template <typename Socket>
boost::asio::awaitable<void> socket_to_channel(Socket& socket, Channel& channel, std::size_t size,
                                               const std::string& first) {
    namespace asio = boost::asio;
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

template <typename Socket>
boost::asio::awaitable<void> channel_to_socket(Channel& channel, Socket& socket) {
    namespace asio = boost::asio;
    while (true) {
        auto data = co_await channel.read_some();
        if (!data) throw CopyFailed{};
        if (data->empty()) {
            boost::system::error_code ec;
            socket.shutdown(Socket::shutdown_send, ec);
            co_return;
        }
        boost::system::error_code ec;
        co_await asio::async_write(socket, asio::buffer(*data), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) throw CopyFailed{};
    }
}

}  // namespace relay_detail

// Copies both ways until both directions reached their end, an error on either side,
// or the watch `closed`. End of data from one side shuts down writing towards the
// other (end-of-data on the channel) while the other direction goes on.
// `to_channel_first` is sent to the channel before anything read from the socket.
// The socket is closed at the end; the channel belongs to the caller.
// `receive_window` bounds what the channel holds unread: a bulk stream takes the large
// default; a latency-bound one (a remote desktop) a small one, so the screen it shows
// is never far behind the server.
template <typename Socket>
boost::asio::awaitable<void> relay_both_ways(Socket& socket, Channel& channel, const CancelWatch& closed_ref,
                                             std::size_t buffer_size, const std::string& to_channel_first = {},
                                             std::size_t receive_window = SshLoop::kBulkWindow) {
    using namespace boost::asio::experimental::awaitable_operators;
    CancelWatch closed = closed_ref;
    std::string first = to_channel_first;
    // A relay is a bulk stream: a window large enough for a fast link (the socket's
    // own pace still holds the server back once the window is full).
    channel.set_receive_window(receive_window);
    try {
        auto up = relay_detail::socket_to_channel(socket, channel, buffer_size, first);
        auto down = relay_detail::channel_to_socket(channel, socket);
        auto stop = until_done(closed);
        co_await ((std::move(up) && std::move(down)) || std::move(stop));
    } catch (const std::exception&) {
        // One side failed: both ends are closed below.
    }
    boost::system::error_code ec;
    socket.close(ec);
}

}  // namespace vornik::ssh
