// A BusyBox host for the tests: a container of the private Docker engine whose tools
// are the static busybox's applets, with OpenRC's `openrc-init` as PID 1 (rc_sys
// "docker") and this machine's sshd, started as an OpenRC service, on 127.0.0.1 at a
// port of its own. It has no system log anyone can read. OpenRC comes from its Debian
// packages, unpacked (scripts/install-deps.sh fetches them into `openrc_debs_dir()`).
//
// Services: "sshd" and "vornik-demo" (a sleep under supervise-daemon), both in the
// default runlevel. Root and `kPlainUser` log in with `client_key()`; files go over
// sshd's internal SFTP server.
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

// Where the openrc, librc1 and libeinfo1 packages lie ($VORNIK_OPENRC_DEBS or
// /var/cache/vornik-test/openrc); empty when they are not there.
std::filesystem::path openrc_debs_dir();

class BusyboxHost {
public:
    static constexpr const char* kDemoService = "vornik-demo";
    // A user without rights; it logs in with the same key. The host has no sudo.
    static constexpr const char* kPlainUser = "monplain";

    // Nothing with a test failure when it could not start.
    static std::unique_ptr<BusyboxHost> start(const Dockerd& engine);
    ~BusyboxHost();
    BusyboxHost(const BusyboxHost&) = delete;
    BusyboxHost& operator=(const BusyboxHost&) = delete;

    int port() const { return m_port; }
    std::string client_key() const { return (m_dir.path() / "id_ed25519").string(); }
    // The public half of the container sshd's host key.
    std::string host_key_pub() const { return (m_dir.path() / "stage/etc/ssh/host_key.pub").string(); }
    Result<Output> exec(const std::vector<std::string>& argv) const;
    std::string exec_ok(const std::vector<std::string>& argv) const;

private:
    explicit BusyboxHost(const Dockerd& engine) : m_engine(engine) {}
    const Dockerd& m_engine;
    TempDir m_dir;
    std::string m_name;
    int m_port = 0;
};

ssh::ConnectParams busybox_host_login(const BusyboxHost& host, const std::string& user = "root");

}  // namespace vornik::test
