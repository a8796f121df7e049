// The Docker commands against the same commands through OpenSSH's `ssh`, on one sshd
// and one private engine (Debian's dockerd and docker CLI), as the same /bin/sh user:
// - `docker_list` and `docker_stats_all` of 50 containers against `ssh host docker ps`
//   and `ssh host docker stats --no-stream` (target: at most 1.1x);
// - following a log: a container that waits for a go-file, then prints 64 MiB of mixed
//   ASCII and Cyrillic lines and exits, `docker_logs` in process from go to the end of
//   the stream against `ssh host docker logs --tail 200 -f c` read to its end (target:
//   at least 0.9x as fast, no U+FFFD, peak RSS growth at most 8 MiB); and the same
//   `docker_logs` asked of the real dev host over its WebSocket, every event parsed as
//   a window parses it, the host's own peak RSS growth measured.
// Prints medians, ratios and the machine's load. `--rounds N` sets the log rounds.
#include <fmt/format.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "app/app_state.hpp"
#include "bench_sshd.hpp"
#include "result.hpp"
#include "devhost_client.hpp"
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

const int kContainers = quick() ? 10 : 50;
// scripts/bench --quick: fewer list rounds and a quarter of the log.
const int kListRounds = quick() ? 3 : 9;
const std::size_t kLogBytes = std::size_t{quick() ? 16u : 64u} << 20;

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

// What one log stream delivered in events: bytes, U+FFFD, whether "ready" came.
struct LogTally {
    std::atomic<bool> ready{false};
    std::atomic<std::size_t> bytes{0}, bad{0};
    void reset() {
        ready = false;
        bytes = 0;
        bad = 0;
    }
    void feed(const std::string& chunk) {
        bytes += chunk.size();
        for (std::size_t pos = chunk.find("\xef\xbf\xbd"); pos != std::string::npos; pos = chunk.find("\xef\xbf\xbd", pos + 3)) ++bad;
        if (!ready && chunk.find("ready") != std::string::npos) ready = true;
    }
};

double median_of(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // rounds show as they end
    int log_rounds = quick() ? 1 : 3;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string_view(argv[i]) == "--rounds") log_rounds = std::max(1, std::atoi(argv[i + 1]));
    auto engine = test::Dockerd::start();
    if (!engine) {
        std::fprintf(stderr, "needs root and dockerd\n");
        bench::skip("the private Docker engine did not start (needs root and dockerd)");
        return 0;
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
        auto r = interleaved_ms(kListRounds, ours, [&] { return ssh_run(command); });
        double o = r.ours_ms(), t = r.reference_ms();
        std::printf("%-18s ours %8.1f ms   ssh %8.1f ms   ratio %.2fx (target <= 1.1x)\n", what, o, t, o / t);
        bench::emit({.key = what,
                     .what = fmt::format("`{}` of {} containers vs `ssh host {}`", what, kContainers, command.substr(0, command.find(" -"))),
                     .unit = "ms",
                     .ours = o,
                     .reference = t,
                     .ratios = per_round(r.ours, r.reference),
                     .ratio = "ours / ssh"});
    };
    compare("docker_list", [&] {
        auto r = run_on_runtime(docker::docker_list(state, id));
        return r && (*r)["containers"].size() == static_cast<std::size_t>(kContainers);
    }, R"(docker ps -a --no-trunc --format "{{json .}}")");
    compare("docker_stats_all", [&] {
        auto r = run_on_runtime(docker::docker_stats_all(state, id));
        return r && (*r)["stats"].size() == static_cast<std::size_t>(kContainers);
    }, R"(docker stats --no-stream --format "{{json .}}")");
    for (int i = 0; i < kContainers; ++i) engine->remove_container(fmt::format("c{:02}", i));

    // One talker per round: "ready", then on /tmp/go 64 MiB of lines, then the end.
    const std::string line = "log line 0123456789 Съешь же ещё этих мягких французских булок, да выпей чаю";
    auto talker = [&](const std::string& name) {
        engine->run_container(name, image,
                              {"sh", "-c", fmt::format("echo ready; while [ ! -e /tmp/go ]; do sleep 0.05; done; "
                                                       "yes '{}' | head -c {}; echo; echo talk-end", line, kLogBytes)});
    };
    // The dev host with a profile folder of its own holding the one server, its session
    // opened through its own command as a window opens it.
    const std::size_t expected = 6 + kLogBytes + 1 + 9;  // "ready\n", the lines, "\n", "talk-end\n"
    LogTally ws_tally;
    std::mutex ws_mutex;
    std::string ws_watch;
    std::unique_ptr<DevHostWs> dev;
    std::string dev_id;
    fs::path dev_config = sshd.dir / "devhost-config";
    if (auto program = DevHostWs::program(); !program.empty()) {
        fs::create_directories(dev_config);
        Json profile{{"id", "bench"}, {"name", "bench"}, {"host", "127.0.0.1"}, {"port", sshd.port},
                     {"username", sshd.user}, {"authType", "key"}, {"privateKeyPath", sshd.key()}};
        std::ofstream(dev_config / "servers.json") << Json::array({profile}).dump();
        dev = DevHostWs::start(program, dev_config, [&](const std::string& event, const Json& payload) {
            if (event != "docker-logs") return;
            {
                std::lock_guard lock(ws_mutex);
                if (payload.value("containerId", "") != ws_watch) return;
            }
            if (const auto* chunk = payload["chunk"].get_ptr<const std::string*>()) ws_tally.feed(*chunk);
        });
        auto answer = dev ? dev->invoke("session_open_ssh", Json{{"p", {{"serverId", "bench"}, {"cols", 120}, {"rows", 40}}}})
                          : std::nullopt;
        if (!answer || !answer->ok || !answer->value.is_string()) {
            std::fprintf(stderr, "dev host session: %s\n", answer ? answer->value.dump().c_str() : "no answer");
            return 1;
        }
        dev_id = answer->value.get<std::string>();
    } else {
        std::printf("vornik-devhost not found (set VORNIK_DEVHOST): the WebSocket row is skipped\n");
    }

    std::vector<double> ours_ms, ws_ms, theirs_ms;
    std::size_t bad_chars = 0, ws_bad = 0, short_streams = 0, ws_short = 0, delivered = 0, ws_delivered = 0;
    // Each stream's peak against the resident size just before it: the high-water mark
    // is reset first, so neither a start-up peak nor the other ways' work (this program
    // parses the WebSocket's events too) counts for it.
    long growth = 0, dev_growth = 0;
    auto peak_start = [](const std::string& pid) {
        std::ofstream(fmt::format("/proc/{}/clear_refs", pid)) << "5";
        std::ifstream in(fmt::format("/proc/{}/status", pid));
        std::string line;
        while (std::getline(in, line))
            if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
        return 0L;
    };
    std::printf("load before the log rounds: %s\n", loadavg().c_str());
    for (int round = 0; round < log_rounds; ++round) {
        // Each way goes first in one round of three, so none always meets the engine
        // right after another's container went.
        auto in_process = [&] {
            auto name = fmt::format("talker-ours-{}", round);
            talker(name);
            const long rss_before = peak_start("self");
            LogTally tally;
            // This consumer takes each event in as it comes, so it counts as delivered at once.
            docker::EmitFn emit = [&](std::string_view, std::string_view, const Json& payload, std::function<void()> delivered) {
                tally.feed(payload["chunk"].get_ref<const std::string&>());
                if (delivered) delivered();
            };
            auto call = [state, emit, id, name]() { return docker::docker_logs(state, emit, id, name); };
            auto answer = asio::co_spawn(Runtime::instance().io(), std::move(call), asio::use_future);
            while (!tally.ready) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            auto t0 = Clock::now();
            engine->docker_ok({"exec", name, "touch", "/tmp/go"});
            auto r = answer.get();
            ours_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
            if (!r) std::fprintf(stderr, "docker_logs failed: %s\n", r.error().message().c_str());
            bad_chars += tally.bad;
            delivered = tally.bytes;
            if (tally.bytes != expected) ++short_streams;
            growth = std::max(growth, status_kb("VmHWM:") - rss_before);
            engine->remove_container(name);
        };
        auto over_ws = [&] {
            if (dev) {
                auto ws_name = fmt::format("talker-ws-{}", round);
                talker(ws_name);
                {
                    std::lock_guard lock(ws_mutex);
                    ws_watch = ws_name;
                }
                ws_tally.reset();
                const long dev_before = peak_start(std::to_string(dev->pid()));
                auto reply = dev->invoke_async("docker_logs", Json{{"id", dev_id}, {"containerId", ws_name}});
                while (!ws_tally.ready) {
                    if (reply.wait_for(std::chrono::milliseconds(5)) == std::future_status::ready) {
                        std::fprintf(stderr, "dev host docker_logs ended before output: %s\n", reply.get().value.dump().c_str());
                        std::exit(1);
                    }
                }
                auto t2 = Clock::now();
                engine->docker_ok({"exec", ws_name, "touch", "/tmp/go"});
                auto got = reply.get();
                ws_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t2).count());
                if (!got.ok) std::fprintf(stderr, "dev host docker_logs failed: %s\n", got.value.dump().c_str());
                ws_bad += ws_tally.bad;
                ws_delivered = ws_tally.bytes;
                if (ws_tally.bytes != expected) ++ws_short;
                dev_growth = std::max(dev_growth, process_status_kib(dev->pid(), "VmHWM") - dev_before);
                engine->remove_container(ws_name);
            }
        };
        auto through_ssh = [&] {
            auto their_name = fmt::format("talker-ssh-{}", round);
            talker(their_name);
            auto argv = ssh_base;
            argv.push_back(fmt::format("docker logs --tail 200 -f {}", their_name));
            auto child = Child::spawn(argv);
            std::string seen;
            if (!child || !read_until(child->stdout_pipe(), "ready\n", seen)) {
                std::fprintf(stderr, "ssh docker logs did not start\n");
                std::exit(1);
            }
            auto t1 = Clock::now();
            engine->docker_ok({"exec", their_name, "touch", "/tmp/go"});
            read_until(child->stdout_pipe(), "", seen);
            child->wait();
            theirs_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t1).count());
            engine->remove_container(their_name);
        };
        const std::function<void()> ways[] = {in_process, over_ws, through_ssh};
        for (int k = 0; k < 3; ++k) ways[(round + k) % 3]();
        std::printf("round %d: in process %.1f ms, dev host WebSocket %.1f ms, ssh %.1f ms; load %s\n", round + 1, ours_ms.back(),
                    ws_ms.empty() ? 0.0 : ws_ms.back(), theirs_ms.back(), loadavg().c_str());
    }
    double o = median_of(ours_ms), w = median_of(ws_ms), t = median_of(theirs_ms);
    std::printf("\n| log follow, 64 MiB ASCII/Cyrillic, median of %d | time | speed vs ssh (target >= 0.9x) | bytes in events "
                "(%zu expected) | U+FFFD | peak RSS growth, worst stream (target <= 8 MiB) |\n|---|---|---|---|---|---|\n",
                log_rounds, expected);
    std::printf("| docker_logs in process | %.1f ms | %.2fx | %zu%s | %zu | %.1f MiB |\n", o, t / o, delivered,
                short_streams ? " (a stream fell short)" : "", bad_chars, growth / 1024.0);
    if (dev)
        std::printf("| docker_logs over the dev host WebSocket | %.1f ms | %.2fx | %zu%s | %zu | %.1f MiB (dev host) |\n", w, t / w,
                    ws_delivered, ws_short ? " (a stream fell short)" : "", ws_bad, dev_growth / 1024.0);
    std::printf("| ssh host docker logs --tail 200 -f > /dev/null | %.1f ms | 1 | | | |\n", t);
    const std::string log_text = fmt::format("{} MiB", kLogBytes >> 20);
    bench::emit({.key = "logs",
                 .what = fmt::format("following a {} log, `docker_logs` in process, vs `ssh host docker logs -f`", log_text),
                 .unit = "ms",
                 .ours = o,
                 .reference = t,
                 .ratios = per_round(theirs_ms, ours_ms),
                 .ratio = "ssh time / ours",
                 .fault = short_streams || bad_chars ? fmt::format("{} short streams, {} U+FFFD", short_streams, bad_chars) : ""});
    bench::emit({.key = "logs-rss",
                 .what = fmt::format("peak resident growth following a {} log in process (worst stream)", log_text),
                 .unit = "MiB",
                 .ours = growth / 1024.0});
    if (dev)
        bench::emit({.key = "logs-ws",
                     .what = fmt::format("following a {} log through the dev host WebSocket, vs `ssh host docker logs -f`", log_text),
                     .unit = "ms",
                     .ours = w,
                     .reference = t,
                     .ratios = per_round(theirs_ms, ws_ms),
                     .ratio = "ssh time / ours",
                     .fault = ws_short || ws_bad ? fmt::format("{} short streams, {} U+FFFD", ws_short, ws_bad) : ""});
    if (dev && dev->unparsed()) std::printf("dev host messages that did not parse: %zu\n", dev->unparsed());
    std::printf("load after: %s\n", loadavg().c_str());
    if (dev) {
        dev->invoke("session_close", Json{{"id", dev_id}}, std::chrono::seconds(10));
        dev.reset();
    }
    connection->raise_close_signal();
    sshd.stop();
    return 0;
}
