#include "policy/session_actions.hpp"

#include <map>

#include "app/lock.hpp"
#include "policy/action_log.hpp"

namespace vornik::policy {

namespace {
// Session id -> server id of the open SSH terminal sessions of saved servers. Taken
// silently when poisoned, like the action log's own locks.
app::Guarded<std::map<std::string, std::string, std::less<>>> g_sessions;
}  // namespace

void register_session_server(std::string session_id, std::string server_id) {
    auto map = g_sessions.lock_silently();
    (*map)[std::move(session_id)] = std::move(server_id);
}

std::optional<std::string> take_session_server(std::string_view session_id) {
    auto map = g_sessions.lock_silently();
    auto it = map->find(session_id);
    if (it == map->end()) return std::nullopt;
    std::string server = std::move(it->second);
    map->erase(it);
    return server;
}

std::optional<std::string> session_server_id(std::string_view session_id) {
    auto map = g_sessions.lock_silently();
    auto it = map->find(session_id);
    if (it == map->end()) return std::nullopt;
    return it->second;
}

void record_session_action(std::string_view session_id, std::string_view action, Json detail,
                           std::optional<std::string> error) {
    if (!action_log_enabled()) return;
    auto server = session_server_id(session_id);  // the map lock is released here
    if (!server) return;
    append_action_log(std::move(server), std::string(session_id), action, std::move(detail), std::move(error));
}

}  // namespace vornik::policy
