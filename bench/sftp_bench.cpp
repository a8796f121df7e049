// Transfers against OpenSSH's `sftp` on the same sshd (sftp-server, each client with the
// ciphers it offers by default, both printed; a /bin/sh login, files on /dev/shm), side
// by side in alternating rounds:
// 1 GiB get and put on loopback, the same through a relay that holds each direction
// 5 ms (10 ms round trip; the kernel here has no netem), 2,000 files of 16 KiB in 10
// folders with 1, 4 and 8 slots against `sftp put -r`, and the peak resident growth of
// one transfer. Both sides include their connect and login. Prints medians, ratios, the CPU
// the serving sshd (with its sftp-server) and each client spent for each side of a row,
// and the machine's load; VORNIK_BENCH_CIPHER=name makes the sshd take that cipher only
// (like with like), VORNIK_BENCH_ROUNDS sets the rounds (default 3), VORNIK_BENCH_SLOTS
// one slot count for the small files, VORNIK_BENCH_BIG=get|put one direction of the
// large file, VORNIK_BENCH_LINK=loopback|relay one of its links (for a profile), and
// VORNIK_BENCH_ONE_CHANNEL=1 puts through the job's channel only.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "app/app_state.hpp"
#include "core/runtime.hpp"
#include "bench_sshd.hpp"
#include "delay_relay.hpp"
#include "negotiated.hpp"
#include "proc_cpu.hpp"
#include "remotefs/engines.hpp"
#include "remotefs/queues.hpp"
#include "remotefs/transfers.hpp"
#include "ssh/connect.hpp"
#include "ssh/connection.hpp"
#include "result.hpp"

using namespace vornik;
using namespace vornik::bench;
using Clock = std::chrono::steady_clock;

namespace {

// scripts/bench --quick moves a quarter of it.
const std::uint64_t kBig = quick() ? 256ull << 20 : 1ull << 30;
BenchSshd* g_sshd = nullptr;  // stopped on a failed round too
constexpr int kSmallFiles = 2000, kSmallFolders = 10, kSmallSize = 16 * 1024;

long status_kib(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
    return 0;
}

// Voluntary context switches of this process so far (all its threads; not its children's): on
// loopback a round trip costs mostly thread hand-overs, so their count a file says how
// many our side pays, whatever the load.
long context_switches() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return u.ru_nvcsw;  // the voluntary ones: preemptions count the load, not us
}

// CPU milliseconds of this process (all its threads) or of its reaped children (an
// `sftp` with its `ssh`; the sshd is reaped only at the end).
double cpu_ms(int who) {
    rusage u{};
    ::getrusage(who, &u);
    auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
    return ms(u.ru_utime) + ms(u.ru_stime);
}

struct Rig {
    BenchSshd* sshd;
    ssh::ConnectContext ctx;
    std::string shm;

    ssh::ConnectParams params(int port) const {
        ssh::ConnectParams p;
        p.host = "127.0.0.1";
        p.port = static_cast<std::uint16_t>(port);
        p.user = sshd->user;
        p.auth = ssh::AuthType::Key;
        p.auth_type_text = "key";
        p.key_path = sshd->key();
        return p;
    }
    std::shared_ptr<ssh::SshConnection> connect(int port) {
        auto c = run_co(ssh::connect_ssh(params(port), ctx));
        if (!c) {
            std::fprintf(stderr, "connect: %s\n", c.error().text().c_str());
            return nullptr;
        }
        return ssh::SshConnection::create("", {}, *c);
    }
    std::vector<std::string> sftp_argv(int port, const std::string& batch) const {
        return {"sftp", "-q", "-b", batch, "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no", "-o",
                "UserKnownHostsFile=/dev/null", "-i", sshd->key(), "-P",
                std::to_string(port), sshd->user + "@127.0.0.1"};
    }
    bool sftp_batch(int port, const std::string& commands) {
        auto batch = shm + "/batch";
        std::ofstream(batch) << commands;
        auto r = run_capture(sftp_argv(port, batch), {}, std::chrono::milliseconds(600000));
        if (r && r->code != 0) std::fprintf(stderr, "sftp: %s\n", r->err.substr(0, 400).c_str());
        return r && r->code == 0;
    }
};

// One file down or up with our engine, connect and login included.
bool ours_one(Rig& rig, int port, bool get, const std::string& remote, const std::string& local) {
    auto conn = rig.connect(port);
    if (!conn) return false;
    auto s = std::getenv("VORNIK_BENCH_ON_RUNTIME")
                 ? run_co(remotefs::open_sftp_session(*conn))
                 : run_co(asio::co_spawn(remotefs::transfer_executor(), remotefs::open_sftp_session(*conn), asio::use_awaitable));
    if (!s) return false;
    remotefs::Transfer t{.direction = get ? "download" : "upload", .local_path = local, .remote_path = remote, .size = get ? 0 : kBig};
    remotefs::OpenFlag open = conn->alive;
    remotefs::ControlPtr none;
    const remotefs::PutLanes lanes{.connection = conn, .jobs = 1};
    // VORNIK_BENCH_ONE_CHANNEL=1: a put through the job's channel only (no extra channels),
    // to compare what the extra channels cost the server.
    const bool one_channel = std::getenv("VORNIK_BENCH_ONE_CHANNEL") != nullptr;
    // On the transfer thread, where a command's transfers run; VORNIK_BENCH_ON_RUNTIME=1
    // runs the engines on the runtime's pool instead (to compare the two).
    auto ex = std::getenv("VORNIK_BENCH_ON_RUNTIME") ? asio::any_io_executor(Runtime::instance().task_executor())
                                                     : remotefs::transfer_executor();
    auto r = get ? run_co(asio::co_spawn(ex, remotefs::sftp_get_file(**s, t, open, none), asio::use_awaitable))
                 : run_co(asio::co_spawn(ex, remotefs::sftp_put_file(**s, t, open, none, one_channel ? nullptr : &lanes),
                                         asio::use_awaitable));
    if (!r) std::fprintf(stderr, "ours: %s\n", r.error().message().c_str());
    return r.has_value();
}

struct Pair {
    double ours, theirs;
    // CPU milliseconds the sshd serving each side spent a round (its sftp-server
    // included), medians: on loopback one sshd process decrypts a whole connection, so
    // a row can be bound by it rather than by either client.
    double server_ours = 0, server_theirs = 0;
    double helper_ours = 0, helper_theirs = 0;  // of it, the sftp-server processes'
    double client_ours = 0, client_theirs = 0;  // our process's CPU; `sftp`'s and its `ssh`'s
    std::vector<double> speedups;  // theirs ÷ ours, round by round
};

// Alternating rounds, medians of each side.
Pair side_by_side(int rounds, const std::function<bool()>& ours, const std::function<bool()>& theirs) {
    std::vector<double> a, b, sa, sb, ha, hb, ca, cb;
    auto timed = [](const std::function<bool()>& f, std::vector<double>& server, std::vector<double>& helper,
                    std::vector<double>& client, int who) {
        const pid_t sshd = g_sshd && g_sshd->child ? g_sshd->child->pid() : 0;
        std::optional<TreeCpuWatch> watch;
        if (sshd) watch.emplace(sshd);
        const double cpu_before = cpu_ms(who);
        auto start = Clock::now();
        if (!f()) {
            std::fprintf(stderr, "a round failed\n");
            if (g_sshd) g_sshd->stop();
            std::exit(1);
        }
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        double client_ms = cpu_ms(who) - cpu_before;
        // The sampling thread is ours, but no part of our transfer.
        if (watch && who == RUSAGE_SELF) client_ms = std::max(0.0, client_ms - watch->own_seconds() * 1000);
        if (watch) {
            // Until the session's processes are gone (bounded), so their last time counts.
            for (int i = 0; i < 100 && !watch->only_root_left(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            server.push_back(watch->stop() * 1000);
            helper.push_back(watch->by_name()["sftp-server"] * 1000);
        }
        client.push_back(client_ms);
        return ms;
    };
    for (int i = 0; i < rounds; ++i) {
        if (i % 2 == 0) {
            a.push_back(timed(ours, sa, ha, ca, RUSAGE_SELF));
            b.push_back(timed(theirs, sb, hb, cb, RUSAGE_CHILDREN));
        } else {
            b.push_back(timed(theirs, sb, hb, cb, RUSAGE_CHILDREN));
            a.push_back(timed(ours, sa, ha, ca, RUSAGE_SELF));
        }
    }
    auto median = [](std::vector<double>& v) {
        if (v.empty()) return 0.0;
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    auto speedups = per_round(b, a);
    return {median(a), median(b), median(sa), median(sb), median(ha), median(hb), median(ca), median(cb), speedups};
}

void report(const char* key, const std::string& what, Pair p, std::uint64_t bytes) {
    auto mibs = [&](double ms) { return bytes ? static_cast<double>(bytes) / (1 << 20) / (ms / 1000) : 0.0; };
    if (bytes)
        std::printf("%-44s vornik %8.0f ms (%5.0f MiB/s)  sftp %8.0f ms (%5.0f MiB/s)  speed-up %.2fx  sshd CPU %.0f / %.0f ms "
                    "(sftp-server %.0f / %.0f)  client CPU %.0f / %.0f ms   load %s\n",
                    what.c_str(), p.ours, mibs(p.ours), p.theirs, mibs(p.theirs), p.theirs / p.ours, p.server_ours, p.server_theirs,
                    p.helper_ours, p.helper_theirs, p.client_ours, p.client_theirs, loadavg().c_str());
    else
        std::printf("%-44s vornik %8.0f ms  sftp %8.0f ms  speed-up %.2fx  sshd CPU %.0f / %.0f ms (sftp-server %.0f / %.0f)  "
                    "client CPU %.0f / %.0f ms   load %s\n",
                    what.c_str(), p.ours, p.theirs, p.theirs / p.ours, p.server_ours, p.server_theirs, p.helper_ours,
                    p.helper_theirs, p.client_ours, p.client_theirs, loadavg().c_str());
    emit({.key = key,
          .what = what + " vs `sftp` (connect included)",
          .unit = "ms",
          .ours = p.ours,
          .reference = p.theirs,
          .ratios = p.speedups,
          .ratio = "sftp time / ours"});
    std::fflush(stdout);
}

void write_file(const std::string& path, std::uint64_t size, unsigned seed) {
    std::mt19937_64 gen(seed);
    std::string block(1 << 20, '\0');
    for (std::size_t i = 0; i < block.size(); i += 8) {
        auto v = gen();
        std::memcpy(block.data() + i, &v, 8);
    }
    std::ofstream out(path, std::ios::binary);
    for (std::uint64_t done = 0; done < size; done += block.size()) out.write(block.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(block.size(), size - done)));
}

}  // namespace

int main() {
    const int rounds = std::getenv("VORNIK_BENCH_ROUNDS") ? std::atoi(std::getenv("VORNIK_BENCH_ROUNDS")) : 3;
    const std::string user = bench_login_user();
    const char* only_cipher = std::getenv("VORNIK_BENCH_CIPHER");
    auto sshd = BenchSshd::start(user, fmt::format("Subsystem sftp /usr/lib/openssh/sftp-server\n{}",
                                                   only_cipher ? fmt::format("Ciphers {}\n", only_cipher) : std::string()));
    g_sshd = &sshd;
    Rig rig{&sshd, {}, {}};
    rig.ctx.known_hosts = ssh::file_known_hosts_storage((sshd.dir / "known_hosts.json").string());
    rig.ctx.host_key_ask = ssh::HostKeyAsk([](ssh::HostKeyQuestion) -> asio::awaitable<bool> { co_return true; });
    char tmpl[] = "/dev/shm/vornik-sftp-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) return 1;
    rig.shm = tmpl;
    ::chmod(tmpl, 0777);
    auto* pw = ::getpwnam(user.c_str());
    const std::string remote_dir = rig.shm + "/remote", local_dir = rig.shm + "/local";
    fs::create_directories(remote_dir);
    fs::create_directories(local_dir);
    if (pw) ::chown(remote_dir.c_str(), pw->pw_uid, pw->pw_gid);
    std::printf("sftp benchmark: user %s, %d rounds, files on /dev/shm, load before %s\n", user.c_str(), rounds, loadavg().c_str());
    if (auto probe = rig.connect(sshd.port)) std::printf("cipher / MAC received, ours: %s\n", our_algorithms(*probe->client).c_str());
    std::printf("cipher / MAC received, sftp: %s\n",
                openssh_algorithms({"ssh", "-i", sshd.key(), "-p", std::to_string(sshd.port), "-o", "BatchMode=yes", "-o",
                                    "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", user + "@127.0.0.1"})
                    .c_str());

    const std::string remote_big = remote_dir + "/big.bin", local_big = local_dir + "/big.bin";
    if (!std::getenv("VORNIK_BENCH_SMALL_ONLY")) {
        write_file(remote_big, kBig, 1);
        write_file(local_big, kBig, 2);
    }
    if (pw) ::chown(remote_big.c_str(), pw->pw_uid, pw->pw_gid);
    const std::string got = local_dir + "/got.bin", put_remote = remote_dir + "/put.bin";

    const std::string big_only = std::getenv("VORNIK_BENCH_BIG") ? std::getenv("VORNIK_BENCH_BIG") : "";
    const std::string link_only = std::getenv("VORNIK_BENCH_LINK") ? std::getenv("VORNIK_BENCH_LINK") : "";
    const std::string big_text = kBig >= (1ull << 30) ? fmt::format("{} GiB", kBig >> 30) : fmt::format("{} MiB", kBig >> 20);
    auto measure_big = [&](int port, const char* tag, const char* key) {
        if (big_only != "put") {
            auto get = side_by_side(
                rounds, [&] { return ours_one(rig, port, true, remote_big, got) && fs::file_size(got) == kBig; },
                [&] { return rig.sftp_batch(port, fmt::format("get {} {}\n", remote_big, got)) && fs::file_size(got) == kBig; });
            report(fmt::format("get-{}", key).c_str(), fmt::format("{} get, {}", big_text, tag), get, kBig);
        }
        if (big_only == "get") return;
        auto put = side_by_side(
            rounds, [&] { return ours_one(rig, port, false, put_remote, local_big) && fs::file_size(put_remote) == kBig; },
            [&] { return rig.sftp_batch(port, fmt::format("put {} {}\n", local_big, put_remote)) && fs::file_size(put_remote) == kBig; });
        report(fmt::format("put-{}", key).c_str(), fmt::format("{} put, {}", big_text, tag), put, kBig);
    };
    const bool only_small = std::getenv("VORNIK_BENCH_SMALL_ONLY") != nullptr;
    if (!only_small && link_only != "relay") measure_big(sshd.port, "loopback", "loopback");

    // Peak resident growth of one transfer each way (the page cache of /dev/shm not counted).
    for (bool get : {true, false}) {
        if (only_small || !link_only.empty() || (!big_only.empty() && (big_only == "get") != get)) continue;
        long before = status_kib("VmRSS:");
        std::ofstream("/proc/self/clear_refs") << "5";
        if (!ours_one(rig, sshd.port, get, get ? remote_big : put_remote, get ? got : local_big)) return 1;
        long peak = status_kib("VmHWM:");
        std::printf("peak resident growth, %s %s: %.1f MiB\n", big_text.c_str(), get ? "get" : "put", (peak - before) / 1024.0);
        emit({.key = get ? "rss-get" : "rss-put",
              .what = fmt::format("peak resident growth of one {} {}", big_text, get ? "get" : "put"),
              .unit = "MiB",
              .ours = (peak - before) / 1024.0});
    }

    // The quick run leaves out the relay: its figures move least between changes.
    if (!only_small && link_only != "loopback" && !quick()) {
        DelayRelay zero(sshd.port, std::chrono::milliseconds(0));
        auto cost = side_by_side(
            1, [&] { return rig.sftp_batch(zero.port, fmt::format("get {} {}\n", remote_big, got)); },
            [&] { return rig.sftp_batch(sshd.port, fmt::format("get {} {}\n", remote_big, got)); });
        std::printf("relay at 0 ms: sftp get through it %.0f ms, direct %.0f ms (cost %.0f %%)\n", cost.ours, cost.theirs,
                    (cost.ours / cost.theirs - 1) * 100);
        DelayRelay relay(sshd.port, std::chrono::milliseconds(5));
        measure_big(relay.port, "10 ms RTT relay", "relay");
    }
    fs::remove(got);
    fs::remove(put_remote);
    if (!big_only.empty() || !link_only.empty()) {
        sshd.stop();
        fs::remove_all(rig.shm);
        return 0;
    }

    // 2,000 small files in 10 folders, uploaded as one tree.
    const std::string tree = local_dir + "/tree";
    for (int i = 0; i < kSmallFiles; ++i) {
        auto folder = fmt::format("{}/d{}", tree, i % kSmallFolders);
        fs::create_directories(folder);
        write_file(fmt::format("{}/f{:04}", folder, i), kSmallSize, static_cast<unsigned>(i));
    }
    app::AppState state(4);
    int n = 0;
    std::vector<std::uint64_t> slot_counts = quick() ? std::vector<std::uint64_t>{8} : std::vector<std::uint64_t>{1, 4, 8};
    // VORNIK_BENCH_SLOTS=1 measures one slot count alone (for a profile).
    if (const char* only = std::getenv("VORNIK_BENCH_SLOTS")) slot_counts = {static_cast<std::uint64_t>(std::atoi(only))};
    for (std::uint64_t slots : slot_counts) {
        long switches = 0;
        auto ours = [&] {
            const long switches_before = context_switches();
            struct Count {
                long before;
                long& out;
                ~Count() { out = context_switches() - before; }
            } count{switches_before, switches};
            state.transfers.limit->store(slots);
            auto conn = rig.connect(sshd.port);
            if (!conn) return false;
            auto ctx = remotefs::make_transfer_context(nullptr, state, "bench", conn);
            auto dest = fmt::format("{}/ours{}", remote_dir, n++);
            auto r = run_co(remotefs::upload_local_paths(ctx, dest, tree));
            if (!r) std::fprintf(stderr, "ours: %s\n", r.error().message().c_str());
            else if (!r->errors.empty()) std::fprintf(stderr, "ours: %zu failed, first: %s\n", r->errors.size(), r->errors[0].c_str());
            else if (r->results != static_cast<std::uint64_t>(kSmallFiles)) std::fprintf(stderr, "ours: %llu results, %llu canceled\n", static_cast<unsigned long long>(r->results), static_cast<unsigned long long>(r->canceled));
            return r && r->errors.empty() && r->results == static_cast<std::uint64_t>(kSmallFiles);
        };
        auto theirs = [&] {
            auto dest = fmt::format("{}/theirs{}", remote_dir, n++);
            bool ok = rig.sftp_batch(sshd.port, fmt::format("mkdir {}\nput -r {} {}\n", dest, tree, dest));
            if (!ok) std::fprintf(stderr, "sftp put -r failed\n");
            return ok;
        };
        auto p = side_by_side(rounds, ours, theirs);
        report(fmt::format("small-{}", slots).c_str(), fmt::format("2,000 x 16 KiB put, {} slot(s), loopback", slots), p, 0);
        std::printf("  our context switches a file (last round): %.1f\n", static_cast<double>(switches) / kSmallFiles);
    }
    // The same tree over the files of an earlier upload, one slot: each file replaces one.
    if (!quick()) {
        state.transfers.limit->store(1);
        auto upload_into = [&](const std::string& dest) {
            auto conn = rig.connect(sshd.port);
            if (!conn) return false;
            auto ctx = remotefs::make_transfer_context(nullptr, state, "bench", conn);
            auto r = run_co(remotefs::upload_local_paths(ctx, dest, tree));
            if (r && !r->errors.empty()) std::fprintf(stderr, "ours: %s\n", r->errors[0].c_str());
            return r && r->errors.empty() && r->results == static_cast<std::uint64_t>(kSmallFiles);
        };
        const auto ours_over = remote_dir + "/ours-over", theirs_over = remote_dir + "/theirs-over";
        fs::create_directories(ours_over);
        fs::create_directories(theirs_over);
        if (pw) {
            ::chown(ours_over.c_str(), pw->pw_uid, pw->pw_gid);
            ::chown(theirs_over.c_str(), pw->pw_uid, pw->pw_gid);
        }
        if (!upload_into(ours_over) || !rig.sftp_batch(sshd.port, fmt::format("put -r {} {}\n", tree, theirs_over))) return 1;
        auto p = side_by_side(
            rounds, [&] { return upload_into(ours_over); },
            [&] { return rig.sftp_batch(sshd.port, fmt::format("put -r {} {}\n", tree, theirs_over)); });
        report("small-over-1", "2,000 x 16 KiB put over existing, 1 slot", p, 0);
    }
    std::printf("load after %s\n", loadavg().c_str());
    sshd.stop();
    fs::remove_all(rig.shm);
    return 0;
}
