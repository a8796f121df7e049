#include "harness/sshd.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "harness/loopback.hpp"
#include "ssh/known_hosts.hpp"

namespace vornik::test {

bool under_ci() { return std::getenv("CI") != nullptr; }

std::string run_ok(const std::vector<std::string>& argv) {
    auto r = run_capture(argv, {}, std::chrono::milliseconds(20000));
    if (!r || r->code != 0) {
        ADD_FAILURE() << argv[0] << " failed: " << (r ? r->err : r.error().message());
        return {};
    }
    return r->out;
}

namespace {
// The non-root login the tests use (tests/harness/test_user.sh says why, and makes it
// under the lock that every test sharing the account takes).
std::optional<std::string> ensure_test_user() {
    if (::geteuid() != 0) return std::nullopt;
    auto r = run_capture({"sh", VORNIK_TEST_SOURCE_DIR "/harness/test_user.sh"}, {}, std::chrono::milliseconds(60000));
    if (!r || r->code != 0) {
        ADD_FAILURE() << "the test account was not made: " << (r ? r->err : r.error().message());
        return std::nullopt;
    }
    return std::string("vornikpw");
}
}  // namespace

std::unique_ptr<Sshd> Sshd::start(SshdOptions opts) {
    const char* sshd = "/usr/sbin/sshd";
    if (!std::filesystem::exists(sshd)) return nullptr;
    std::unique_ptr<Sshd> d(new Sshd());
    auto dir = d->m_dir.path();
    // The test user reads the authorized keys: sshd opens them as the user.
    ::chmod(dir.c_str(), 0755);
    run_ok({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (dir / "host_ed25519").string()});
    run_ok({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "vornik-test", "-f", (dir / "id_ed25519").string()});
    std::filesystem::copy_file(dir / "id_ed25519", dir / "id_enc");
    run_ok({"ssh-keygen", "-q", "-p", "-P", "", "-N", "correct horse", "-f", (dir / "id_enc").string()});
    std::filesystem::copy_file(dir / "id_ed25519.pub", dir / "authorized_keys");
    ::chmod((dir / "authorized_keys").c_str(), 0644);
    auto test_user = ensure_test_user();
    d->m_user = test_user ? *test_user : ::getpwuid(::geteuid())->pw_name;
    d->m_password_user = opts.password_auth ? test_user : std::nullopt;
    auto write_config = [&](int port) {
        std::ofstream cfg(dir / "sshd_config");
        cfg << fmt::format(
            "Port {}\nListenAddress 127.0.0.1\nHostKey {}\nPidFile {}\nAuthorizedKeysFile {}\nUsePAM no\nStrictModes no\n"
            "PasswordAuthentication {}\nKbdInteractiveAuthentication no\nPubkeyAuthentication yes\nPermitRootLogin yes\n"
            "AllowTcpForwarding yes\nAllowAgentForwarding yes\nLogLevel {}\n",
            port, (dir / "host_ed25519").string(), (dir / "sshd.pid").string(),
            (dir / "authorized_keys").string() + (opts.home_authorized_keys ? " .ssh/authorized_keys" : ""),
            opts.password_auth ? "yes" : "no", opts.log_to_file ? "INFO" : "ERROR");
        if (!opts.sftp_subsystem.empty()) cfg << "Subsystem sftp " << opts.sftp_subsystem << "\n";
        cfg << opts.extra_config;
        return dir / "sshd_config";
    };
    std::string why;
    auto launched = launch_sshd(write_config, dir / "sshd.pid", why,
                                opts.log_to_file ? std::optional(d->log_path()) : std::nullopt);
    if (!launched) {
        ADD_FAILURE() << "sshd did not start: " << why;
        return nullptr;
    }
    d->m_port = launched->port;
    d->m_child.emplace(std::move(launched->child));
    return d;
}

Sshd::~Sshd() {
    if (m_child) {
        m_child->kill(15);
        m_child->wait();
    }
}

ssh::ConnectParams key_login(const Sshd& sshd) {
    ssh::ConnectParams p;
    p.host = "127.0.0.1";
    p.port = static_cast<std::uint16_t>(sshd.port());
    p.user = sshd.user();
    p.auth = ssh::AuthType::Key;
    p.auth_type_text = "key";
    p.key_path = sshd.client_key();
    return p;
}

ssh::ConnectContext accepting_context(const TempDir& dir) {
    ssh::ConnectContext ctx;
    ctx.known_hosts = ssh::file_known_hosts_storage((dir / "known_hosts.json").string());
    ctx.host_key_ask = ssh::HostKeyAsk([](ssh::HostKeyQuestion) -> boost::asio::awaitable<bool> { co_return true; });
    return ctx;
}

}  // namespace vornik::test
