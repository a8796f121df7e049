// Connect, log in and run `true` in this process, against `ssh -o BatchMode=yes host
// true` on the same sshd; then a second `true` on the open connection, against
// OpenSSH connection sharing (ControlMaster). Prints the medians and the ratios.
// Needs Debian's openssh-server and openssh-client; starts sshd on 127.0.0.1 itself.
#include <pwd.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench_sshd.hpp"
#include "result.hpp"
#include "core/process.hpp"
#include "core/runtime.hpp"
#include "ssh/connect.hpp"
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

using namespace vornik;
using namespace vornik::ssh;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

using namespace vornik::bench;

const int kRounds = quick() ? 5 : 20;  // scripts/bench --quick: 5

}  // namespace

int main() {
    auto sshd = BenchSshd::start(::getpwuid(::geteuid())->pw_name);
    const auto& dir = sshd.dir;
    const std::string key = sshd.key(), user = sshd.user;
    const int port = sshd.port;

    ConnectContext ctx;
    ctx.known_hosts = file_known_hosts_storage((dir / "known_hosts.json").string());
    ctx.host_key_ask = HostKeyAsk([](HostKeyQuestion) -> asio::awaitable<bool> { co_return true; });
    ConnectParams p;
    p.host = "127.0.0.1";
    p.port = static_cast<std::uint16_t>(port);
    p.user = user;
    p.auth = AuthType::Key;
    p.auth_type_text = "key";
    p.key_path = key;
    if (!run_co(connect_ssh(p, ctx))) {  // stores the host key
        std::fprintf(stderr, "first connection failed\n");
        return 1;
    }
    auto ours = [&] {
        auto c = run_co(connect_ssh(p, ctx));
        if (!c) return false;
        auto r = run_co(run_remote_command(**c, "true"));
        return r && r->code == 0;
    };
    std::vector<std::string> ssh_base = {"ssh", "-q", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no",
                                         "-o", fmt::format("UserKnownHostsFile={}", (dir / "ssh_known").string()),
                                         "-i", key, "-p", std::to_string(port), "-l", user};
    auto openssh = [&] {
        auto argv = ssh_base;
        argv.insert(argv.end(), {"127.0.0.1", "true"});
        return sh(argv);
    };
    auto cold = interleaved_ms(kRounds, ours, openssh);
    double cold_ours = cold.ours_ms(), cold_ssh = cold.reference_ms();

    auto open = run_co(connect_ssh(p, ctx));
    auto second_ours = [&] {
        auto r = run_co(run_remote_command(**open, "true"));
        return r && r->code == 0;
    };
    auto control = (dir / "cm.sock").string();
    auto master = ssh_base;
    master.insert(master.end(), {"-o", "ControlMaster=yes", "-o", "ControlPath=" + control, "-o", "ControlPersist=60", "-f", "-N",
                                 "127.0.0.1"});
    if (!sh(master)) {
        std::fprintf(stderr, "ssh ControlMaster did not start\n");
        return 1;
    }
    auto shared = [&] {
        auto argv = ssh_base;
        argv.insert(argv.end(), {"-o", "ControlPath=" + control, "127.0.0.1", "true"});
        return sh(argv);
    };
    auto warm = interleaved_ms(kRounds, second_ours, shared);
    double warm_ours = warm.ours_ms(), warm_ssh = warm.reference_ms();
    auto stop = ssh_base;
    stop.insert(stop.end(), {"-o", "ControlPath=" + control, "-O", "exit", "127.0.0.1"});
    sh(stop);

    std::printf("median of %d rounds\n", kRounds);
    std::printf("connect+login+true: vornik %.1f ms, ssh BatchMode %.1f ms, ratio %.2f\n", cold_ours, cold_ssh, cold_ours / cold_ssh);
    std::printf("second true on the open connection: vornik %.1f ms, ssh ControlMaster %.1f ms, ratio %.2f\n", warm_ours, warm_ssh,
                warm_ours / warm_ssh);
    emit({.key = "connect",
          .what = "connect + login + `true` vs `ssh -o BatchMode=yes host true`",
          .unit = "ms",
          .ours = cold_ours,
          .reference = cold_ssh,
          .ratios = per_round(cold.ours, cold.reference),
          .ratio = "ours / ssh"});
    emit({.key = "second-command",
          .what = "a second `true` on the open connection vs `ssh` through a ControlMaster",
          .unit = "ms",
          .ours = warm_ours,
          .reference = warm_ssh,
          .ratios = per_round(warm.ours, warm.reference),
          .ratio = "ours / ssh"});
    open = std::unexpected(SshError::cancelled());
    sshd.stop();
    return 0;
}
