// Throughput of our tunnels against OpenSSH's on the same loopback sshd: 256 MiB
// through a local tunnel (ours vs `ssh -L`) and through SOCKS5 (ours vs `ssh -D`),
// uploads and downloads, with the relay buffer at 8 KiB and at 64 KiB. The runs of
// one row alternate ours and theirs (the order turning each round), so a change in
// the machine's load weighs on both; the load is printed before and after every row.
// Prints a table with the best and the median of the rounds; nothing here asserts a
// speed.
//
// VORNIK_BENCH_MIB (256), VORNIK_BENCH_ROUNDS (3) and VORNIK_BENCH_ROWS (a part of a
// row's name, e.g. "SOCKS5, download") change what is run; VORNIK_BENCH_8K=0 leaves
// out the 8 KiB column.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string_view>
#include <thread>
#include <vector>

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

std::size_t env_number(const char* name, std::size_t fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}

const std::size_t kTotal = env_number("VORNIK_BENCH_MIB", 256) << 20;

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

// The seconds of every round of one way of moving the data.
struct Times {
    std::vector<double> s;
    bool failed = false;
    void add(double t) {
        if (t < 0) failed = true;
        else s.push_back(t);
    }
    double best() const { return failed || s.empty() ? -1 : *std::min_element(s.begin(), s.end()); }
    double median() const {
        if (failed || s.empty()) return -1;
        auto v = s;
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    }
};

double mibs(double t) { return t > 0 ? (kTotal / 1048576.0) / t : 0.0; }
// Seconds of theirs over seconds of ours: our rate as a multiple of theirs.
double ratio(double ours, double theirs) { return ours > 0 && theirs > 0 ? theirs / ours : 0.0; }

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
    const char* only = std::getenv("VORNIK_BENCH_ROWS");
    const int rounds = static_cast<int>(std::max<std::size_t>(1, env_number("VORNIK_BENCH_ROUNDS", 3)));
    const bool with_8k = env_number("VORNIK_BENCH_8K", 1) != 0;
    std::printf("load before: %s\n\n", loadavg().c_str());
    std::printf("| %zu MiB, best of %d (median) | ours, 8 KiB | ours, 64 KiB | OpenSSH | ours÷OpenSSH 8K | ours÷OpenSSH 64K | load before → after |\n",
                kTotal >> 20, rounds);
    std::printf("|---|---|---|---|---|---|---|\n");
    std::fflush(stdout);
    for (auto& c : cases) {
        if (only && *only && !std::string_view(c.name).contains(only)) continue;
        auto load_before = loadavg();
        Times o8, o64, t;
        auto ours = [&](std::size_t buffer, Times& into) {
            tunnel::tunnel_settings().relay_buffer = 64 * 1024;
            tunnel::tunnel_settings().relay_on_loop = buffer != 8 * 1024;
            into.add(transfer(c.ours, c.upload, c.socks, peer.port()));
        };
        for (int i = 0; i < rounds; ++i) {
            // Ours first in even rounds, theirs first in odd ones.
            if (i % 2) t.add(transfer(c.theirs, c.upload, c.socks, peer.port()));
            ours(64 * 1024, o64);
            if (with_8k) ours(8 * 1024, o8);  // the earlier default
            if (i % 2 == 0) t.add(transfer(c.theirs, c.upload, c.socks, peer.port()));
        }
        auto cell = [](const Times& x) {
            return x.s.empty() && !x.failed ? std::string("-") : fmt::format("{:.0f} ({:.0f}) MiB/s", mibs(x.best()), mibs(x.median()));
        };
        auto share = [&](const Times& x) {
            return x.s.empty() && !x.failed ? std::string("-")
                                            : fmt::format("{:.2f} ({:.2f})", ratio(x.best(), t.best()), ratio(x.median(), t.median()));
        };
        std::printf("| %s | %s | %s | %s | %s | %s | %s → %s |\n", c.name, cell(o8).c_str(), cell(o64).c_str(), cell(t).c_str(),
                    share(o8).c_str(), share(o64).c_str(), load_before.substr(0, load_before.find(' ')).c_str(),
                    loadavg().substr(0, loadavg().find(' ')).c_str());
        std::fflush(stdout);
    }
    std::printf("\nload after: %s\n", loadavg().c_str());
    ssh_l->kill(15);
    ssh_d->kill(15);
    ssh_l->wait();
    ssh_d->wait();
    close_signal.cancel();
    sshd.stop();
    return 0;
}
