// Appends per second to the action log, with the syslog export off and on (UDP to a
// collector socket on 127.0.0.1 that nobody reads; the export thread absorbs the cost).
#include <cstdlib>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "policy/action_log.hpp"
#include "policy/syslog.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vornik;

fs::path fresh_root() {
    std::string tmpl = (fs::temp_directory_path() / "vornik-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    return tmpl;
}

void run(benchmark::State& state, const Json& settings) {
    fs::path root = fresh_root();
    policy::testing::set_config_root(root);
    policy::apply_action_log_settings(settings, false);
    Json detail = {{"path", "/var/www/index.html"}, {"size", 4096}};
    for (auto _ : state) policy::append_action_log(std::nullopt, std::string("session"), "file.upload", detail, std::nullopt);
    state.SetItemsProcessed(state.iterations());
    policy::apply_action_log_settings(Json::object(), false);
    policy::testing::set_config_root(std::nullopt);
    fs::remove_all(root);
}

void BM_AppendSyslogOff(benchmark::State& state) { run(state, Json::object()); }

void BM_AppendSyslogUdp(benchmark::State& state) {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    run(state, Json{{"actionLogSyslog", {{"enabled", true}, {"host", "127.0.0.1"}, {"port", ntohs(a.sin_port)}}}});
    ::close(fd);
}

BENCHMARK(BM_AppendSyslogOff);
BENCHMARK(BM_AppendSyslogUdp);

}  // namespace
