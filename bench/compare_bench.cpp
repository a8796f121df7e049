// The folder comparison of a tree of 5,000 files in 200 folders with the same tree on
// a loopback sshd (internal-sftp), against OpenSSH's `sftp -b` listing the same 211
// folders with `ls -l` in one session, as the same /bin/sh user; then both again
// through the transfers benchmark's relay that holds each direction 5 ms (10 ms round
// trip). Ours also walks the local tree. Prints the medians, their ratio, the listings
// made and the load.
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "bench_sshd.hpp"
#include "result.hpp"
#include "delay_relay.hpp"
#include "files/compare.hpp"
#include "ssh/connect.hpp"
#include "ssh/connection.hpp"

using namespace vornik;
using namespace vornik::bench;

int main() {
    constexpr int kFolders = 200, kPerFolder = 25;
    const int kRounds = quick() ? 3 : 7, kRelayRounds = quick() ? 1 : 3;  // scripts/bench --quick
    auto sshd = BenchSshd::start(bench_login_user(), "Subsystem sftp internal-sftp\n");
    auto tree = sshd.dir / "tree";
    for (int d = 0; d < kFolders; ++d) {
        auto folder = tree / fmt::format("d{:03}", d / 20) / fmt::format("e{:03}", d);
        fs::create_directories(folder);
        for (int f = 0; f < kPerFolder; ++f) std::ofstream(folder / fmt::format("f{:02}.txt", f)) << d << f;
    }
    std::vector<std::string> folders{tree.string()};
    for (auto& e : fs::recursive_directory_iterator(tree))
        if (e.is_directory()) folders.push_back(e.path().string());
    std::printf("%d files in %zu folders below the root, load before: %s\n", kFolders * kPerFolder, folders.size() - 1,
                loadavg().c_str());

    ssh::ConnectContext ctx;
    ctx.known_hosts = ssh::file_known_hosts_storage((sshd.dir / "known_hosts.json").string());
    ctx.host_key_ask = ssh::HostKeyAsk([](ssh::HostKeyQuestion) -> asio::awaitable<bool> { co_return true; });
    const std::string root = tree.string();
    auto batch = (sshd.dir / "batch").string();
    {
        std::ofstream out(batch);
        for (auto& f : folders) out << "ls -l " << f << "\n";
    }
    // One row: ours on a connection opened beforehand, then `sftp -b` (its connect and
    // login included), both to `port`.
    auto measure = [&](int port, const char* label, const char* key, int rounds) {
        ssh::ConnectParams p;
        p.host = "127.0.0.1";
        p.port = static_cast<std::uint16_t>(port);
        p.user = sshd.user;
        p.auth = ssh::AuthType::Key;
        p.auth_type_text = "key";
        p.key_path = sshd.key();
        auto c = run_co(ssh::connect_ssh(p, ctx));
        if (!c) {
            std::fprintf(stderr, "connection failed: %s\n", c.error().text().c_str());
            return false;
        }
        auto conn = ssh::SshConnection::create("", {}, *c);
        std::size_t items = 0;
        auto ours = [&] {
            auto plan = run_co(files::compare_folders(*conn, root, root));
            if (!plan) return false;
            items = (*plan)["items"].size();
            return items == static_cast<std::size_t>(kFolders * kPerFolder);
        };
        std::vector<std::string> argv = {"sftp", "-q", "-b", batch, "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no",
                                         "-o", fmt::format("UserKnownHostsFile={}", (sshd.dir / "ssh_known").string()),
                                         "-i", sshd.key(), "-P", std::to_string(port), sshd.user + "@127.0.0.1"};
        auto openssh = [&] { return sh(argv); };
        std::printf("%s, load before: %s\n", label, loadavg().c_str());
        auto r = interleaved_ms(rounds, ours, openssh);
        double t_ours = r.ours_ms();
        double t_ssh = r.reference_ms();
        std::printf("%s, median of %d rounds, load after: %s\n", label, rounds, loadavg().c_str());
        std::printf("  sftp_compare (local walk + %zu listings, open connection): %.1f ms, %zu items\n", folders.size(),
                    t_ours, items);
        std::printf("  sftp -b with %zu ls -l (connect and login included): %.1f ms, ratio %.2f\n", folders.size(), t_ssh,
                    t_ours / t_ssh);
        emit({.key = key,
              .what = fmt::format("folder comparison of {} files in {} folders, {}, vs `sftp -b` listing them", kFolders * kPerFolder,
                                  folders.size() - 1, label),
              .unit = "ms",
              .ours = t_ours,
              .reference = t_ssh,
              .ratios = per_round(r.ours, r.reference),
              .ratio = "ours / sftp"});
        conn.reset();
        c = std::unexpected(ssh::SshError::cancelled());
        return true;
    };
    bool ok = measure(sshd.port, "loopback", "loopback", kRounds);
    {
        DelayRelay relay(sshd.port, std::chrono::milliseconds(5));
        ok = measure(relay.port, "through the 10 ms round-trip relay", "relay", kRelayRounds) && ok;
    }
    sshd.stop();
    return ok ? 0 : 1;
}
