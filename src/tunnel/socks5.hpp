// The server side of SOCKS version 5 without authentication, for dynamic tunnels:
// the handshake as a byte-driven state machine (so any stream can carry it), and the
// task that serves one accepted client through a direct-tcpip channel.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/cancel.hpp"
#include "ssh/client.hpp"
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace vornik::tunnel {

enum class Socks5Code : std::uint8_t {
    Succeeded = 0,
    NotAllowed = 2,
    HostUnreachable = 4,
    Refused = 5,
    CommandNotSupported = 7,
    AddressNotSupported = 8,
};

// A reply after the greeting; always address type IPv4 0.0.0.0 port 0.
std::string socks5_reply(Socks5Code code);
inline constexpr std::string_view kSocks5MethodChoice{"\x05\x00", 2};

class Socks5Handshake {
public:
    enum class Step {
        NeedMore,     // feed more bytes
        SendMethod,   // write `reply`, then feed on
        Connect,      // the request is complete: `host`, `port`
        Refuse,       // write `reply`, then close
        Close,        // close without a reply
    };
    struct Outcome {
        Step step = Step::NeedMore;
        std::string reply;
        std::string host;
        std::uint16_t port = 0;
    };

    // Takes the next bytes from the client. Call again with an empty view after a
    // SendMethod: the request may already be buffered.
    Outcome feed(std::string_view bytes);
    // Bytes the client sent after its request; they belong to the tunnelled stream.
    std::string take_leftover();

private:
    enum class Phase { Greeting, Request, Done };
    Phase m_phase = Phase::Greeting;
    std::string m_buf;
};

// The text of a request's address: dotted IPv4, the domain name as UTF-8 (invalid
// sequences replaced), or eight uncompressed lowercase IPv6 groups. An address field
// of another length than its type's gives an empty text.
std::string socks5_target_text(std::uint8_t address_type, std::string_view field);

struct Socks5Limits {
    std::chrono::milliseconds handshake{10000};  // greeting and request together
};

// Serves one client to its end and closes the stream.
boost::asio::awaitable<void> serve_socks5(boost::asio::ip::tcp::socket& stream, const std::shared_ptr<ssh::SshClient>& client,
                                          const CancelWatch& closed, const Socks5Limits& limits);

}  // namespace vornik::tunnel
