// Host monitoring against Debian's sshd on 127.0.0.1, side by side with OpenSSH:
// - one metrics sample on our open connection against `ssh -o ControlPath=... host
//   '<the same script>'` through a running master (median of rounds, alternating);
// - 20 sessions sampled at the fast interval for a while: our process's CPU per sample
//   against the OpenSSH client's CPU per run of the script;
// - 20 full histories (1,500 samples each): the heap they take against the size of the
//   history as the interface receives it (JSON text).
// The load is printed before and after. Nothing here asserts a figure.
#include <malloc.h>
#include <sys/resource.h>

#include <cstdio>
#include <fstream>

#include <fmt/format.h>

#include "bench_sshd.hpp"
#include "result.hpp"
#include "monitor/metrics.hpp"
#include "monitor/platform.hpp"
#include "monitor/remote.hpp"
#include "monitor/sampler.hpp"
#include "ssh/connect.hpp"
#include "ssh/connection.hpp"

using namespace vornik;
using namespace vornik::bench;

namespace {

double cpu_seconds(int who) {
    rusage u{};
    ::getrusage(who, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

std::size_t heap_bytes() { return mallinfo2().uordblks; }

}  // namespace

int main() {
    auto user = bench_login_user();
    auto sshd = BenchSshd::start(user);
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
    auto open_connection = [&]() {
        auto c = run_co(ssh::connect_ssh(p, ctx));
        if (!c) {
            std::fprintf(stderr, "connect: %s\n", c.error().text().c_str());
            std::exit(1);
        }
        return ssh::SshConnection::create("bench", {}, *c);
    };

    auto cfg = (sshd.dir / "ssh_config").string();
    auto control = (sshd.dir / "ctl").string();
    std::ofstream(cfg) << fmt::format(
        "Host *\n  IdentityFile {}\n  BatchMode yes\n  StrictHostKeyChecking no\n  UserKnownHostsFile /dev/null\n  LogLevel ERROR\n",
        sshd.key());
    auto target = fmt::format("{}@127.0.0.1", user);
    const std::string port = std::to_string(sshd.port);
    if (!sh({"ssh", "-F", cfg, "-p", port, "-o", "ControlMaster=yes", "-o", "ControlPath=" + control, "-o", "ControlPersist=yes",
             "-f", "-N", target})) {
        std::fprintf(stderr, "ssh master did not start\n");
        return 1;
    }
    auto theirs = [&]() {
        auto r = run_capture({"ssh", "-F", cfg, "-p", port, "-o", "ControlPath=" + control, target, monitor::kPosixMetricsScript}, {},
                             30000ms);
        return r && r->code == 0 && r->out.find("CB:cpu") != std::string::npos;
    };

    std::printf("load before: %s\n\n", loadavg().c_str());

    // 1. One sample.
    auto conn = open_connection();
    const std::string key = "bench-one";
    auto ours = [&]() {
        auto s = run_co(monitor::take_metrics_sample(key, conn));
        return s && (*s)["ok"] == true;
    };
    (void)ours();  // the platform probe, once per session
    std::vector<double> mine, reference;
    const int outer = quick() ? 3 : 5;  // scripts/bench --quick: 3 medians of 3
    for (int i = 0; i < outer; ++i) {
        mine.push_back(median_ms(3, ours));
        reference.push_back(median_ms(3, theirs));
    }
    const auto sample_ratios = per_round(mine, reference);
    std::sort(mine.begin(), mine.end());
    std::sort(reference.begin(), reference.end());
    double a = mine[mine.size() / 2], b = reference[reference.size() / 2];
    // The fixed cost of one command on each side, for reading the sample's figure.
    auto ours_true = [&]() {
        auto r = run_co(monitor::run_limited(conn, "true", monitor::limits().probe));
        return r && r->code == 0;
    };
    auto theirs_true = [&]() {
        return sh({"ssh", "-F", cfg, "-p", port, "-o", "ControlPath=" + control, target, "true"});
    };
    std::vector<double> mine_true, reference_true;
    for (int i = 0; i < outer; ++i) {
        mine_true.push_back(median_ms(3, ours_true));
        reference_true.push_back(median_ms(3, theirs_true));
    }
    std::sort(mine_true.begin(), mine_true.end());
    std::sort(reference_true.begin(), reference_true.end());
    double c = mine_true[mine_true.size() / 2], d = reference_true[reference_true.size() / 2];
    std::printf("| median of 5 medians of 3, alternating | ours | ssh -o ControlPath | ours÷OpenSSH |\n|---|---|---|---|\n");
    std::printf("| one metrics sample (the script sleeps 0.4 s) | %.0f ms | %.0f ms | %.2f |\n", a, b, a / b);
    std::printf("| `true` on the same connection | %.1f ms | %.1f ms | %.2f |\n\n", c, d, c / d);
    emit({.key = "sample",
          .what = "one metrics sample on the open connection vs the same script through `ssh` with a ControlMaster",
          .unit = "ms",
          .ours = a,
          .reference = b,
          .ratios = sample_ratios,
          .ratio = "ours / ssh"});
    monitor::forget_platform(key);

    // 2. 20 sessions at the fast interval.
    constexpr int kSessions = 20;
    const auto span = std::chrono::seconds(std::getenv("VORNIK_BENCH_SECONDS") ? std::atoi(std::getenv("VORNIK_BENCH_SECONDS")) : 30);
    monitor::sampler_timing().slow = monitor::sampler_timing().fast;
    std::vector<std::shared_ptr<ssh::SshConnection>> conns;
    std::vector<std::string> ids;
    for (int i = 0; i < kSessions; ++i) {
        conns.push_back(open_connection());
        ids.push_back(fmt::format("bench-{}", i));
    }
    double cpu0 = cpu_seconds(RUSAGE_SELF);
    for (int i = 0; i < kSessions; ++i) monitor::start_metrics_sampler(ids[i], conns[i]);
    std::this_thread::sleep_for(span);
    double cpu1 = cpu_seconds(RUSAGE_SELF);
    std::size_t samples = 0;
    for (auto& id : ids) samples += monitor::session_metrics_history(id).size();
    for (auto& c : conns) c->raise_close_signal();
    for (auto& id : ids) {
        monitor::forget_metrics(id);
        monitor::forget_platform(id);
    }
    double child0 = cpu_seconds(RUSAGE_CHILDREN);
    const int kRuns = quick() ? 10 : 20;
    for (int i = 0; i < kRuns; ++i)
        if (!theirs()) return 1;
    double child1 = cpu_seconds(RUSAGE_CHILDREN);
    double ours_cpu = samples ? (cpu1 - cpu0) / static_cast<double>(samples) * 1000 : 0;
    double their_cpu = (child1 - child0) / kRuns * 1000;
    std::printf("| %d sessions every %lld ms for %lld s | ours (whole core) | ssh client | ours÷OpenSSH |\n|---|---|---|---|\n",
                kSessions, static_cast<long long>(monitor::sampler_timing().fast.count()), static_cast<long long>(span.count()));
    std::printf("| CPU per sample (%zu samples; %d ssh runs) | %.2f ms | %.2f ms | %.2f |\n\n", samples, kRuns, ours_cpu, their_cpu,
                their_cpu > 0 ? ours_cpu / their_cpu : 0.0);

    emit({.key = "cpu",
          .what = fmt::format("CPU per metrics sample, {} sessions at the fast interval, vs the ssh client's CPU per run", kSessions),
          .unit = "ms",
          .ours = ours_cpu,
          .reference = their_cpu,
          .ratios = {their_cpu > 0 ? ours_cpu / their_cpu : NAN},
          .ratio = "ours / ssh"});

    // 3. 20 full histories, from snapshots as the hosts gave them.
    auto snapshot = run_co(monitor::take_metrics_sample("bench-snap", conn));
    if (!snapshot) return 1;
    ::malloc_trim(0);
    auto heap0 = heap_bytes();
    const std::uint64_t start = monitor::now_ms() - monitor::kHistoryAgeMs + 10'000;
    for (int s = 0; s < kSessions; ++s) {
        auto id = fmt::format("hist-{}", s);
        monitor::ensure_metrics_entry(id);
        for (std::size_t i = 0; i < monitor::kHistoryLimit; ++i) {
            Json v = *snapshot;
            v["cpuPct"] = static_cast<int>(i % 100);
            v["netRxBytes"] = 1000000 + i * 4096;
            monitor::record_metrics_sample(id, v, start + i * 2300);
        }
    }
    auto heap1 = heap_bytes();
    std::size_t points = 0, json_bytes = 0;
    for (int s = 0; s < kSessions; ++s) {
        auto h = monitor::session_metrics_history(fmt::format("hist-{}", s));
        points += h.size();
        json_bytes += h.dump().size();
    }
    std::printf("| %d histories | points | heap | as JSON text (the interface's copy) |\n|---|---|---|---|\n", kSessions);
    std::printf("| full | %zu | %.2f MiB | %.2f MiB |\n\n", points, (heap1 - heap0) / 1048576.0, json_bytes / 1048576.0);
    emit({.key = "history-heap",
          .what = fmt::format("heap of {} full histories ({} points) vs their JSON text", kSessions, points),
          .unit = "MiB",
          .ours = (heap1 - heap0) / 1048576.0,
          .reference = json_bytes / 1048576.0,
          .ratios = {json_bytes ? double(heap1 - heap0) / double(json_bytes) : NAN},
          .ratio = "heap / JSON"});
    for (int s = 0; s < kSessions; ++s) monitor::forget_metrics(fmt::format("hist-{}", s));

    std::printf("load after: %s\n", loadavg().c_str());
    conn->raise_close_signal();
    sh({"ssh", "-F", cfg, "-p", port, "-o", "ControlPath=" + control, "-O", "exit", target});
    sshd.stop();
    return 0;
}
