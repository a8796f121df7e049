// The network tools beside their references, in one run on the same machine:
// tools_port_scan of 1-1024 on 127.0.0.1 with 16 ports listening against
// `nmap -sT -Pn -n -p1-1024 127.0.0.1`, and tools_http of a 200 KiB body over HTTPS
// from a local s_server against `curl -s --cacert ... -o /dev/null`. Medians of each.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "core/process.hpp"
#include "core/runtime.hpp"
#include "tools/tools.hpp"
#include "result.hpp"

using namespace vornik;
using Clock = std::chrono::steady_clock;

namespace {

template <typename T>
T run_on_runtime(asio::awaitable<T> a) {
    return asio::co_spawn(Runtime::instance().io(), std::move(a), asio::use_future).get();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

template <typename F>
double time_ms(F f) {
    auto t = Clock::now();
    f();
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

std::string loadavg() {
    std::ifstream in("/proc/loadavg");
    std::string s;
    std::getline(in, s);
    return s;
}

bool sh(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

}  // namespace

int main() {
    const int kRuns = bench::quick() ? 5 : 9;  // scripts/bench --quick: 5
    std::printf("load before: %s\n", loadavg().c_str());
    // 16 listeners inside 1-1024 (the bench runs as root, as the tests do).
    std::vector<int> fds;
    for (int p = 700; p < 1024 && fds.size() < 16; p += 17) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(p));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 128) == 0) fds.push_back(fd);
        else ::close(fd);
    }
    std::printf("listening ports: %zu\n", fds.size());
    std::vector<double> ours, nmap;
    for (int i = 0; i < kRuns; ++i) {
        // The order turns each round, so a change in the load weighs on both.
        auto theirs = [&] { nmap.push_back(time_ms([] { (void)run_capture({"nmap", "-sT", "-Pn", "-n", "-p1-1024", "127.0.0.1"}); })); };
        if (i % 2) theirs();
        ours.push_back(time_ms([] {
            auto r = run_on_runtime(tools::port_scan("127.0.0.1", 1, 1024, std::nullopt));
            if (!r) std::fprintf(stderr, "scan: %s\n", r.error().message().c_str());
        }));
        if (i % 2 == 0) theirs();
    }
    bench::emit({.key = "port-scan",
                 .what = fmt::format("port scan of 1-1024 on 127.0.0.1 ({} listening) vs `nmap -sT`", fds.size()),
                 .unit = "ms",
                 .ours = median(ours),
                 .reference = median(nmap),
                 .ratios = bench::per_round(ours, nmap),
                 .ratio = "ours / nmap"});
    std::printf("scan 1-1024: tools_port_scan %.1f ms, nmap %.1f ms, ratio %.2f\n", median(ours), median(nmap), median(ours) / median(nmap));
    for (int fd : fds) ::close(fd);

    // HTTPS: a 200 KiB file from s_server with a certificate of a CA made here.
    auto dir = std::filesystem::temp_directory_path() / ("vornik-tools-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto d = dir.string();
    bool made = sh("cd " + d + " && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=BenchCA -keyout ca.key -out ca.pem 2>/dev/null"
                   " && openssl req -new -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout leaf.key -out leaf.csr 2>/dev/null"
                   " && printf 'subjectAltName=IP:127.0.0.1\\n' > ext && openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key"
                   " -CAcreateserial -days 2 -extfile ext -out leaf.pem 2>/dev/null && head -c 204800 /dev/urandom | base64 -w 100 | head -c 204800 > body.txt");
    if (!made) {
        std::fprintf(stderr, "could not make the certificates\n");
        return 1;
    }
    int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len);
    int port = ntohs(a.sin_port);
    ::close(probe);
    SpawnOptions o;
    o.cwd = d;
    o.out = Stdio::Null;
    o.err = Stdio::Null;
    auto server = Child::spawn({"openssl", "s_server", "-quiet", "-WWW", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
                                d + "/leaf.pem", "-key", d + "/leaf.key"},
                               o);
    if (!server) return 1;
    for (int i = 0; i < 500 && !sh("nc -z 127.0.0.1 " + std::to_string(port)); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    tools::set_extra_ca_file(d + "/ca.pem");
    auto url = "https://127.0.0.1:" + std::to_string(port) + "/body.txt";
    std::vector<double> http, curl;
    for (int i = 0; i < kRuns; ++i) {
        auto theirs = [&] { curl.push_back(time_ms([&] { (void)run_capture({"curl", "-s", "--cacert", d + "/ca.pem", "-o", "/dev/null", url}); })); };
        if (i % 2) theirs();
        http.push_back(time_ms([&] {
            auto r = run_on_runtime(tools::http(url, std::nullopt, std::nullopt));
            if (!r) std::fprintf(stderr, "http: %s\n", r.error().message().c_str());
            else if ((*r)["steps"][0]["bodyBytes"] != 204800) std::fprintf(stderr, "http: body %s\n", (*r)["steps"][0]["bodyBytes"].dump().c_str());
        }));
        if (i % 2 == 0) theirs();
    }
    bench::emit({.key = "https",
                 .what = "HTTPS GET of a 200 KiB body from a local s_server vs `curl`",
                 .unit = "ms",
                 .ours = median(http),
                 .reference = median(curl),
                 .ratios = bench::per_round(http, curl),
                 .ratio = "ours / curl"});
    std::printf("https 200 KiB: tools_http %.1f ms, curl %.1f ms, ratio %.2f\n", median(http), median(curl), median(http) / median(curl));
    server->kill(9);
    server->wait();
    std::filesystem::remove_all(dir);
    std::printf("load after: %s\n", loadavg().c_str());
    Runtime::instance().shutdown();
    return 0;
}
