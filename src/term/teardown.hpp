// The end of a terminal session, whatever its kind: everything opened over it is
// closed and every store forgets it, in a fixed order, on the caller's thread; the SSH
// disconnect itself runs in the background. Running it twice is harmless: the second
// run finds nothing and logs nothing.
#pragma once

#include <string>

namespace vornik::app {
class App;
struct AppState;
}  // namespace vornik::app

namespace vornik::term {

void close_ssh_session(app::App& app, app::AppState& state, const std::string& id, bool closed_by_user);

}  // namespace vornik::term
