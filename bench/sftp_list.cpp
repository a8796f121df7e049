// Lists a folder of 5,000 entries (100 of them links) with our SFTP client, against
// OpenSSH's `sftp -b` running `ls -l` on the same sshd, as the same /bin/sh user (sshd
// starts the subsystem through the login shell, so root's dotfiles would cost both sides
// the same extra time). Prints the medians, their ratio, the cost of one SFTP session
// opening on an open connection, and the machine's load. Then the shell listing of the
// same folder on the open connection (`scp_list_dir`: `cd`/`pwd -P` and the listing
// command), against the two plain commands `cd -- … && pwd -P` and `LC_ALL=C ls -lan`.
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <vector>

#include "bench_sshd.hpp"
#include "core/random.hpp"
#include "remotefs/listing.hpp"
#include "core/shell.hpp"
#include "ssh/client.hpp"
#include "remotefs/sftp_session.hpp"
#include "ssh/connect.hpp"
#include "ssh/connection.hpp"
#include "result.hpp"

using namespace vornik;
using namespace vornik::bench;
using Clock = std::chrono::steady_clock;

namespace {

const int kRounds = quick() ? 5 : 15;  // scripts/bench --quick: 5
constexpr int kEntries = 5000, kLinks = 100;

std::string remote_user() {
    if (::geteuid() != 0) return ::getpwuid(::geteuid())->pw_name;
    for (const char* name : {"vornikpw", "vornikbench"})
        if (::getpwnam(name)) return name;
    if (!sh({"useradd", "-m", "-s", "/bin/sh", "vornikbench"})) return "root";
    unsigned char pw[16];
    random_bytes(pw);
    sh({"chpasswd"}, "vornikbench:" + to_hex(pw) + "\n");
    return "vornikbench";
}

}  // namespace

int main() {
    auto sshd = BenchSshd::start(remote_user(), "Subsystem sftp internal-sftp\n");
    auto folder = sshd.dir / "many";
    fs::create_directories(folder);
    for (int i = 0; i < kEntries - kLinks; ++i) std::ofstream(folder / fmt::format("file-{:05}.txt", i)) << i;
    for (int i = 0; i < kLinks; ++i) fs::create_symlink(fmt::format("file-{:05}.txt", i), folder / fmt::format("link-{:03}", i));
    std::printf("remote user %s, %d entries (%d links), load before: %s\n", sshd.user.c_str(), kEntries, kLinks, loadavg().c_str());

    ssh::ConnectContext ctx;
    ctx.known_hosts = ssh::file_known_hosts_storage((sshd.dir / "known_hosts.json").string());
    ctx.host_key_ask = ssh::HostKeyAsk([](ssh::HostKeyQuestion) -> asio::awaitable<bool> { co_return true; });
    ssh::ConnectParams p;
    p.host = "127.0.0.1";
    p.port = static_cast<std::uint16_t>(sshd.port);
    p.user = sshd.user;
    p.auth = ssh::AuthType::Key;
    p.auth_type_text = "key";
    p.key_path = sshd.key();
    auto first = run_co(ssh::connect_ssh(p, ctx));  // stores the host key
    if (!first) {
        std::fprintf(stderr, "connection failed: %s\n", first.error().text().c_str());
        return 1;
    }
    auto conn = ssh::SshConnection::create("", {}, *first);
    const std::string path = folder.string();
    auto check = run_co(remotefs::list_remote_dir(*conn, path));
    if (!check || check->entries.size() != static_cast<std::size_t>(kEntries) || check->backend != remotefs::FileBackend::Sftp) {
        std::fprintf(stderr, "listing failed: %s\n", check ? "wrong entries" : check.error().message().c_str());
        return 1;
    }

    // Both sides from a cold start: connect, log in, open SFTP, list.
    auto ours = [&] {
        auto c = run_co(ssh::connect_ssh(p, ctx));
        if (!c) return false;
        auto cn = ssh::SshConnection::create("", {}, *c);
        auto l = run_co(remotefs::list_remote_dir(*cn, path));
        return l && l->entries.size() == static_cast<std::size_t>(kEntries);
    };
    auto batch = (sshd.dir / "batch").string();
    std::ofstream(batch) << "ls -l " << path << "\n";
    std::vector<std::string> argv = {"sftp", "-q", "-b", batch, "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no",
                                     "-o", fmt::format("UserKnownHostsFile={}", (sshd.dir / "ssh_known").string()),
                                     "-i", sshd.key(), "-P", std::to_string(sshd.port), sshd.user + "@127.0.0.1"};
    auto openssh = [&] { return sh(argv); };
    auto warm = [&] {
        auto l = run_co(remotefs::list_remote_dir(*conn, path));
        return l && l->entries.size() == static_cast<std::size_t>(kEntries);
    };
    auto session = [&] {
        auto s = run_co(remotefs::open_sftp_session(*conn));
        return s.has_value();
    };
    auto shell_ours = [&] {
        auto l = run_co(remotefs::scp_list_dir(*conn, path));
        return l && l->entries.size() == static_cast<std::size_t>(kEntries);
    };
    auto shell_plain = [&] {
        auto cd = run_co(ssh::run_remote_command(*conn->client, "cd -- " + shell_quote(path) + " && pwd -P"));
        auto ls = run_co(ssh::run_remote_command(*conn->client, "LC_ALL=C ls -lan -- " + shell_quote(path)));
        return cd && ls && ls->code == 0;
    };
    auto cold = interleaved_ms(kRounds, ours, openssh);
    double t_ssh = cold.reference_ms();
    double t_ours = cold.ours_ms();
    double t_warm = median_ms(kRounds, warm);
    double t_session = median_ms(kRounds, session);
    auto shell = interleaved_ms(kRounds, shell_ours, shell_plain);
    double t_shell = shell.ours_ms();
    double t_plain = shell.reference_ms();
    std::printf("median of %d rounds, load after: %s\n", kRounds, loadavg().c_str());
    std::printf("connect + login + SFTP + list: vornik %.1f ms, sftp -b ls -l %.1f ms, ratio %.2f\n", t_ours, t_ssh, t_ours / t_ssh);
    std::printf("list on the open connection (own SFTP session): vornik %.1f ms\n", t_warm);
    std::printf("one SFTP session opening (channel, subsystem, INIT, limits): %.1f ms\n", t_session);
    std::printf("shell listing on the open connection: vornik %.1f ms, cd + pwd -P + ls -lan %.1f ms, ratio %.2f\n", t_shell,
                t_plain, t_shell / t_plain);
    emit({.key = "sftp",
          .what = fmt::format("connect + login + SFTP + list of {} entries vs `sftp -b` with `ls -l`", kEntries),
          .unit = "ms",
          .ours = t_ours,
          .reference = t_ssh,
          .ratios = per_round(cold.ours, cold.reference),
          .ratio = "ours / sftp"});
    emit({.key = "shell",
          .what = "shell listing on the open connection vs `cd && pwd -P` + `ls -lan`",
          .unit = "ms",
          .ours = t_shell,
          .reference = t_plain,
          .ratios = per_round(shell.ours, shell.reference),
          .ratio = "ours / plain commands"});
    conn.reset();
    first = std::unexpected(ssh::SshError::cancelled());
    sshd.stop();
    return 0;
}
