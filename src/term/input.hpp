// Keystrokes and window sizes from a terminal tab, delivered to the session by kind.
// Both run on the window's thread and only queue: an SSH shell's pump, or the writer
// of a local, serial or TCP session, takes it to the device. Input for a session that
// is gone is simply lost; input a local, serial or TCP session's full queue has no
// room for is refused whole with a text, so the page can send it again later.
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"

namespace vornik::app { struct AppState; }

namespace vornik::term {

Result<void> session_write(app::AppState& state, const std::string& id, std::string_view data);

// `p` {id, cols, rows}; sizes below 20x5 are ignored, larger ones capped at 500x200.
void session_resize(app::AppState& state, const Json& p);

}  // namespace vornik::term
