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

namespace vornik::tunnel {

// Remote port requested on the server -> local port its forwarded connections go to.
using RemoteForwardMap = app::Guarded<std::map<std::uint32_t, std::uint16_t>>;

struct SessionLink {
    std::string server_id;
    std::shared_ptr<ssh::SshClient> client;
    CancelWatch closed;  // the connection's close signal
    std::shared_ptr<RemoteForwardMap> remote_forwards;
};

struct LinkHooks {
    // The SSH connection of an open terminal session, or nothing.
    std::function<std::optional<SessionLink>(app::AppState&, std::string_view session_id)> find_ssh_connection;
};
LinkHooks& link_hooks();

// Nothing while the hook is empty or the session has no SSH connection.
std::optional<SessionLink> find_session_link(app::AppState& state, std::string_view session_id);

}  // namespace vornik::tunnel
