// A command on many servers at once: `true` on 50 saved profiles of one sshd at 8
// and 50 hosts at a time, beside Debian's parallel-ssh and `xargs -P` + ssh run the
// same way in the same run; then the memory of 50 hosts printing 4 MiB each.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_sshd.hpp"
#include "result.hpp"
#include "fleet/multi_exec.hpp"
#include "ssh/known_hosts.hpp"
#include "store/servers.hpp"

using namespace vornik;
using namespace vornik::bench;

namespace {

long status_kib(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + std::char_traits<char>::length(key), nullptr, 10);
    return 0;
}

std::string fingerprint(const fs::path& pub) {
    auto r = run_capture({"ssh-keygen", "-lf", pub.string(), "-E", "sha256"}, {}, 30000ms);
    if (!r || r->code != 0) std::abort();
    auto fp = r->out.substr(r->out.find(' ') + 1);
    return fp.substr(0, fp.find(' '));
}

bool ours(const std::vector<std::string>& ids, const std::string& command, std::uint64_t concurrency) {
    auto [signal, watch] = CancelSignal::create();
    fleet::EmitFn emit = [](const Json&) {};
    fleet::HostRun host = fleet::run_host;
    auto results = run_co(fleet::run_multi_exec(ids, command, fleet::Limits{concurrency, 600}, watch, emit, host));
    bool ok = results.size() == ids.size();
    for (const auto& r : results)
        if (r.value("state", "") != "done" || r.value("code", -1) != 0) {
            if (ok) std::fprintf(stderr, "%s\n", r.dump().substr(0, 300).c_str());
            ok = false;
        }
    return ok;
}

}  // namespace

int main() {
    std::setvbuf(stdout, nullptr, _IONBF, 0);  // a run cut short still shows its rows
    const int hosts = 50;
    std::string conf_tmpl = (fs::temp_directory_path() / "vornik-fleet-bench-XXXXXX").string();
    if (!::mkdtemp(conf_tmpl.data())) return 1;
    ::setenv("VORNIK_CONFIG_DIR", conf_tmpl.c_str(), 1);
    auto user = bench_login_user();
    auto sshd = BenchSshd::start(user, "MaxStartups 200\nMaxSessions 200\n");
    auto key = fmt::format("127.0.0.1:{}", sshd.port);
    if (!ssh::remember_host_key(ssh::default_known_hosts_storage(), key, fingerprint(sshd.dir / "host.pub"))) return 1;
    std::vector<std::string> ids;
    for (int i = 0; i < hosts; ++i) {
        auto id = fmt::format("bench-{}", i);
        Json p{{"id", id},         {"name", id}, {"host", "127.0.0.1"}, {"port", sshd.port}, {"username", user},
               {"authType", "key"}, {"privateKeyPath", sshd.key()}};
        if (!store::upsert_server(p)) return 1;
        ids.push_back(id);
    }

    auto cfg = (sshd.dir / "ssh_config").string();
    std::ofstream(cfg) << fmt::format(
        "Host *\n  IdentityFile {}\n  BatchMode yes\n  StrictHostKeyChecking no\n  UserKnownHostsFile /dev/null\n  LogLevel ERROR\n",
        sshd.key());
    auto hosts_file = (sshd.dir / "hosts").string();
    {
        std::ofstream h(hosts_file);
        for (int i = 0; i < hosts; ++i) h << fmt::format("127.0.0.1:{}\n", sshd.port);
    }
    auto pssh = [&](int p) {
        return sh({"parallel-ssh", "-h", hosts_file, "-l", user, "-p", std::to_string(p), "-t", "0", "-x", fmt::format("-F {}", cfg),
                   "true"});
    };
    auto xargs = [&](int p) {
        auto line = fmt::format("seq {} | xargs -P {} -I{{}} ssh -F {} -p {} {}@127.0.0.1 true", hosts, p, cfg, sshd.port, user);
        return sh({"sh", "-c", line});
    };

    // Memory first, while the process's peak is still its start-up's.
    long before = status_kib("VmRSS:");
    // The connections alone first, so the output's own share shows apart.
    bool quiet = ours(ids, "true", hosts);
    long quiet_peak = status_kib("VmHWM:");
    bool printed = ours(ids, "head -c 4194304 /dev/zero | tr '\\0' a", hosts);
    long peak = status_kib("VmHWM:");
    std::printf("load: %s\n\n", loadavg().c_str());
    std::printf("| 50 hosts printing 4 MiB each, 50 at a time | peak RSS growth | target | growth÷target |\n|---|---|---|---|\n");
    std::printf("| multi_exec, `true` (connections only) | %.1f MiB%s | | |\n", (quiet_peak - before) / 1024.0,
                quiet ? "" : " (failed)");
    std::printf("| multi_exec | %.1f MiB%s | 48 MiB | %.2f |\n\n", (peak - before) / 1024.0, printed ? "" : " (failed)",
                (peak - before) / 1024.0 / 48.0);

    emit({.key = "memory",
          .what = "peak resident growth, 50 hosts printing 4 MiB each, 50 at a time",
          .unit = "MiB",
          .ours = (peak - before) / 1024.0,
          .fault = printed ? "" : "the run failed"});
    if (std::getenv("VORNIK_FLEET_BENCH_MEMORY_ONLY")) {
        // The sshd is a process of its own: it must not outlive a short run.
        sshd.stop();
        std::error_code ec;
        fs::remove_all(conf_tmpl, ec);
        return 0;
    }
    const int rounds = quick() ? 1 : 3;  // scripts/bench --quick: 1
    std::printf("| `true` on 50 profiles of one sshd, median of %d | multi_exec | parallel-ssh | xargs -P + ssh | ours÷parallel-ssh | ours÷xargs |\n",
                rounds);
    std::printf("|---|---|---|---|---|---|\n");
    for (int p : {8, 50}) {
        auto r = interleaved_ms(rounds, [&] { return ours(ids, "true", static_cast<std::uint64_t>(p)); }, [&] { return pssh(p); });
        double a = r.ours_ms(), b = r.reference_ms();
        double c = median_ms(rounds, [&] { return xargs(p); });
        std::printf("| %d at a time | %.2f s | %.2f s | %.2f s | %.2f | %.2f |\n", p, a / 1000, b / 1000, c / 1000, a / b, a / c);
        emit({.key = fmt::format("true-{}", p),
              .what = fmt::format("`true` on 50 profiles of one sshd, {} at a time, vs parallel-ssh", p),
              .unit = "ms",
              .ours = a,
              .reference = b,
              .ratios = per_round(r.ours, r.reference),
              .ratio = "ours / parallel-ssh"});
        std::fflush(stdout);
    }
    std::printf("\nload after: %s\n", loadavg().c_str());
    sshd.stop();
    std::error_code ec;
    fs::remove_all(conf_tmpl, ec);
    return 0;
}
