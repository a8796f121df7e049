// Audited actions inside SSH terminal sessions: the map from session id to the saved
// server it was opened for, and the one call that records an action of a session.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"

namespace vornik::policy {

// Remembers that `session_id` is an SSH terminal session of server `server_id`
// (replacing an earlier entry of the same session).
void register_session_server(std::string session_id, std::string server_id);

// Forgets the session; its server id, or nothing when it was not registered.
std::optional<std::string> take_session_server(std::string_view session_id);

// The server id of a registered session, or nothing. The map is not changed.
std::optional<std::string> session_server_id(std::string_view session_id);

// Records `action` of the session when the log is on and the session is registered;
// otherwise nothing is built or written. Never fails. The outcome is an optional
// error text, a result whose failure is a text, or a result whose failure is an Error.
void record_session_action(std::string_view session_id, std::string_view action, Json detail,
                           std::optional<std::string> error);

template <typename T>
void record_session_action(std::string_view session_id, std::string_view action, Json detail,
                           const std::expected<T, std::string>& outcome) {
    record_session_action(session_id, action, std::move(detail),
                          outcome ? std::nullopt : std::optional<std::string>(outcome.error()));
}

template <typename T>
void record_session_action(std::string_view session_id, std::string_view action, Json detail,
                           const Result<T>& outcome) {
    record_session_action(session_id, action, std::move(detail),
                          outcome ? std::nullopt : std::optional<std::string>(outcome.error().message()));
}

}  // namespace vornik::policy
