// Bulk exec channels against OpenSSH on the same loopback sshd, directly and through
// a jump host: 1 GiB up into `cat > /dev/null` (ours vs `ssh host 'cat > /dev/null'`
// fed from a pipe), 1 GiB down from `head -c` (ours vs `ssh host head -c ...` read
// from a pipe), and 1 GiB through `cat` both ways at once (ours vs `ssh host cat`).
// OpenSSH runs twice each round: as a fresh `ssh` (its connect and login counted, as
// a user typing the command pays them) and through a ControlMaster opened once
// beforehand (`ssh -o ControlPath=...`, the command on a connection already open, as
// ours is). The runs alternate ours and theirs, best of three each, with the load
// printed before and after. Nothing here asserts a speed.
//
// VORNIK_BENCH_MIB (1024) sets the size, VORNIK_BENCH_ROUNDS (3) the rounds and
// VORNIK_BENCH_ROWS (a part of a row's name, e.g. "upload, via -J") the rows run.
#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "bench_sshd.hpp"
#include "result.hpp"
#include "negotiated.hpp"
#include "proc_cpu.hpp"
#include "core/notify.hpp"
#include "core/process.hpp"
#include "core/runtime.hpp"
#include "ssh/client.hpp"
#include "ssh/connect.hpp"
#include "ssh/connection.hpp"
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

using namespace vornik;
using namespace vornik::bench;
using namespace std::chrono_literals;

namespace {

std::size_t total_bytes() {
    const char* m = std::getenv("VORNIK_BENCH_MIB");
    return (m ? std::strtoull(m, nullptr, 10) : 1024) << 20;
}

enum class Mode { Up, Down, Echo };

std::string remote_command(Mode m, std::size_t total) {
    switch (m) {
        case Mode::Up: return "cat > /dev/null";
        case Mode::Down: return fmt::format("head -c {} /dev/zero", total);
        case Mode::Echo: return "cat";
    }
    return {};
}

asio::awaitable<Result<std::size_t>> ours_once(ssh::SshClient& client, Mode mode, std::size_t total) {
    auto opened = co_await ssh::open_session_channel(client);
    if (!opened) co_return std::unexpected(opened.error());
    auto& ch = **opened;
    ch.set_receive_window(ssh::SshLoop::kBulkWindow);
    if (auto r = co_await ch.request_exec(remote_command(mode, total)); !r) co_return std::unexpected(r.error());
    std::size_t got = 0;
    if (mode != Mode::Down) {
        // The writer runs beside the reader, so an echo moves both ways at once.
        const std::string block(1 << 20, 'x');
        auto writer = [&ch, &block, total]() -> asio::awaitable<Result<Unit>> {
            for (std::size_t sent = 0; sent < total; sent += block.size()) {
                auto w = co_await ch.write_all(std::string_view(block).substr(0, std::min(block.size(), total - sent)));
                if (!w) co_return w;
            }
            co_return co_await ch.send_eof();
        };
        auto ex = co_await asio::this_coro::executor;
        auto done = std::make_shared<std::optional<Result<Unit>>>();
        auto notify = std::make_shared<AsyncNotify>();
        asio::co_spawn(ex, writer(), [done, notify](std::exception_ptr, Result<Unit> r) {
            *done = std::move(r);
            notify->notify_all();
        });
        while (true) {
            auto d = co_await ch.read_some();
            if (!d) co_return std::unexpected(d.error());
            if (d->empty()) break;
            got += d->size();
        }
        while (!*done) {
            auto g = notify->generation();
            if (*done) break;
            co_await notify->async_wait(g, asio::use_awaitable);
        }
        if (!**done) co_return std::unexpected((*done)->error());
        co_return mode == Mode::Echo ? got : total;
    }
    while (true) {
        auto d = co_await ch.read_some();
        if (!d) co_return std::unexpected(d.error());
        if (d->empty()) break;
        got += d->size();
    }
    co_return got;
}

// Seconds for one run of ours, or a negative number on failure.
double ours(ssh::SshClient& client, Mode mode, std::size_t total) {
    auto start = std::chrono::steady_clock::now();
    auto r = run_co(ours_once(client, mode, total));
    if (!r || *r != total) {
        std::fprintf(stderr, "ours: %s\n", r ? fmt::format("{} of {} bytes", *r, total).c_str() : r.error().message().c_str());
        return -1;
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double theirs(const std::vector<std::string>& ssh_argv, Mode mode, std::size_t total) {
    auto argv = ssh_argv;
    argv.push_back(remote_command(mode, total));
    SpawnOptions so;
    so.in = mode == Mode::Down ? Stdio::Null : Stdio::Pipe;
    so.out = Stdio::Pipe;
    so.err = Stdio::Inherit;
    auto start = std::chrono::steady_clock::now();
    auto c = Child::spawn(argv, so);
    if (!c) return -1;
    std::thread writer;
    if (mode != Mode::Down) {
        writer = std::thread([fd = std::move(c->stdin_pipe()), total]() mutable {
            std::string block(1 << 20, 'x');
            for (std::size_t sent = 0; sent < total;) {
                auto n = ::write(fd.get(), block.data(), std::min(block.size(), total - sent));
                if (n <= 0) break;
                sent += static_cast<std::size_t>(n);
            }
        });
    }
    std::vector<char> buf(1 << 20);
    std::size_t got = 0;
    while (true) {
        auto n = ::read(c->stdout_pipe().get(), buf.data(), buf.size());
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (writer.joinable()) writer.join();
    int code = c->wait();
    std::size_t want = mode == Mode::Up ? 0 : total;
    if (code != 0 || got != want) {
        std::fprintf(stderr, "ssh: exit %d, %zu of %zu bytes\n", code, got, want);
        return -1;
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string load() {
    std::ifstream f("/proc/loadavg");
    std::string a, b, c;
    f >> a >> b >> c;
    return a + " " + b + " " + c;
}

}  // namespace

int main() {
    auto user = bench_login_user();
    auto sshd = BenchSshd::start(user, "AllowTcpForwarding yes\n");
    const std::size_t total = total_bytes();

    ssh::ConnectContext ctx;
    ctx.known_hosts = ssh::file_known_hosts_storage((sshd.dir / "known_hosts.json").string());
    ctx.host_key_ask = ssh::HostKeyAsk([](ssh::HostKeyQuestion) -> asio::awaitable<bool> { co_return true; });
    ssh::ConnectParams p;
    p.host = "127.0.0.1";
    p.port = static_cast<std::uint16_t>(sshd.port);
    p.user = user;
    p.auth = ssh::AuthType::Key;
    p.auth_type_text = "key";
    p.key_path = sshd.key();
    auto direct = run_co(ssh::connect_ssh_with_hops(p, ctx));
    auto chained_params = p;
    chained_params.jumps = {p};
    auto chained = run_co(ssh::connect_ssh_with_hops(chained_params, ctx));
    if (!direct || !chained) {
        std::fprintf(stderr, "connect: %s\n", (!direct ? direct.error() : chained.error()).text().c_str());
        return 1;
    }
    auto cfg = (sshd.dir / "ssh_config").string();
    std::ofstream(cfg) << fmt::format(
        "Host *\n  IdentityFile {}\n  BatchMode yes\n  StrictHostKeyChecking no\n  UserKnownHostsFile /dev/null\n  LogLevel ERROR\n",
        sshd.key());
    auto target = fmt::format("{}@127.0.0.1", user);
    std::vector<std::string> ssh_direct{"ssh", "-F", cfg, "-p", std::to_string(sshd.port), target};
    std::vector<std::string> ssh_jump{"ssh", "-F", cfg, "-J", fmt::format("{}@localhost:{}", user, sshd.port),
                                      "-p", std::to_string(sshd.port), target};

    // One master per path, opened before the first round and ended after the last;
    // every OpenSSH command of the "ControlMaster" column runs through it.
    auto master_for = [&](const std::vector<std::string>& base, const std::string& name) -> std::optional<Child> {
        auto path = (sshd.dir / name).string();
        auto argv = base;
        argv.insert(argv.begin() + 1, {"-N", "-o", "ControlMaster=yes", "-o", "ControlPath=" + path});
        SpawnOptions so;
        so.in = Stdio::Null;
        so.out = Stdio::Null;
        so.err = Stdio::Inherit;
        auto c = Child::spawn(argv, so);
        if (!c) return std::nullopt;
        auto check = base;
        check.insert(check.begin() + 1, {"-o", "ControlPath=" + path, "-O", "check"});
        for (int i = 0; i < 200; ++i) {
            auto answer = run_capture(check, {}, 10000ms);
            if (answer && answer->code == 0) return std::move(*c);
            std::this_thread::sleep_for(50ms);
        }
        c->kill(15);
        c->wait();
        return std::nullopt;
    };
    auto through = [&](const std::vector<std::string>& base, const std::string& name) {
        auto argv = base;
        argv.insert(argv.begin() + 1, {"-o", "ControlMaster=no", "-o", "ControlPath=" + (sshd.dir / name).string()});
        return argv;
    };
    auto master_direct = master_for(ssh_direct, "cm-direct");
    auto master_jump = master_for(ssh_jump, "cm-jump");
    if (!master_direct || !master_jump) {
        std::fprintf(stderr, "the ControlMaster did not start\n");
        return 1;
    }
    const auto mux_direct = through(ssh_direct, "cm-direct"), mux_jump = through(ssh_jump, "cm-jump");
    const int rounds = [] {
        const char* r = std::getenv("VORNIK_BENCH_ROUNDS");
        return std::max(1, r ? std::atoi(r) : 3);
    }();

    std::printf("cipher / MAC received, ours: %s (via -J: %s)\n", our_algorithms(*direct->client).c_str(),
                our_algorithms(*chained->client).c_str());
    std::printf("cipher / MAC received, OpenSSH: %s (via -J: %s)\n", openssh_algorithms(ssh_direct).c_str(),
                openssh_algorithms(ssh_jump).c_str());
    std::printf("load before: %s\n\n", load().c_str());
    std::printf("| %zu MiB, best of %d, alternating | ours | `ssh`, fresh | `ssh`, ControlMaster | ours÷fresh | ours÷ControlMaster "
                "| server CPU ms a run (sshd and the command): ours / fresh / ControlMaster |\n",
                total >> 20, rounds);
    std::printf("|---|---|---|---|---|---|---|\n");
    struct Row {
        const char* name;
        Mode mode;
        bool chain;
    } rows[] = {
        {"exec upload, direct", Mode::Up, false},       {"exec download, direct", Mode::Down, false},
        {"exec echo (cat), direct", Mode::Echo, false}, {"exec upload, via -J", Mode::Up, true},
        {"exec download, via -J", Mode::Down, true},    {"exec echo (cat), via -J", Mode::Echo, true},
    };
    const char* only = std::getenv("VORNIK_BENCH_ROWS");
    for (auto& r : rows) {
        if (only && *only && !std::string_view(r.name).contains(only)) continue;
        auto& client = *(r.chain ? chained->client : direct->client);
        double o = 1e9, t = 1e9, m = 1e9;
        std::vector<double> ours_s, mux_s;  // per round, for the rounds both sides finished
        // The server side's CPU (sshd and the command) for each column, summed over the
        // rounds (it shares the machine: what a client asks of it is part of a row's cost).
        double so = 0, st = 0, sm = 0;
        const pid_t server = sshd.child->pid();
        auto timed = [&](double& cpu, auto&& run) {
            double before = tree_cpu_seconds(server);
            double s = run();
            cpu += tree_cpu_seconds(server) - before;
            return s;
        };
        for (int i = 0; i < rounds; ++i) {
            // The order turns each round, so a change in the load weighs on every column.
            double c = -1;
            auto run_theirs = [&] {
                double b = timed(st, [&] { return theirs(r.chain ? ssh_jump : ssh_direct, r.mode, total); });
                c = timed(sm, [&] { return theirs(r.chain ? mux_jump : mux_direct, r.mode, total); });
                if (b > 0) t = std::min(t, b);
                if (c > 0) m = std::min(m, c);
            };
            if (i % 2) run_theirs();
            double a = timed(so, [&] { return ours(client, r.mode, total); });
            if (a > 0) o = std::min(o, a);
            if (i % 2 == 0) run_theirs();
            if (a > 0 && c > 0) ours_s.push_back(a), mux_s.push_back(c);
        }
        auto mibs = [&](double s) { return s < 1e8 ? (total / 1048576.0) / s : 0.0; };
        auto share = [&](double x, double y) { return mibs(y) > 0 ? mibs(x) / mibs(y) : 0.0; };
        std::printf("| %-24s | %6.0f MiB/s | %6.0f MiB/s | %6.0f MiB/s | %.2f | %.2f | %.0f / %.0f / %.0f |\n", r.name, mibs(o), mibs(t),
                    mibs(m), share(o, t), share(o, m), so * 1000 / rounds, st * 1000 / rounds, sm * 1000 / rounds);
        auto med = [](std::vector<double> v) {
            std::sort(v.begin(), v.end());
            return v.empty() ? -1.0 : v[(v.size() - 1) / 2];
        };
        // "exec upload, via -J" → "exec-upload-via-j"
        std::string key;
        for (char ch : std::string_view(r.name))
            if (std::isalnum(static_cast<unsigned char>(ch))) key += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            else if (!key.empty() && key.back() != '-') key += '-';
        emit({.key = key,
              .what = fmt::format("{} MiB {} vs `ssh` through a ControlMaster", total >> 20, r.name),
              .unit = "MiB/s",
              .ours = mibs(med(ours_s)),
              .reference = mibs(med(mux_s)),
              .ratios = per_round(mux_s, ours_s),
              .ratio = "ours / ssh rate",
              .fault = static_cast<int>(ours_s.size()) < rounds ? "a round failed" : ""});
        std::fflush(stdout);
    }
    std::printf("\nload after: %s\n", load().c_str());
    for (auto* c : {&*master_direct, &*master_jump}) {
        c->kill(15);
        c->wait();
    }
    ssh::disconnect_connection(chained->hops, chained->client);
    ssh::disconnect_connection(direct->hops, direct->client);
    sshd.stop();
    return 0;
}
