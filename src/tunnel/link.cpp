#include "tunnel/link.hpp"

namespace vornik::tunnel {

LinkHooks& link_hooks() {
    static LinkHooks hooks;
    return hooks;
}

SessionLink link_of(const ssh::SshConnection& c) {
    return SessionLink{c.server_id, c.client, c.close_watch(), c.remote_forwards};
}

std::optional<SessionLink> find_session_link(app::AppState& state, std::string_view session_id) {
    auto& find = link_hooks().find_ssh_connection;
    if (!find) return std::nullopt;
    return find(state, session_id);
}

}  // namespace vornik::tunnel
