// Throughput of our tunnels against OpenSSH's on the same loopback sshd: 256 MiB
// through a local tunnel (ours vs `ssh -L`) and through SOCKS5 (ours vs `ssh -D`),
// uploads and downloads, with the relay buffer at 8 KiB and larger. Prints a table;
// nothing here asserts a speed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "app/app.hpp"
#include "bench_sshd.hpp"
#include "core/process.hpp"
#include "core/runtime.hpp"
#include "host/host.hpp"
#include "ssh/connect.hpp"
#include "tunnel/tunnels.hpp"
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

using namespace vornik;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using namespace vornik::bench;

constexpr std::size_t kTotal = 256u << 20;

// The far end: "u" reads to the end and answers "k"; "d" sends kTotal bytes.
class Peer {
public:
    Peer() {
        m_fd = loopback_listener(m_port);
        m_thread = std::thread([this] {
            while (true) {
                int c = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) return;
                std::thread([c] {
                    char mode = 0;
                    if (::recv(c, &mode, 1, MSG_WAITALL) != 1) return (void)::close(c);
                    std::vector<char> buf(1 << 16);
                    if (mode == 'u') {
                        while (::recv(c, buf.data(), buf.size(), 0) > 0) {
                        }
                        ::send(c, "k", 1, MSG_NOSIGNAL);
                    } else {
                        for (std::size_t sent = 0; sent < kTotal;) {
                            auto n = ::send(c, buf.data(), std::min(buf.size(), kTotal - sent), MSG_NOSIGNAL);
                            if (n <= 0) break;
                            sent += static_cast<std::size_t>(n);
                        }
                    }
                    ::close(c);
                }).detach();
            }
        });
    }
    ~Peer() {
        ::shutdown(m_fd, SHUT_RDWR);
        ::close(m_fd);
        m_thread.join();
    }
    int port() const { return m_port; }

private:
    int m_fd = -1, m_port = 0;
    std::thread m_thread;
};

std::string socks_request(int target_port) {
    std::string r("\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01", 11);
    r.push_back(static_cast<char>(target_port >> 8));
    r.push_back(static_cast<char>(target_port & 0xff));
    return r;
}

// Seconds for one 256 MiB transfer through `port`, or a negative number on failure.
double transfer(int port, bool upload, bool socks, int target_port) {
    int s = dial(port);
    if (s < 0) return -1;
    auto start = std::chrono::steady_clock::now();
    if (socks) {
        auto req = socks_request(target_port);
        ::send(s, req.data(), req.size(), MSG_NOSIGNAL);
        char reply[12];
        if (::recv(s, reply, sizeof reply, MSG_WAITALL) != 12 || reply[3] != 0) return (void)::close(s), -1;
    }
    char mode = upload ? 'u' : 'd';
    ::send(s, &mode, 1, MSG_NOSIGNAL);
    std::vector<char> buf(1 << 16);
    std::size_t moved = 0;
    if (upload) {
        while (moved < kTotal) {
            auto n = ::send(s, buf.data(), std::min(buf.size(), kTotal - moved), MSG_NOSIGNAL);
            if (n <= 0) return (void)::close(s), -1;
            moved += static_cast<std::size_t>(n);
        }
        ::shutdown(s, SHUT_WR);
        char ack = 0;
        if (::recv(s, &ack, 1, MSG_WAITALL) != 1) return (void)::close(s), -1;
    } else {
        while (true) {
            auto n = ::recv(s, buf.data(), buf.size(), 0);
            if (n <= 0) break;
            moved += static_cast<std::size_t>(n);
        }
        if (moved != kTotal) return (void)::close(s), -1;
    }
    ::close(s);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Best of three.
double best(int port, bool upload, bool socks, int target_port) {
    double b = 1e9;
    for (int i = 0; i < 3; ++i) {
        double t = transfer(port, upload, socks, target_port);
        if (t < 0) return -1;
        b = std::min(b, t);
    }
    return b;
}

std::optional<Child> openssh_forward(const BenchSshd& d, const std::string& flag, const std::string& forward) {
    SpawnOptions so;
    so.out = Stdio::Null;
    auto c = Child::spawn({"ssh", "-N", flag, forward, "-i", d.key(), "-p", std::to_string(d.port), "-o", "BatchMode=yes", "-o",
                           "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR",
                           fmt::format("{}@127.0.0.1", ::getpwuid(::geteuid())->pw_name)},
                          so);
    if (!c) return std::nullopt;
    return std::move(*c);
}

void row(const char* what, double ours8, double ours64, double theirs) {
    auto mibs = [](double t) { return t > 0 ? (kTotal / 1048576.0) / t : 0.0; };
    std::printf("| %-22s | %7.0f MiB/s | %7.0f MiB/s | %7.0f MiB/s | %.2f | %.2f |\n", what, mibs(ours8), mibs(ours64),
                mibs(theirs), theirs > 0 && ours8 > 0 ? theirs / ours8 : 0.0, theirs > 0 && ours64 > 0 ? theirs / ours64 : 0.0);
}

}  // namespace

int main() {
    auto sshd = BenchSshd::start(::getpwuid(::geteuid())->pw_name, "AllowTcpForwarding yes\n");
    Peer peer;
    host::HeadlessHost host;
    app::App app(host);
    app::AppState state(4);

    ssh::ConnectContext ctx;
    ctx.known_hosts = ssh::file_known_hosts_storage((sshd.dir / "known_hosts.json").string());
    ctx.host_key_ask = ssh::HostKeyAsk([](ssh::HostKeyQuestion) -> asio::awaitable<bool> { co_return true; });
    ssh::ConnectParams p;
    p.host = "127.0.0.1";
    p.port = static_cast<std::uint16_t>(sshd.port);
    p.user = ::getpwuid(::geteuid())->pw_name;
    p.auth = ssh::AuthType::Key;
    p.auth_type_text = "key";
    p.key_path = sshd.key();
    auto client = run_co(ssh::connect_ssh(p, ctx));
    if (!client) {
        std::fprintf(stderr, "connect: %s\n", client.error().text().c_str());
        return 1;
    }
    auto [close_signal, close_watch] = CancelSignal::create();
    tunnel::SessionLink link{"bench", *client, close_watch, std::make_shared<ssh::RemoteForwards>()};

    int our_local = free_port(), our_socks = free_port();
    auto opened = run_co(tunnel::open_tunnel(app, state, "bench", link,
                                             Json{{"id", "l"}, {"localPort", our_local}, {"remoteHost", "127.0.0.1"},
                                                  {"remotePort", peer.port()}}));
    auto opened_d = run_co(tunnel::open_tunnel(app, state, "bench", link, Json{{"id", "d"}, {"type", "dynamic"}, {"localPort", our_socks}}));
    if (opened || opened_d) {
        std::fprintf(stderr, "tunnel: %s\n", (opened ? *opened : *opened_d).c_str());
        return 1;
    }
    int their_local = free_port(), their_socks = free_port();
    auto ssh_l = openssh_forward(sshd, "-L", fmt::format("{}:127.0.0.1:{}", their_local, peer.port()));
    auto ssh_d = openssh_forward(sshd, "-D", fmt::format("127.0.0.1:{}", their_socks));
    if (!ssh_l || !ssh_d || !wait_port(their_local) || !wait_port(their_socks)) {
        std::fprintf(stderr, "ssh -L / -D did not start\n");
        return 1;
    }

    struct Case {
        const char* name;
        bool upload, socks;
        int ours, theirs;
    } cases[] = {
        {"local, upload", true, false, our_local, their_local},
        {"local, download", false, false, our_local, their_local},
        {"SOCKS5, upload", true, true, our_socks, their_socks},
        {"SOCKS5, download", false, true, our_socks, their_socks},
    };
    std::printf("| 256 MiB, best of 3     | ours, 8 KiB    | ours, 64 KiB   | OpenSSH        | ours÷OpenSSH 8K | ours÷OpenSSH 64K |\n");
    std::printf("|---|---|---|---|---|---|\n");
    for (auto& c : cases) {
        tunnel::tunnel_settings().relay_buffer = 8 * 1024;  // the earlier default
        double o8 = best(c.ours, c.upload, c.socks, peer.port());
        tunnel::tunnel_settings().relay_buffer = 64 * 1024;
        double o64 = best(c.ours, c.upload, c.socks, peer.port());
        double t = best(c.theirs, c.upload, c.socks, peer.port());
        row(c.name, o8, o64, t);
    }
    ssh_l->kill(15);
    ssh_d->kill(15);
    ssh_l->wait();
    ssh_d->wait();
    close_signal.cancel();
    sshd.stop();
    return 0;
}
