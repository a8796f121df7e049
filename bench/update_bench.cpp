// Update download and verification against `curl -o` plus `minisign -V` of the same
// 200 MiB package from a loopback `openssl s_server -WWW`, best of 3, interleaved, with
// the process's peak RSS growth while ours runs (the package is streamed, never held).
#include <poll.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <iostream>
#include <string>

#include <fmt/format.h>

#include "app/app.hpp"
#include "app/setup.hpp"
#include "core/base64.hpp"
#include "core/process.hpp"
#include "host/context.hpp"
#include "host/host.hpp"
#include "host/updater.hpp"
#include "result.hpp"

using namespace vornik;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

void sh(const std::string& line) {
    auto r = run_capture({"/bin/sh", "-c", line}, {}, 600s);
    if (!r || r->code != 0) {
        std::cerr << "failed: " << line << "\n" << (r ? r->err : r.error().message()) << "\n";
        std::exit(1);
    }
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

long status_kib(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with(key)) return std::stol(line.substr(std::strlen(key)));
    return -1;
}

// The 1, 5 and 15 minute load averages.
std::string loadavg() {
    std::string text = read_file("/proc/loadavg");
    std::size_t end = 0;
    for (int field = 0; field < 3 && end != std::string::npos; ++field) end = text.find(' ', end + (field ? 1 : 0));
    return text.substr(0, end);
}

}  // namespace

int main() {
    char templ[] = "/tmp/vornik-update-bench-XXXXXX";
    const fs::path dir = ::mkdtemp(templ);
    const fs::path www = dir / "www", install = dir / "install";
    fs::create_directories(www);
    fs::create_directories(install);
    const std::string d = dir.string();
    sh(fmt::format("cd {0} && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem "
                   "-days 2 -subj /CN=ca 2>/dev/null && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
                   "-keyout srv.key -out srv.csr -subj /CN=localhost 2>/dev/null && echo subjectAltName=DNS:localhost > san "
                   "&& openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile san -out srv.pem "
                   "2>/dev/null && minisign -G -W -f -p key.pub -s key.sec >/dev/null",
                   d));
    // scripts/bench --quick: a 64 MiB package. The release's version is signed in the
    // trusted comment, as the updater requires.
    const int mib = bench::quick() ? 64 : 200;
    sh(fmt::format("head -c {1}M /dev/urandom > {0}/www/pkg.tar.gz && minisign -S -W -s {0}/key.sec -m {0}/www/pkg.tar.gz "
                   "-x {0}/pkg.minisig -t 'version:999.0.0' >/dev/null",
                   d, mib));

    SpawnOptions o;
    o.cwd = www.string();
    o.err = Stdio::Null;
    auto server = Child::spawn({"openssl", "s_server", "-WWW", "-accept", "127.0.0.1:0", "-cert", d + "/srv.pem",
                                "-key", d + "/srv.key"},
                               o);
    if (!server) return 1;
    std::string banner;
    while (banner.find("ACCEPT 127.0.0.1:") == std::string::npos || banner.find('\n', banner.find("ACCEPT")) == std::string::npos) {
        pollfd p{server->stdout_pipe().get(), POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0) return 1;
        char buf[256];
        ssize_t n = ::read(p.fd, buf, sizeof buf);
        if (n <= 0) return 1;
        banner.append(buf, static_cast<std::size_t>(n));
    }
    auto at = banner.find("ACCEPT 127.0.0.1:") + 17;
    const std::string port = banner.substr(at, banner.find('\n', at) - at);
    const std::string url = "https://localhost:" + port + "/pkg.tar.gz";
    nlohmann::json manifest{{"version", "999.0.0"},
                            {"platforms",
                             {{host::updater_platform_key(), {{"url", url}, {"signature", base64_encode(read_file(dir / "pkg.minisig"))}}}}}};
    std::ofstream(www / "latest.json") << manifest.dump();

    host::UpdaterSettings settings;
    settings.endpoint = "https://localhost:" + port + "/latest.json";
    settings.pubkey = base64_encode(read_file(dir / "key.pub"));
    settings.ca_file = d + "/ca.pem";
    settings.install_dir = install;
    host::testing::set_updater_settings(settings);
    app::setup_hooks().effective_settings = [] { return nlohmann::json{{"offline", false}}; };
    host::AppContext ctx = host::build_context();
    host::HeadlessHost headless;
    app::App app(headless);

    auto call = [&](const char* cmd) {
        auto promise = std::make_shared<std::promise<std::pair<bool, std::string>>>();
        auto fut = promise->get_future();
        app::CommandReply reply([promise](bool ok, std::string text) { promise->set_value({ok, std::move(text)}); });
        host::handle_updater_command(ctx, app, cmd, reply);
        auto r = fut.get();
        if (!r.first) {
            std::cerr << cmd << ": " << r.second << "\n";
            std::exit(1);
        }
    };

    std::cout << "load before: " << loadavg() << "\n";
    double best_ours = 1e9, best_ref = 1e9;
    long growth_kib = 0;
    std::vector<double> ours_s, ref_s;
    for (int round = 0; round < 3; ++round) {
        double ours = 0, ref = 0;
        auto run_ours = [&] {
            call("check");
            std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak RSS
            const long rss_before = status_kib("VmRSS:");
            auto t0 = Clock::now();
            call("download");
            ours = std::chrono::duration<double>(Clock::now() - t0).count();
            growth_kib = std::max(growth_kib, status_kib("VmHWM:") - rss_before);
            host::testing::reset_updater_state();
        };
        auto run_ref = [&] {
            auto t1 = Clock::now();
            sh(fmt::format("curl -s --cacert {0}/ca.pem -o {0}/curl.out {1} && minisign -V -q -p {0}/key.pub -m {0}/curl.out -x "
                           "{0}/pkg.minisig",
                           d, url));
            ref = std::chrono::duration<double>(Clock::now() - t1).count();
            fs::remove(dir / "curl.out");
        };
        // The order turns each round, so a change in the load weighs on both.
        if (round % 2) run_ref();
        run_ours();
        if (round % 2 == 0) run_ref();
        ours_s.push_back(ours);
        ref_s.push_back(ref);
        std::cout << fmt::format("round {}: vornik {:.3f} s, curl + minisign -V {:.3f} s\n", round + 1, ours, ref);
        best_ours = std::min(best_ours, ours);
        best_ref = std::min(best_ref, ref);
    }
    std::cout << fmt::format("best of 3: vornik {:.3f} s ({:.0f} MiB/s), curl + minisign -V {:.3f} s; ratio {:.2f} "
                             "(reference time / ours, target >= 0.8)\n",
                             best_ours, mib / best_ours, best_ref, best_ref / best_ours);
    std::cout << fmt::format("peak RSS growth during a download: {:.1f} MiB (target <= 16)\n", growth_kib / 1024.0);
    bench::emit({.key = "download",
                 .what = fmt::format("update download + verification of a {} MiB package vs `curl -o` + `minisign -V`", mib),
                 .unit = "s",
                 .ours = bench::median_value(ours_s),
                 .reference = bench::median_value(ref_s),
                 .ratios = bench::per_round(ref_s, ours_s),
                 .ratio = "reference time / ours"});
    bench::emit({.key = "download-rss",
                 .what = "peak resident growth during a download",
                 .unit = "MiB",
                 .ours = growth_kib / 1024.0});
    std::cout << "load after: " << loadavg() << "\n";
    server->kill(SIGTERM);
    server->wait();
    fs::remove_all(dir);
    return 0;
}
