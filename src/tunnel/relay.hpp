// The two-way copy between an accepted TCP connection and an SSH channel, shared by
// local tunnels and SOCKS5 clients.
#pragma once

#include <cstddef>
#include <string>

#include "core/cancel.hpp"
#include "ssh/client.hpp"
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace vornik::tunnel {

// Completes once the watch is cancelled or closed; an aborted wait ends quietly.
boost::asio::awaitable<void> until_done(const CancelWatch& watch);

// Copies both ways until both directions reached their end, an error on either side,
// or the connection's close signal. End of data from one side shuts down writing
// towards the other (end-of-data on the channel) while the other direction goes on.
// `to_channel_first` is sent to the channel before anything read from the socket.
// The socket is closed at the end; the channel belongs to the caller.
boost::asio::awaitable<void> relay_both_ways(boost::asio::ip::tcp::socket& socket, ssh::Channel& channel,
                                             const CancelWatch& closed, std::size_t buffer_size,
                                             const std::string& to_channel_first = {});

}  // namespace vornik::tunnel
