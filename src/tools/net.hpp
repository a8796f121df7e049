// Name resolution and TCP connection with a deadline for the tools that contact a
// target from this machine.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/error.hpp"

namespace vornik::tools {

using Clock = std::chrono::steady_clock;

// One entry per address (stream hints), in the resolver's order; the resolver's own
// text ("Name or service not known") on failure. Blocking.
Result<std::vector<boost::asio::ip::tcp::endpoint>> resolve_stream_blocking(const std::string& host, std::uint16_t port);

// The same on the blocking pool.
boost::asio::awaitable<Result<std::vector<boost::asio::ip::tcp::endpoint>>> resolve_stream(const std::string& host,
                                                                                          std::uint16_t port);

// The address text of an endpoint: dotted IPv4, RFC 5952 IPv6.
std::string address_text(const boost::asio::ip::address& a);

struct ConnectOutcome {
    std::optional<boost::asio::ip::tcp::socket> socket;  // set when connected
    std::string error;                                   // the last attempt's text otherwise
    bool timed_out = false;
};

// Resolves and tries each address in turn until one accepts, all before `deadline`.
boost::asio::awaitable<ConnectOutcome> connect_before(const std::string& host, std::uint16_t port, Clock::time_point deadline);

// A blocking connect to each address in turn, each within what is left of `limit`;
// the connected descriptor or the last attempt's text.
struct BlockingConnect {
    int fd = -1;
    std::string error;
    bool resolve_failed = false;
};
BlockingConnect connect_any_blocking(const std::vector<boost::asio::ip::tcp::endpoint>& addrs, std::chrono::milliseconds limit);

}  // namespace vornik::tools
