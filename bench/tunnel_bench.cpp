// Throughput of our tunnels against OpenSSH's on the same loopback sshd: 256 MiB
// through a local tunnel (ours vs `ssh -L`) and through SOCKS5 (ours vs `ssh -D`),
// uploads and downloads. The runs of one row alternate ours and theirs (the order
// turning each round), so a change in the machine's load weighs on both; the load is
// printed before and after every row. Prints the best and the median of the rounds,
// the CPU time the tunnel itself spent (a figure the load moves less than a rate),
// and how often each side and sshd slept waiting for the other; nothing here asserts
// a speed.
//
// VORNIK_BENCH_MIB (256), VORNIK_BENCH_ROUNDS (3) and VORNIK_BENCH_ROWS (a part of a
// row's name, e.g. "SOCKS5, download") change what is run. VORNIK_BENCH_DELAY_MS puts a
// relay with that delay each way between both clients and sshd, for a link whose round
// trip the windows must cover (the relay's threads then count in our CPU column).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string_view>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/app.hpp"
#include "bench_sshd.hpp"
#include "delay_relay.hpp"
#include "negotiated.hpp"
#include "proc_cpu.hpp"
#include "result.hpp"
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

// CPU time, for a figure the machine's load moves less than a rate: what the tunnel's
// own threads spent (ours: this process's threads but the client's and the far
// end's; theirs: the `ssh` process), in seconds. The sshd serving each side is
// counted apart: it shares the machine, and what the client asks of it (a window's
// size, its adjustments) is part of what a row costs.
std::mutex g_peer_mutex;
std::set<pid_t> g_not_tunnel;  // the far end's threads and the client's (main) thread

double ticks_of(const std::string& stat_path) {
    std::ifstream in(stat_path);
    std::string line;
    std::getline(in, line);
    auto close = line.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::strtod(field.c_str(), nullptr);
        if (i == 15) stime = std::strtod(field.c_str(), nullptr);
    }
    return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double our_cpu() {
    double sum = 0;
    std::lock_guard lock(g_peer_mutex);
    for (auto& e : fs::directory_iterator("/proc/self/task")) {
        pid_t tid = static_cast<pid_t>(std::strtol(e.path().filename().c_str(), nullptr, 10));
        if (!g_not_tunnel.contains(tid)) sum += ticks_of((e.path() / "stat").string());
    }
    return sum;
}

double their_cpu(pid_t pid) { return ticks_of(fmt::format("/proc/{}/stat", pid)); }

// Times a thread went to sleep for want of work (voluntary context switches). Whichever
// end of a row hardly ever sleeps is the one the stream waits on: a download whose
// serving sshd never sleeps runs at sshd's pace, whichever client reads it.
double sleeps_of(const std::string& status_path) {
    std::ifstream in(status_path);
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with("voluntary_ctxt_switches:")) return std::strtod(line.c_str() + 24, nullptr);
    return 0;
}

double our_sleeps() {
    double sum = 0;
    std::lock_guard lock(g_peer_mutex);
    for (auto& e : fs::directory_iterator("/proc/self/task")) {
        pid_t tid = static_cast<pid_t>(std::strtol(e.path().filename().c_str(), nullptr, 10));
        if (!g_not_tunnel.contains(tid)) sum += sleeps_of((e.path() / "status").string());
    }
    return sum;
}

double their_sleeps(pid_t pid) { return sleeps_of(fmt::format("/proc/{}/status", pid)); }

double tree_sleeps(pid_t root) {
    double sum = 0;
    for (pid_t p : tree_processes(root)) sum += sleeps_of(fmt::format("/proc/{}/status", p));
    return sum;
}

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
                    {
                        std::lock_guard lock(g_peer_mutex);
                        g_not_tunnel.insert(::gettid());
                    }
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

std::optional<Child> openssh_forward(const BenchSshd& d, int port, const std::string& flag, const std::string& forward) {
    SpawnOptions so;
    so.out = Stdio::Null;
    auto c = Child::spawn({"ssh", "-N", flag, forward, "-i", d.key(), "-p", std::to_string(port), "-o", "BatchMode=yes", "-o",
                           "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR",
                           fmt::format("{}@127.0.0.1", ::getpwuid(::geteuid())->pw_name)},
                          so);
    if (!c) return std::nullopt;
    return std::move(*c);
}

// The seconds and the CPU seconds of every round of one way of moving the data.
struct Times {
    std::vector<double> s, cpu, server, sleeps, server_sleeps;
    bool failed = false;
    void add(double t, double c, double srv, double sl, double srv_sl) {
        if (t < 0) failed = true;
        else s.push_back(t), cpu.push_back(c), server.push_back(srv), sleeps.push_back(sl), server_sleeps.push_back(srv_sl);
    }
    static double median_of(const std::vector<double>& x) {
        if (x.empty()) return -1;
        auto v = x;
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    }
    double median_cpu() const { return failed ? -1 : median_of(cpu); }
    double median_server() const { return failed ? -1 : median_of(server); }
    double median_sleeps() const { return failed ? -1 : median_of(sleeps); }
    double median_server_sleeps() const { return failed ? -1 : median_of(server_sleeps); }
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
    const auto delay = std::chrono::milliseconds(env_number("VORNIK_BENCH_DELAY_MS", 0));
    std::optional<DelayRelay> relay;
    if (delay.count() > 0) relay.emplace(sshd.port, delay);
    const int ssh_port = relay ? relay->port : sshd.port;
    Peer peer;
    host::HeadlessHost host;
    app::App app(host);
    app::AppState state(4);

    ssh::ConnectContext ctx;
    ctx.known_hosts = ssh::file_known_hosts_storage((sshd.dir / "known_hosts.json").string());
    ctx.host_key_ask = ssh::HostKeyAsk([](ssh::HostKeyQuestion) -> asio::awaitable<bool> { co_return true; });
    ssh::ConnectParams p;
    p.host = "127.0.0.1";
    p.port = static_cast<std::uint16_t>(ssh_port);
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
    auto ssh_l = openssh_forward(sshd, ssh_port, "-L", fmt::format("{}:127.0.0.1:{}", their_local, peer.port()));
    auto ssh_d = openssh_forward(sshd, ssh_port, "-D", fmt::format("127.0.0.1:{}", their_socks));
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
    {
        std::lock_guard lock(g_peer_mutex);
        g_not_tunnel.insert(::gettid());  // the client
    }
    std::printf("cipher / MAC received, ours: %s\n", our_algorithms(**client).c_str());
    std::printf("cipher / MAC received, OpenSSH: %s\n",
                openssh_algorithms({"ssh", "-i", sshd.key(), "-p", std::to_string(ssh_port), "-o", "BatchMode=yes", "-o",
                                    "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                                    fmt::format("{}@127.0.0.1", ::getpwuid(::geteuid())->pw_name)})
                    .c_str());
    if (delay.count() > 0) std::printf("delay each way: %lld ms\n", static_cast<long long>(delay.count()));
    std::printf("load before: %s\n\n", loadavg().c_str());
    std::printf("| %zu MiB, best of %d (median) | ours | OpenSSH | ours÷OpenSSH | CPU ms, ours / OpenSSH (median) | sshd CPU ms, ours / OpenSSH | sleeps, ours / OpenSSH | sshd sleeps, ours / OpenSSH | load before → after |\n",
                kTotal >> 20, rounds);
    std::printf("|---|---|---|---|---|---|---|---|---|\n");
    std::fflush(stdout);
    for (auto& c : cases) {
        if (only && *only && !std::string_view(c.name).contains(only)) continue;
        auto load_before = loadavg();
        Times ours, theirs;
        pid_t their_pid = (c.socks ? ssh_d : ssh_l)->pid();
        pid_t sshd_pid = sshd.child->pid();
        auto once_ours = [&](Times& into) {
            double before = our_cpu(), server = tree_cpu_seconds(sshd_pid);
            double slept = our_sleeps(), server_slept = tree_sleeps(sshd_pid);
            double t = transfer(c.ours, c.upload, c.socks, peer.port());
            into.add(t, our_cpu() - before, tree_cpu_seconds(sshd_pid) - server, our_sleeps() - slept,
                     tree_sleeps(sshd_pid) - server_slept);
        };
        auto once_theirs = [&] {
            double before = their_cpu(their_pid), server = tree_cpu_seconds(sshd_pid);
            double slept = their_sleeps(their_pid), server_slept = tree_sleeps(sshd_pid);
            double t = transfer(c.theirs, c.upload, c.socks, peer.port());
            theirs.add(t, their_cpu(their_pid) - before, tree_cpu_seconds(sshd_pid) - server, their_sleeps(their_pid) - slept,
                       tree_sleeps(sshd_pid) - server_slept);
        };
        for (int i = 0; i < rounds; ++i) {
            // Ours first in even rounds, theirs first in odd ones.
            if (i % 2) once_theirs();
            once_ours(ours);
            if (i % 2 == 0) once_theirs();
        }
        auto print = [&](const char* name, const Times& x) {
            std::printf("| %s | %.0f (%.0f) MiB/s | %.0f (%.0f) MiB/s | %.2f (%.2f) | %.0f / %.0f | %.0f / %.0f | %.0f / %.0f | %.0f / %.0f | %s → %s |\n", name, mibs(x.best()),
                        mibs(x.median()), mibs(theirs.best()), mibs(theirs.median()), ratio(x.best(), theirs.best()),
                        ratio(x.median(), theirs.median()), x.median_cpu() * 1000, theirs.median_cpu() * 1000,
                        x.median_server() * 1000, theirs.median_server() * 1000, x.median_sleeps(), theirs.median_sleeps(),
                        x.median_server_sleeps(), theirs.median_server_sleeps(),
                        load_before.substr(0, load_before.find(' ')).c_str(), loadavg().substr(0, loadavg().find(' ')).c_str());
        };
        print(c.name, ours);
        std::string key = c.name;
        std::erase(key, ',');
        std::replace(key.begin(), key.end(), ' ', '-');
        std::transform(key.begin(), key.end(), key.begin(), [](unsigned char ch) { return std::tolower(ch); });
        emit({.key = key,
              .what = fmt::format("{} MiB through a {} tunnel, {}{}, vs `ssh {}`", kTotal >> 20, c.socks ? "SOCKS5" : "local",
                                  c.upload ? "upload" : "download",
                                  delay.count() > 0 ? fmt::format(", {} ms each way", delay.count()) : "", c.socks ? "-D" : "-L"),
              .unit = "MiB/s",
              .ours = mibs(ours.median()),
              .reference = mibs(theirs.median()),
              .ratios = per_round(theirs.s, ours.s),
              .ratio = "ours / ssh rate",
              .fault = ours.failed || theirs.failed ? "a transfer failed" : ""});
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
