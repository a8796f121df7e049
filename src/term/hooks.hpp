// Where later subsystems join the terminal sessions. Each hook is empty until its
// subsystem fills it at start-up (commands/wiring.cpp); an empty hook is skipped.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/json.hpp"

namespace vornik::app {
class App;
struct AppState;
}  // namespace vornik::app
namespace vornik::ssh { class SshConnection; }

namespace vornik::term {

struct TermHooks {
    // Opening an SSH tab: the profile's `tunnels` array, each element opened in order
    // and awaited before the next; a tunnel that fails reports itself and does not stop
    // the rest. Filled by the tunnels.
    // The session is not registered yet, so its connection comes along.
    std::function<boost::asio::awaitable<void>(app::App& app, std::shared_ptr<app::AppState> state,
                                               std::string session_id, std::shared_ptr<ssh::SshConnection> connection,
                                               Json tunnels)>
        open_profile_tunnels;
    // Opening an SSH tab: the host metrics sampler of the session; it stops on the
    // connection's close signal. Filled by monitoring.
    std::function<void(const std::string& session_id, std::shared_ptr<ssh::SshConnection> connection)>
        start_session_metrics;

    // Closing any tab, in the teardown's order.
    std::function<void(std::string_view session_id)> close_session_desktop;
    std::function<void(app::App& app, app::AppState& state, std::string_view session_id)> close_session_tunnels;
    std::function<void(app::AppState& state, std::string_view session_id)> stop_edit_watches;
    std::function<void(app::AppState& state, std::string_view session_id)> cancel_session_transfers;
    std::function<void(std::string_view session_id)> forget_platform;
    std::function<void(std::string_view session_id)> forget_sysinfo;
    std::function<void(std::string_view session_id)> forget_metrics;
    std::function<void(app::AppState& state, std::string_view session_id)> close_session_databases;
};

// The process-wide hooks.
TermHooks& term_hooks();

}  // namespace vornik::term
