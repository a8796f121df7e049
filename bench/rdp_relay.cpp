// Throughput of an RDP desktop's loopback relay against `ssh -L` on the same loopback
// sshd: 256 MiB from the server to the bridge and 256 MiB from the bridge to the
// server, with the relay's copy buffer at 8 KiB and at 64 KiB. The "bridge" here is
// this program: it connects, presents the token and moves the bytes. Prints a table
// with the machine's load; nothing here asserts a speed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <cstdio>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

#include "bench_sshd.hpp"
#include "result.hpp"
#include "core/cancel.hpp"
#include "core/process.hpp"
#include "core/runtime.hpp"
#include "desktop/rdp_bridge.hpp"
#include "ssh/connect.hpp"
#include "tunnel/tunnels.hpp"

using namespace vornik;
using namespace std::chrono_literals;

namespace {

using namespace vornik::bench;

// scripts/bench --quick moves a quarter of it.
const std::size_t kTotal = vornik::bench::quick() ? 64u << 20 : 256u << 20;

// The RDP server's place: "u" reads kTotal bytes and answers "k" (the relay does not
// half-close, so the end of the upload cannot be an end of stream); "d" sends kTotal.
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
                        std::size_t got = 0;
                        while (got < kTotal) {
                            auto n = ::recv(c, buf.data(), std::min(buf.size(), kTotal - got), 0);
                            if (n <= 0) break;
                            got += static_cast<std::size_t>(n);
                        }
                        ::send(c, "k", 1, MSG_NOSIGNAL);
                    } else {
                        for (std::size_t sent = 0; sent < kTotal;) {
                            auto n = ::send(c, buf.data(), std::min(buf.size(), kTotal - sent), MSG_NOSIGNAL);
                            if (n <= 0) break;
                            sent += static_cast<std::size_t>(n);
                        }
                    }
                    char end;
                    (void)::recv(c, &end, 1, 0);  // until the client goes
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

// Seconds for one transfer through an already connected socket (token sent, if any).
double move_bytes(int s, bool upload) {
    auto start = std::chrono::steady_clock::now();
    char mode = upload ? 'u' : 'd';
    if (::send(s, &mode, 1, MSG_NOSIGNAL) != 1) return -1;
    std::vector<char> buf(1 << 16);
    std::size_t moved = 0;
    if (upload) {
        while (moved < kTotal) {
            auto n = ::send(s, buf.data(), std::min(buf.size(), kTotal - moved), MSG_NOSIGNAL);
            if (n <= 0) return -1;
            moved += static_cast<std::size_t>(n);
        }
        char ack = 0;
        if (::recv(s, &ack, 1, MSG_WAITALL) != 1) return -1;
    } else {
        while (moved < kTotal) {
            auto n = ::recv(s, buf.data(), std::min(buf.size(), kTotal - moved), 0);
            if (n <= 0) return -1;
            moved += static_cast<std::size_t>(n);
        }
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// One relay per transfer, as one desktop has one.
double through_relay(const std::shared_ptr<ssh::SshClient>& client, int target_port, bool upload, std::uint32_t window) {
    auto& io = Runtime::instance().io();
    auto listener = std::make_shared<boost::asio::ip::tcp::acceptor>(
        io, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    const int port = listener->local_endpoint().port();
    const std::string token = desktop::make_relay_token();
    desktop::RdpRelayTarget target;
    target.host = "127.0.0.1";
    target.port = static_cast<std::uint16_t>(target_port);
    target.client = client;
    target.window = window;
    auto [signal, watch] = CancelSignal::create();
    auto raise = std::make_shared<CancelSignal>(std::move(signal));
    auto ended = std::make_shared<std::promise<void>>();
    auto ended_f = ended->get_future();
    Runtime::instance().spawn([listener, token, target, watch, raise, ended]() -> boost::asio::awaitable<void> {
        co_await desktop::run_rdp_relay(listener, token, target, watch, raise);
        ended->set_value();
    });
    int s = dial(port);
    if (s < 0 || ::send(s, token.data(), token.size(), MSG_NOSIGNAL) != 64) return -1;
    double t = move_bytes(s, upload);
    ::close(s);
    ended_f.wait();
    return t;
}

double through_port(int port, bool upload) {
    int s = dial(port);
    if (s < 0) return -1;
    double t = move_bytes(s, upload);
    ::close(s);
    return t;
}

// Best of three.
template <typename F>
double best3(F once) {
    double b = 1e9;
    for (int i = 0; i < 3; ++i) {
        double t = once();
        if (t < 0) return -1;
        b = std::min(b, t);
    }
    return b;
}

double mibs(double t) { return t > 0 ? (kTotal / 1048576.0) / t : 0.0; }

}  // namespace

int main() {
    auto sshd = BenchSshd::start(::getpwuid(::geteuid())->pw_name, "AllowTcpForwarding yes\n");
    Peer peer;
    ssh::ConnectContext ctx;
    ctx.known_hosts = ssh::file_known_hosts_storage((sshd.dir / "known_hosts.json").string());
    ctx.host_key_ask = ssh::HostKeyAsk([](ssh::HostKeyQuestion) -> boost::asio::awaitable<bool> { co_return true; });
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
    const int their_local = free_port();
    SpawnOptions so;
    so.out = Stdio::Null;
    auto ssh_l = Child::spawn({"ssh", "-N", "-L", fmt::format("{}:127.0.0.1:{}", their_local, peer.port()), "-i", sshd.key(), "-p",
                               std::to_string(sshd.port), "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no", "-o",
                               "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR",
                               fmt::format("{}@127.0.0.1", ::getpwuid(::geteuid())->pw_name)},
                              so);
    if (!ssh_l || !wait_port(their_local)) {
        std::fprintf(stderr, "ssh -L did not start\n");
        return 1;
    }

    std::printf("load before: %s\n", loadavg().c_str());
    std::printf("| %zu MiB, best of 3 | relay, 8 KiB | relay, 64 KiB | ssh -L | 8 KiB ÷ ssh -L | 64 KiB ÷ ssh -L |\n", kTotal >> 20);
    std::printf("|---|---|---|---|---|---|\n");
    struct Case {
        const char* name;
        bool upload;
    } cases[] = {{"server to bridge", false}, {"bridge to server", true}};
    // The channel's window as a lan desktop has it.
    const std::uint32_t window = 1024 * 1024;
    for (const auto& c : cases) {
        tunnel::tunnel_settings().relay_buffer = 8 * 1024;
        double r8 = best3([&] { return through_relay(*client, peer.port(), c.upload, window); });
        // The 64 KiB relay and ssh -L round by round, the order turning each round.
        tunnel::tunnel_settings().relay_buffer = 64 * 1024;
        std::vector<double> relay_s, ssh_s;
        for (int i = 0; i < 3; ++i) {
            auto theirs = [&] { ssh_s.push_back(through_port(their_local, c.upload)); };
            if (i % 2) theirs();
            relay_s.push_back(through_relay(*client, peer.port(), c.upload, window));
            if (i % 2 == 0) theirs();
        }
        const bool failed = std::ranges::any_of(relay_s, [](double x) { return x < 0; }) ||
                            std::ranges::any_of(ssh_s, [](double x) { return x < 0; });
        double r64 = failed ? -1 : *std::ranges::min_element(relay_s);
        double t = failed ? -1 : *std::ranges::min_element(ssh_s);
        emit({.key = c.upload ? "bridge-to-server" : "server-to-bridge",
              .what = fmt::format("{} MiB {} through the RDP desktop's relay (64 KiB buffer) vs `ssh -L`", kTotal >> 20, c.name),
              .unit = "MiB/s",
              .ours = mibs(median_value(relay_s)),
              .reference = mibs(median_value(ssh_s)),
              .ratios = per_round(ssh_s, relay_s),
              .ratio = "ours / ssh rate",
              .fault = failed ? "a transfer failed" : ""});
        std::printf("| %s | %.0f MiB/s | %.0f MiB/s | %.0f MiB/s | %.2f | %.2f |\n", c.name, mibs(r8), mibs(r64), mibs(t),
                    t > 0 && r8 > 0 ? t / r8 : 0.0, t > 0 && r64 > 0 ? t / r64 : 0.0);
    }
    std::printf("load after: %s\n", loadavg().c_str());
    ssh_l->kill(15);
    ssh_l->wait();
    sshd.stop();
    return 0;
}
