// Raw TCP and telnet sessions: a terminal tab connected straight to a TCP port. The
// connect happens inside the call with a 10-second limit; one reader thread per
// session answers telnet negotiation and pushes the cleaned bytes into the pipe.
#pragma once

#include <chrono>
#include <string>

#include "core/error.hpp"
#include "core/fd.hpp"
#include "core/json.hpp"

struct addrinfo;

namespace vornik::app {
class App;
struct AppState;
}  // namespace vornik::app

namespace vornik::term {

// The outcome of trying the resolved addresses: the connected socket, or the last
// address's error (`timed_out` when the limit ended the attempts).
struct TcpConnectAttempt {
    Fd socket;
    int error = 0;
    bool timed_out = false;
};

// Tries each address of `list` in turn (an IPv6 address that is not served, then the
// IPv4 one) until one accepts, all within the one `limit`.
TcpConnectAttempt connect_any(const addrinfo* list, std::chrono::milliseconds limit);

Result<std::string> open_tcp_session(app::App& app, app::AppState& state, const std::string& window_label,
                                     const Json& p);

// Sends IAC and the command byte of `name` to a telnet session's server.
Result<Json> telnet_command(app::AppState& state, const std::string& id, const std::string& name);

}  // namespace vornik::term
