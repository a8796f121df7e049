// Local shell sessions: a shell of this machine on a pseudo-terminal, chosen by the
// setting `localShell`, with one reader thread carrying its output into the pipe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"

namespace vornik::app {
class App;
struct AppState;
}  // namespace vornik::app

namespace vornik::term {

// Opens the shell and registers the session; its id, or the error text.
Result<std::string> open_local_session(app::App& app, app::AppState& state, const std::string& window_label,
                                       const Json& p);

// The program for a `localShell` value: a text with a slash is a path used as it is;
// "bash", "zsh", "fish", "sh" are looked up on PATH (the bare name when not found);
// anything else ("auto") is $SHELL, else the account's shell, else /bin/sh.
std::string choose_local_shell(const Json& setting);

// The first PATH entry holding `name` (an empty entry is the current folder).
std::optional<std::string> find_on_path(std::string_view name);

}  // namespace vornik::term
