// Keystrokes and window sizes from a terminal tab, delivered to the session by kind.
// Both run on the window's thread and never report an error: input for a session
// that is gone is simply lost. Writes to a descriptor are bounded in time.
#pragma once

#include <string>
#include <string_view>

#include "core/json.hpp"

namespace vornik::app { struct AppState; }

namespace vornik::term {

void session_write(app::AppState& state, const std::string& id, std::string_view data);

// `p` {id, cols, rows}; sizes below 20x5 are ignored, larger ones capped at 500x200.
void session_resize(app::AppState& state, const Json& p);

}  // namespace vornik::term
