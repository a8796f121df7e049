// The byte stream a MySQL console talks over: in the program a direct-tcpip channel
// of the session's SSH connection, in tests also a plain loopback TCP socket.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "ssh/client.hpp"
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace vornik::db {

class MysqlStream {
public:
    virtual ~MysqlStream() = default;
    // Some bytes; the empty text once the peer ended the stream.
    virtual boost::asio::awaitable<Result<std::string>> read_some() = 0;
    // Every byte of `data`, in order.
    virtual boost::asio::awaitable<Result<Unit>> write_all(std::string_view data) = 0;
};

// Dropping the stream closes the channel.
std::unique_ptr<MysqlStream> mysql_channel_stream(std::unique_ptr<ssh::Channel> channel);
// Dropping the stream closes the socket.
std::unique_ptr<MysqlStream> mysql_tcp_stream(boost::asio::ip::tcp::socket socket);

}  // namespace vornik::db
