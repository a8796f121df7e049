// The Docker commands against the same commands through OpenSSH's `ssh`, on one sshd
// and one private engine (Debian's dockerd and docker CLI), as the same /bin/sh user:
// - `docker_list` and `docker_stats_all` of 50 containers against `ssh host docker ps`
//   and `ssh host docker stats --no-stream` (target: at most 1.1x);
// - following a log: a container that waits for a go-file, then prints 64 MiB of mixed
//   ASCII and Cyrillic lines and exits, `docker_logs` in process from go to the end of
//   the stream against `ssh host docker logs --tail 200 -f c` read to its end (target:
//   at least 0.9x as fast, no U+FFFD, peak RSS growth at most 8 MiB).
// Prints medians, ratios and the machine's load.
#include <fmt/format.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <future>
#include <thread>

#include "app/app_state.hpp"
#include "bench_sshd.hpp"
#include "docker/containers.hpp"
#include "docker/logs.hpp"
#include "harness/dockerd.hpp"
#include "ssh/connect.hpp"
#include "ssh/connection.hpp"
#include "term/session.hpp"

using namespace vornik;
using namespace vornik::bench;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kContainers = 50;
constexpr int kListRounds = 9;
constexpr int kLogRounds = 3;
constexpr std::size_t kLogBytes = std::size_t{64} << 20;

template <typename T>
T run_on_runtime(asio::awaitable<T> a) {
    auto f = asio::co_spawn(Runtime::instance().io(), std::move(a), asio::use_future);
    return f.get();
}

long status_kb(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string k;
    long v = 0;
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
    return v;
}

// Reads a child's standard output to its end (or to `marker` first when given).
bool read_until(Fd& fd, const std::string& marker, std::string& seen) {
    char buf[65536];
    while (true) {
        auto n = ::read(fd.get(), buf, sizeof buf);
        if (n <= 0) return marker.empty();
        if (!marker.empty()) {
            seen.append(buf, static_cast<std::size_t>(n));
            if (seen.find(marker) != std::string::npos) return true;
            if (seen.size() > 65536) seen.erase(0, seen.size() - 1024);
        }
    }
}

}  // namespace

int main() {
    auto engine = test::Dockerd::start();
    if (!engine) {
        std::fprintf(stderr, "needs root and dockerd\n");
        return 1;
    }
    auto image = test::busybox_image(*engine);
    auto user = bench_login_user();
    auto sshd = BenchSshd::start(user, fmt::format("Match User {}\n    SetEnv DOCKER_HOST={} DOCKER_CONFIG={} PATH=/usr/bin:/bin\n", user,
                                                   engine->docker_host(), engine->config_dir().string()));
    for (int i = 0; i < kContainers; ++i)
        engine->run_container(fmt::format("c{:02}", i), image, {"sh", "-c", "trap 'exit 0' TERM; while true; do sleep 1; done"});
    std::printf("%d containers on %s, remote user %s, load before: %s\n", kContainers, engine->storage_driver().c_str(), user.c_str(),
                loadavg().c_str());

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
    auto client = run_on_runtime(ssh::connect_ssh(p, ctx));
    if (!client) {
        std::fprintf(stderr, "login failed: %s\n", client.error().text().c_str());
        return 1;
    }
    auto state = std::make_shared<app::AppState>(4);
    auto connection = ssh::SshConnection::create("bench", {}, *client);
    auto shell = std::make_shared<term::SshShell>();
    shell->connection = connection;
    shell->stop = [](bool) {};
    const std::string id = "bench-docker";
    term::register_session(*state, id, std::make_shared<term::TerminalSession>(shell));
    const std::vector<std::string> ssh_base = {"ssh", "-q", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no", "-o",
                                               "UserKnownHostsFile=/dev/null", "-i", sshd.key(), "-p", std::to_string(sshd.port),
                                               sshd.user + "@127.0.0.1"};
    auto ssh_run = [&](const std::string& command) {
        auto argv = ssh_base;
        argv.push_back(command);
        auto r = run_capture(argv);
        return r && r->code == 0;
    };

    auto compare = [&](const char* what, const std::function<bool()>& ours, const std::string& command) {
        double o = median_ms(kListRounds, ours);
        double t = median_ms(kListRounds, [&] { return ssh_run(command); });
        std::printf("%-18s ours %8.1f ms   ssh %8.1f ms   ratio %.2fx (target <= 1.1x)\n", what, o, t, o / t);
    };
    compare("docker_list", [&] {
        auto r = run_on_runtime(docker::docker_list(state, id));
        return r && (*r)["containers"].size() == kContainers;
    }, R"(docker ps -a --no-trunc --format "{{json .}}")");
    compare("docker_stats_all", [&] {
        auto r = run_on_runtime(docker::docker_stats_all(state, id));
        return r && (*r)["stats"].size() == kContainers;
    }, R"(docker stats --no-stream --format "{{json .}}")");
    for (int i = 0; i < kContainers; ++i) engine->remove_container(fmt::format("c{:02}", i));

    // One talker per round: "ready", then on /tmp/go 64 MiB of lines, then the end.
    const std::string line = "log line 0123456789 Съешь же ещё этих мягких французских булок, да выпей чаю";
    auto talker = [&](const std::string& name) {
        engine->run_container(name, image,
                              {"sh", "-c", fmt::format("echo ready; while [ ! -e /tmp/go ]; do sleep 0.05; done; "
                                                       "yes '{}' | head -c {}; echo; echo talk-end", line, kLogBytes)});
    };
    std::vector<double> ours_ms, theirs_ms;
    std::size_t bad_chars = 0, delivered = 0;
    long rss_before = status_kb("VmRSS:"), hwm = 0;
    for (int round = 0; round < kLogRounds; ++round) {
        auto name = fmt::format("talker-ours-{}", round);
        talker(name);
        std::atomic<bool> ready{false};
        std::atomic<std::size_t> bytes{0}, bad{0};
        docker::EmitFn emit = [&](const std::string&, const Json& payload) {
            const auto& chunk = payload["chunk"].get_ref<const std::string&>();
            bytes += chunk.size();
            for (std::size_t pos = chunk.find("\xef\xbf\xbd"); pos != std::string::npos; pos = chunk.find("\xef\xbf\xbd", pos + 3)) ++bad;
            if (!ready && chunk.find("ready") != std::string::npos) ready = true;
        };
        auto call = [state, emit, id, name]() { return docker::docker_logs(state, emit, id, name); };
        auto answer = asio::co_spawn(Runtime::instance().io(), std::move(call), asio::use_future);
        while (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        auto t0 = Clock::now();
        engine->docker_ok({"exec", name, "touch", "/tmp/go"});
        auto r = answer.get();
        ours_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        if (!r) std::fprintf(stderr, "docker_logs failed: %s\n", r.error().message().c_str());
        bad_chars += bad;
        delivered = bytes;
        hwm = std::max(hwm, status_kb("VmHWM:"));
        engine->remove_container(name);

        auto their_name = fmt::format("talker-ssh-{}", round);
        talker(their_name);
        auto argv = ssh_base;
        argv.push_back(fmt::format("docker logs --tail 200 -f {}", their_name));
        auto child = Child::spawn(argv);
        std::string seen;
        if (!child || !read_until(child->stdout_pipe(), "ready\n", seen)) {
            std::fprintf(stderr, "ssh docker logs did not start\n");
            return 1;
        }
        auto t1 = Clock::now();
        engine->docker_ok({"exec", their_name, "touch", "/tmp/go"});
        read_until(child->stdout_pipe(), "", seen);
        child->wait();
        theirs_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t1).count());
        engine->remove_container(their_name);
    }
    std::sort(ours_ms.begin(), ours_ms.end());
    std::sort(theirs_ms.begin(), theirs_ms.end());
    double o = ours_ms[ours_ms.size() / 2], t = theirs_ms[theirs_ms.size() / 2];
    std::printf("log follow 64 MiB  ours %8.1f ms   ssh %8.1f ms   speed ratio %.2fx (target >= 0.9x)\n", o, t, t / o);
    std::printf("delivered %zu bytes in events per stream, U+FFFD %zu, peak RSS growth %.1f MiB (target <= 8)\n", delivered, bad_chars,
                (hwm - rss_before) / 1024.0);
    std::printf("load after: %s\n", loadavg().c_str());
    connection->raise_close_signal();
    sshd.stop();
    return 0;
}
