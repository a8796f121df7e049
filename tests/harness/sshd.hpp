// Starts Debian's sshd on 127.0.0.1 with an ephemeral port, generated host keys, no
// PAM and a temporary authorized_keys, for the tests that need a real SSH server.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/process.hpp"
#include "ssh/connect.hpp"
#include "ssh/params.hpp"
#include "support/temp_dir.hpp"

namespace vornik::test {

struct SshdOptions {
    bool password_auth = true;
    // More sshd_config lines (options the base config does not set: algorithm lists,
    // TrustedUserCAKeys...).
    std::string extra_config;
    // Also read each user's own ~/.ssh/authorized_keys (for key installation tests).
    bool home_authorized_keys = false;
    // The command of the "sftp" subsystem: "internal-sftp", a program's command line, or
    // empty for a server without SFTP.
    std::string sftp_subsystem = "internal-sftp";
    // sshd logs at INFO into `log_path()` instead of the test's error stream (for tests
    // that read what the server saw).
    bool log_to_file = false;
};

class Sshd {
public:
    // Nothing when sshd is missing (the caller skips; under CI it fails).
    static std::unique_ptr<Sshd> start(SshdOptions opts = {});
    ~Sshd();

    int port() const { return m_port; }
    // The user the tests log in as: a /bin/sh user of our own when running as root
    // (root's shell start-up costs seconds here), else the current user.
    const std::string& user() const { return m_user; }
    // The client key whose public half is authorized; ed25519, no passphrase.
    std::string client_key() const { return (m_dir / "id_ed25519").string(); }
    // The same key under the passphrase "correct horse".
    std::string encrypted_client_key() const { return (m_dir / "id_enc").string(); }
    std::string host_key_pub() const { return (m_dir / "host_ed25519.pub").string(); }
    const std::filesystem::path& dir() const { return m_dir.path(); }
    std::filesystem::path log_path() const { return m_dir.path() / "sshd.log"; }
    // The same user, with the password "vornik-test-pw", when password logins are on and
    // we could create it (root only).
    std::optional<std::string> password_user() const { return m_password_user; }

private:
    Sshd() = default;
    TempDir m_dir;
    std::optional<Child> m_child;
    int m_port = 0;
    std::string m_user;
    std::optional<std::string> m_password_user;
};

// Parameters that log in to `sshd` as its user with the plain client key.
ssh::ConnectParams key_login(const Sshd& sshd);

// A connection context that keeps known hosts in `dir` and accepts every new host key,
// as a user answering yes would.
ssh::ConnectContext accepting_context(const TempDir& dir);

// Runs a program and gives its standard output; aborts the test on failure.
std::string run_ok(const std::vector<std::string>& argv);
bool under_ci();

}  // namespace vornik::test
