// The SSH connection behind a terminal tab: every hop connected, checked and logged
// in from the one reached first to the target, then the terminal channel with its
// pseudo-terminal, agent forwarding where the profile asks, and the shell. The shell
// pump then moves output into the session's pipe and input into the channel until
// the shell ends, reports `session-exit` and runs the teardown.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/json.hpp"
#include "ssh/error.hpp"
#include "term/session.hpp"

namespace vornik::term {

// Connects the chain (target first, the hop reached first last). The payload of the
// new session, whose shell already runs and whose output already flows.
boost::asio::awaitable<ssh::SshResult<std::shared_ptr<SshShell>>> connect_ssh_terminal(app::App& app,
                                                                                      const std::string& session_id,
                                                                                      const std::vector<Json>& chain,
                                                                                      std::uint32_t cols, std::uint32_t rows);

// `session_open_ssh`: the new id, or the refusal {message, phase} as the error's value.
boost::asio::awaitable<Result<Json>> session_open_ssh(app::App& app, const std::shared_ptr<app::AppState>& state,
                                                      const std::string& window_label, const Json& p);

// `session_ping`: whole milliseconds of a trivial command on the session, or null.
boost::asio::awaitable<Json> session_ping(const std::shared_ptr<app::AppState>& state, const std::string& id);

}  // namespace vornik::term
