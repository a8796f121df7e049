// Port tunnels over the SSH connection of an open terminal session: local listeners
// relayed through direct-tcpip channels, remote forwards requested from the server,
// and dynamic (SOCKS5) listeners; the process-wide registry of their states and the
// `tunnel-status` events that report every change.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "app/app.hpp"
#include "core/cancel.hpp"
#include "core/json.hpp"
#include "tunnel/link.hpp"
#include <boost/asio/awaitable.hpp>

namespace vornik::tunnel {

struct TunnelState {
    std::optional<CancelSignal> cancel;  // absent for a failed entry; dropping it cancels too
    std::optional<std::string> error;
    bool active = false;
    std::uint16_t listening_port = 0;  // a local or dynamic tunnel's port while it listens
};

}  // namespace vornik::tunnel

namespace vornik::ssh {
// The tunnels of one terminal session by tunnel id: the inner map of the registry
// `AppState::tunnels`, which is keyed by session id. Touched only under that lock.
class Tunnel {
public:
    std::map<std::string, tunnel::TunnelState, std::less<>> entries;
};
}  // namespace vornik::ssh

namespace vornik::tunnel {

inline constexpr std::string_view kCancelled = "Отменено";
inline constexpr const char* kStatusEvent = "tunnel-status";

// Knobs the tests shorten or widen; the defaults are the product's.
struct TunnelSettings {
    // Per direction for a copy through the runtime's threads (the remote desktop's
    // relay; tunnels copy on the connection's loop). 8 KiB held uploads to about half
    // of what the connection carries (one loop round trip per buffer); 64 KiB does not.
    std::size_t relay_buffer = 64 * 1024;
    std::chrono::milliseconds socks_handshake{10000};
};
TunnelSettings& tunnel_settings();

// The status record {sessionId, tunnelId, active, error}.
Json tunnel_status_record(std::string_view session_id, std::string_view tunnel_id, bool active,
                          const std::optional<std::string>& error);
void emit_tunnel_status(app::App& app, std::string_view session_id, std::string_view tunnel_id, bool active,
                        const std::optional<std::string>& error);

// Opens one tunnel from its profile configuration; nothing on success, else the error
// text ("Отменено" when it was stopped or its connection closed meanwhile).
boost::asio::awaitable<std::optional<std::string>> open_tunnel(app::App& app, app::AppState& state,
                                                              const std::string& session_id, const SessionLink& link,
                                                              const Json& config);

// Removes the tunnel's entry (cancelling it) and always reports it inactive.
void stop_tunnel(app::App& app, app::AppState& state, std::string_view session_id, std::string_view tunnel_id);
// The same for a user's stop: reported inactive once its port is closed (within 2 s), so
// nothing connecting after the report meets a listener still on its way out.
boost::asio::awaitable<void> close_tunnel(app::App& app, app::AppState& state, std::string session_id, std::string tunnel_id);

// The commands' work.
boost::asio::awaitable<Result<Json>> tunnel_open(app::App& app, app::AppState& state, const std::string& session_id,
                                                const std::string& tunnel_id);
Json tunnel_list_status(app::AppState& state, std::string_view session_id);

// Session start: every element of the profile's `tunnels` array, in order, each
// awaited; the outcomes are not reported to the caller.
boost::asio::awaitable<void> open_profile_tunnels(app::App& app, app::AppState& state, const std::string& session_id,
                                                  const SessionLink& link, const Json& tunnels);

// Fills the session registry's hooks (open at session start, close at teardown) and
// the connection lookup of tunnels and key installation.
void install_tunnel_hooks();

// Session teardown: drops the session's map as a whole, cancelling every entry and
// reporting each inactive.
void close_session_tunnels(app::App& app, app::AppState& state, std::string_view session_id);

}  // namespace vornik::tunnel
