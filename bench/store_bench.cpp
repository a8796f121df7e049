// The store under realistic sizes: listing 2,000 saved profiles, and importing a
// 1,500-host OpenSSH config, which rewrites servers.json once per new profile.
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "store/config_dir.hpp"
#include "store/importers.hpp"
#include "store/json_store.hpp"
#include "store/servers.hpp"
#include "result.hpp"

using namespace vornik;
namespace fs = std::filesystem;

namespace {

fs::path g_root;

void clear_config() {
    for (const auto& e : fs::directory_iterator(store::config_dir())) fs::remove_all(e.path());
}

Json profile(int i) {
    return Json{{"id", fmt::format("00000000-0000-4000-8000-{:012}", i)},
                {"name", fmt::format("server-{}", i)},
                {"host", fmt::format("10.{}.{}.{}", i / 65536, (i / 256) % 256, i % 256)},
                {"port", 22},
                {"username", "deploy"},
                {"authType", "key"},
                {"privateKeyPath", "/home/u/.ssh/id_ed25519"},
                {"group", "prod"},
                {"order", i},
                {"tags", {"web", "eu"}},
                {"tunnels", Json::array({{{"id", "t"}, {"type", "local"}, {"localPort", 8080},
                                          {"remoteHost", "127.0.0.1"}, {"remotePort", 80}}})}};
}

void BM_ListServers2000(benchmark::State& state) {
    clear_config();
    Json list = Json::array();
    for (int i = 0; i < 2000; ++i) list.push_back(profile(i));
    if (!store::save_json_file("servers.json", list)) state.SkipWithError("save failed");
    for (auto _ : state) benchmark::DoNotOptimize(store::list_servers());
}
BENCHMARK(BM_ListServers2000)->Unit(benchmark::kMillisecond);

void BM_ImportSshConfig(benchmark::State& state) {
    const auto hosts = state.range(0);
    std::string config;
    for (int i = 0; i < hosts; ++i)
        config += fmt::format("Host h{0}\n  HostName 10.1.{1}.{2}\n  User ops\n  Port 22{3}\n  ProxyJump h{4}\n\n", i,
                              i / 256, i % 256, i % 10, i == 0 ? 1 : i - 1);
    fs::create_directories(g_root / "home/.ssh");
    std::ofstream(g_root / "home/.ssh/config") << config;
    for (auto _ : state) {
        state.PauseTiming();
        clear_config();
        state.ResumeTiming();
        auto r = store::servers_import_ssh_config();
        if (!r || (*r)["imported"] != hosts) state.SkipWithError("import failed");
    }
}
// scripts/bench --quick: one import of 300 hosts (the cost grows with the square of the count).
BENCHMARK(BM_ImportSshConfig)
    ->Arg(vornik::bench::quick() ? 300 : 1500)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(vornik::bench::quick() ? 1 : 3);

}  // namespace

int main(int argc, char** argv) {
    // A private profile and home, so the benchmark never touches the user's own.
    std::string tmpl = (fs::temp_directory_path() / "vornik-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return 1;
    g_root = tmpl;
    ::setenv("VORNIK_CONFIG_DIR", (g_root / "config").c_str(), 1);
    ::setenv("HOME", (g_root / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (g_root / "home/.local/share").c_str(), 1);
    ::benchmark::Initialize(&argc, argv);
    ::benchmark::RunSpecifiedBenchmarks();
    ::benchmark::Shutdown();
    std::error_code ec;
    fs::remove_all(g_root, ec);
    return 0;
}
