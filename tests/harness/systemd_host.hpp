// A systemd host for the tests: a container of the private Docker engine whose PID 1
// is this machine's own systemd, with dbus, polkitd, sudo and OpenSSH, its root file
// system made from the installed packages (no network, see systemd_root.sh). It shares
// the host's network, so its sshd listens on 127.0.0.1 at a port of its own.
//
// What it holds: a service that fails at boot ("vornik-broken"), one that runs until
// stopped ("vornik-demo"), and three users with the password `kPassword`: one without
// any rights (`kPlainUser`), one in group sudo (`kSudoUser`) and one whom sudo lets run
// anything without a password (`kNoPasswordUser`). Root logs in with `client_key()`.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/process.hpp"
#include "harness/dockerd.hpp"
#include "ssh/params.hpp"
#include "support/temp_dir.hpp"

namespace vornik::test {

class SystemdHost {
public:
    static constexpr const char* kPlainUser = "monplain";
    static constexpr const char* kSudoUser = "monsudo";
    static constexpr const char* kNoPasswordUser = "monnopw";
    static constexpr const char* kPassword = "vornik-test-pw";
    static constexpr const char* kFailingUnit = "vornik-broken";
    static constexpr const char* kDemoUnit = "vornik-demo";

    // Builds the image (once per engine), starts the container and waits until systemd
    // has finished booting and sshd answers. Nothing with a test failure when it could
    // not.
    static std::unique_ptr<SystemdHost> start(const Dockerd& engine);
    ~SystemdHost();
    SystemdHost(const SystemdHost&) = delete;
    SystemdHost& operator=(const SystemdHost&) = delete;

    int port() const { return m_port; }
    std::string client_key() const { return (m_dir.path() / "id_ed25519").string(); }
    const std::string& name() const { return m_name; }
    // Runs a command in the container (as `user` when not empty); its output.
    Result<Output> exec(const std::vector<std::string>& argv, const std::string& user = {}) const;
    // The same; a failure adds a test failure and gives "". The output is trimmed.
    std::string exec_ok(const std::vector<std::string>& argv, const std::string& user = {}) const;

private:
    SystemdHost(const Dockerd& engine) : m_engine(engine) {}
    const Dockerd& m_engine;
    TempDir m_dir;
    std::string m_name;
    int m_port = 0;
};

// Parameters that log in to the host as root with its key, or as `user` with the password.
ssh::ConnectParams systemd_host_login(const SystemdHost& host, const std::string& user = "root");

}  // namespace vornik::test
