// Raw TCP and telnet sessions: a terminal tab connected straight to a TCP port. The
// connect happens inside the call with a 10-second limit; one reader thread per
// session answers telnet negotiation and pushes the cleaned bytes into the pipe.
#pragma once

#include <string>

#include "core/error.hpp"
#include "core/json.hpp"

namespace vornik::app {
class App;
struct AppState;
}  // namespace vornik::app

namespace vornik::term {

Result<std::string> open_tcp_session(app::App& app, app::AppState& state, const std::string& window_label,
                                     const Json& p);

// Sends IAC and the command byte of `name` to a telnet session's server.
Result<Json> telnet_command(app::AppState& state, const std::string& id, const std::string& name);

}  // namespace vornik::term
