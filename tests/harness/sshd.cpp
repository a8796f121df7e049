#include "harness/sshd.hpp"

#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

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
int free_port() {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    int port = ntohs(a.sin_port);
    ::close(s);
    return port;
}

bool port_open(int port) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    return ok;
}

// Creates (once) a non-root user with a known password; sshd without PAM checks
// the shadow file itself.
std::optional<std::string> ensure_password_user() {
    if (::geteuid() != 0) return std::nullopt;
    const std::string name = "vornikpw";
    if (!::getpwnam(name.c_str())) {
        auto r = run_capture({"useradd", "-m", "-s", "/bin/sh", name});
        if (!r || r->code != 0) return std::nullopt;
    }
    auto r = run_capture({"chpasswd"}, name + ":vornik-test-pw\n");
    if (!r || r->code != 0) return std::nullopt;
    return name;
}
}  // namespace

std::unique_ptr<Sshd> Sshd::start(SshdOptions opts) {
    const char* sshd = "/usr/sbin/sshd";
    if (!std::filesystem::exists(sshd)) return nullptr;
    std::unique_ptr<Sshd> d(new Sshd());
    auto dir = d->m_dir.path();
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
    run_ok({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (dir / "host_ed25519").string()});
    run_ok({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "vornik-test", "-f", (dir / "id_ed25519").string()});
    std::filesystem::copy_file(dir / "id_ed25519", dir / "id_enc");
    run_ok({"ssh-keygen", "-q", "-p", "-P", "", "-N", "correct horse", "-f", (dir / "id_enc").string()});
    std::filesystem::copy_file(dir / "id_ed25519.pub", dir / "authorized_keys");
    std::filesystem::permissions(dir / "authorized_keys", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    d->m_user = ::getpwuid(::geteuid())->pw_name;
    d->m_password_user = opts.password_auth ? ensure_password_user() : std::nullopt;
    d->m_port = free_port();
    std::ofstream cfg(dir / "sshd_config");
    cfg << fmt::format(
        "Port {}\nListenAddress 127.0.0.1\nHostKey {}\nPidFile {}\nAuthorizedKeysFile {}\nUsePAM no\nStrictModes no\n"
        "PasswordAuthentication {}\nKbdInteractiveAuthentication no\nPubkeyAuthentication yes\nPermitRootLogin yes\n"
        "AllowTcpForwarding yes\nAllowAgentForwarding yes\nSubsystem sftp internal-sftp\nLogLevel {}\n",
        d->m_port, (dir / "host_ed25519").string(), (dir / "sshd.pid").string(), (dir / "authorized_keys").string() + (opts.home_authorized_keys ? " .ssh/authorized_keys" : ""),
        opts.password_auth ? "yes" : "no", opts.log_to_file ? "INFO" : "ERROR");
    cfg << opts.extra_config;
    cfg.close();
    // The privilege-separation folder Debian's sshd insists on.
    std::error_code ec;
    std::filesystem::create_directories("/run/sshd", ec);
    SpawnOptions so;
    so.out = Stdio::Null;
    so.err = Stdio::Inherit;
    std::vector<std::string> argv{sshd, "-D", "-f", (dir / "sshd_config").string()};
    if (opts.log_to_file) {
        argv.push_back("-E");
        argv.push_back(d->log_path().string());
    } else {
        argv.push_back("-e");
    }
    auto child = Child::spawn(argv, so);
    if (!child) return nullptr;
    d->m_child.emplace(std::move(*child));
    for (int i = 0; i < 100 && !port_open(d->m_port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!port_open(d->m_port)) return nullptr;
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
