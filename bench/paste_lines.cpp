// Pasting 500 lines into an SSH terminal of a saved server while 2,000 profiles are
// saved: each typed line appends one action-log record naming the server. Measured
// against the reference run in which servers.json changes before every line, so
// each record has to read and parse the whole list again (what every record cost
// before the public server fields were kept in memory). Prints the median of 7
// rounds of each, their ratio and the machine's load; asserts nothing.
#include <fcntl.h>
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "policy/action_log.hpp"
#include "policy/policy.hpp"
#include "policy/syslog.hpp"
#include "result.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vornik;
using Clock = std::chrono::steady_clock;

constexpr int kServers = 2000;
const int kLines = vornik::bench::quick() ? 200 : 500;  // scripts/bench --quick: 200
const int kRounds = vornik::bench::quick() ? 3 : 7;  // scripts/bench --quick: 3

fs::path fresh_root() {
    std::string tmpl = (fs::temp_directory_path() / "vornik-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    return tmpl;
}

void write_servers(const fs::path& root) {
    Json list = Json::array();
    for (int i = 0; i < kServers; ++i)
        list.push_back(Json{{"id", fmt::format("srv-{:04}", i)},
                            {"name", fmt::format("Server {}", i)},
                            {"host", fmt::format("host-{}.corp.example", i)},
                            {"port", 22},
                            {"username", "deploy"},
                            {"authType", "key"},
                            {"privateKeyPath", "/home/u/.ssh/id_ed25519"},
                            {"group", "Group " + std::to_string(i % 40)},
                            {"tags", {"web", "prod"}}});
    std::ofstream(root / "servers.json") << list.dump(2);
}

double paste(const fs::path& root, bool reread) {
    auto start = Clock::now();
    for (int line = 0; line < kLines; ++line) {
        if (reread) {
            // A new change time: the next record reads the list again.
            struct timespec times[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
            ::utimensat(AT_FDCWD, (root / "servers.json").c_str(), times, 0);
        }
        policy::append_action_log(std::string("srv-1999"), std::string("session-1"), "ssh.command",
                                  Json{{"command", fmt::format("echo line {}", line)}}, std::nullopt);
    }
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

std::string loadavg() {
    std::ifstream in("/proc/loadavg");
    std::string s;
    std::getline(in, s);
    return s;
}

}  // namespace

int main() {
    fs::path root = fresh_root();
    write_servers(root);
    policy::testing::set_config_root(root);
    policy::apply_action_log_settings(Json::object(), false);
    std::printf("load before: %s\n", loadavg().c_str());
    std::vector<double> kept, reread;
    for (int r = 0; r < kRounds; ++r) {
        reread.push_back(paste(root, true));
        kept.push_back(paste(root, false));
    }
    double k = median(kept), ref = median(reread);
    std::printf("paste %d lines, %d saved servers (median of %d rounds)\n", kLines, kServers, kRounds);
    std::printf("  reference, list read for every line: %8.1f ms (%.2f ms per line)\n", ref, ref / kLines);
    std::printf("  public fields kept in memory:        %8.1f ms (%.3f ms per line)\n", k, k / kLines);
    std::printf("  ratio reference / kept: %.1f\n", ref / k);
    vornik::bench::emit({.key = "paste",
                         .what = fmt::format("{} pasted lines with {} saved profiles, vs the list read again for every line",
                                             kLines, kServers),
                         .unit = "ms",
                         .ours = k,
                         .reference = ref,
                         .ratios = vornik::bench::per_round(reread, kept),
                         .ratio = "reference / ours"});
    std::printf("load after: %s\n", loadavg().c_str());
    policy::testing::set_config_root(std::nullopt);
    fs::remove_all(root);
    return 0;
}
