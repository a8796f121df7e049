// Serial sessions: a local serial line as a terminal tab. The port is held
// exclusively (TIOCEXCL and an flock, so neither another program nor a second tab of
// this one can share it); settings go through termios, which serves real devices and
// pseudo-terminals alike. One reader thread per session.
#pragma once

#include <string>

#include "core/error.hpp"
#include "core/json.hpp"

namespace vornik::app {
class App;
struct AppState;
}  // namespace vornik::app

namespace vornik::term {

// The machine's serial ports, sorted by name: [{port, kind, label}].
Json list_serial_ports();

Result<std::string> open_serial_session(app::App& app, app::AppState& state, const std::string& window_label,
                                        const Json& p);

// Holds a break on the line for 250 ms.
Result<Json> serial_send_break(app::AppState& state, const std::string& id);

// Sets DTR ("dtr") or RTS ("rts").
Result<Json> serial_set_signal(app::AppState& state, const std::string& id, const std::string& line, bool on);

// The grey line shown when the port opens.
std::string serial_banner(const Json& settings);

}  // namespace vornik::term
