// What port tunnels and key installation need of a terminal session's SSH
// connection, found through a hook that the session registry fills.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_state.hpp"
#include "app/lock.hpp"
#include "core/cancel.hpp"
#include "ssh/client.hpp"
#include "ssh/connection.hpp"

namespace vornik::tunnel {

struct SessionLink {
    std::string server_id;
    std::shared_ptr<ssh::SshClient> client;
    CancelWatch closed;  // the connection's close signal
    std::shared_ptr<ssh::RemoteForwards> remote_forwards;  // remote port -> local port
};

// The link of a terminal session's connection, with a fresh close-signal receiver.
SessionLink link_of(const ssh::SshConnection& connection);

struct LinkHooks {
    // The SSH connection of an open terminal session, or nothing.
    std::function<std::optional<SessionLink>(app::AppState&, std::string_view session_id)> find_ssh_connection;
};
LinkHooks& link_hooks();

// Nothing while the hook is empty or the session has no SSH connection.
std::optional<SessionLink> find_session_link(app::AppState& state, std::string_view session_id);

}  // namespace vornik::tunnel
