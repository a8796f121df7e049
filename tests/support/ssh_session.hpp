#pragma once
// A terminal session on the harness's sshd, registered the way a terminal tab registers
// one, for the tests of what rides on a session (database consoles, desktops).
#include <memory>
#include <string>

#include "app/app_state.hpp"
#include "harness/sshd.hpp"
#include "ssh/connect.hpp"
#include "ssh/connection.hpp"
#include "support/run_co.hpp"
#include "support/temp_dir.hpp"
#include "term/session.hpp"

namespace vornik::test {

// What ending the session does to its connection: the desktops' tests let it close
// the connection as a tab does; the consoles' tests keep it for the whole test.
enum class SessionStop { KeepsConnection, ClosesConnection };

// Logs in with the harness's key (any host key accepted and kept under `dir`), registers
// the session under `id` and gives its connection, or the login's error.
inline ssh::SshResult<std::shared_ptr<ssh::SshConnection>> register_ssh_session(
    app::AppState& state, const std::string& id, const Sshd& sshd, const TempDir& dir, const std::string& server_id,
    SessionStop stop = SessionStop::KeepsConnection) {
    auto ctx = accepting_context(dir);
    auto c = run_co(ssh::connect_ssh(key_login(sshd), ctx));
    if (!c) return std::unexpected(std::move(c).error());
    auto connection = ssh::SshConnection::create(server_id, {}, *c);
    connection->known_hosts_key = ssh::known_hosts_key(key_login(sshd));
    auto shell = std::make_shared<term::SshShell>();
    shell->connection = connection;
    if (stop == SessionStop::ClosesConnection) shell->stop = [connection](bool) { connection->raise_close_signal(); };
    else shell->stop = [](bool) {};
    term::register_session(state, id, std::make_shared<term::TerminalSession>(shell));
    return connection;
}

}  // namespace vornik::test
