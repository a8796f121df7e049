// A PostgreSQL answer of 1,000,000 rows × 10 columns (~125 MB as text) through the SSH
// session: `db_query` (which reads it all and keeps the first 5000 rows) against
// `psql -At -c` through `ssh -L` to the same server, one run each, with the wall time
// and the peak memory growth of each side and the machine's load around them.
#include <pwd.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>

#include <fmt/format.h>

#include "bench_sshd.hpp"
#include "core/process.hpp"
#include "db/consoles.hpp"
#include "harness/dbpeers.hpp"
#include "ssh/connect.hpp"
#include "ssh/connection.hpp"
#include "term/session.hpp"

using namespace vornik;
using namespace std::chrono_literals;
using namespace vornik::bench;

namespace {

// Kilobytes of a /proc/self/status line (VmRSS, VmHWM).
long status_kb(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size() + 1));
    }
    return 0;
}

// Resets the peak so that VmHWM measures from now on.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace

int main() {
    const std::string user = ::getpwuid(::geteuid())->pw_name;
    auto sshd = BenchSshd::start(user, "AllowTcpForwarding yes\n");
    auto pg = test::Postgres::start();
    if (!pg) {
        std::fprintf(stderr, "PostgreSQL did not start\n");
        return 1;
    }
    pg->psql(
        "CREATE TABLE big AS SELECT g AS c1, g * 7 AS c2, md5(g::text) AS c3, md5((g + 1)::text) AS c4, "
        "'row-' || g AS c5, (g % 1000) / 7.0 AS c6, g % 2 = 0 AS c7, now()::text AS c8, g % 97 AS c9, "
        "(g * 1.5)::float8 AS c10 FROM generate_series(1, 1000000) g");
    const std::string bytes = pg->psql("SELECT sum(length(big::text)) FROM big");
    const std::string query = "SELECT * FROM big";

    // Ours: an SSH session in this process, a console on it, one query.
    ssh::ConnectContext ctx;
    ctx.known_hosts = ssh::file_known_hosts_storage((sshd.dir / "known_hosts.json").string());
    ctx.host_key_ask = ssh::HostKeyAsk([](ssh::HostKeyQuestion) -> asio::awaitable<bool> { co_return true; });
    ssh::ConnectParams p;
    p.host = "127.0.0.1";
    p.port = static_cast<std::uint16_t>(sshd.port);
    p.user = user;
    p.auth = ssh::AuthType::Key;
    p.auth_type_text = "key";
    p.key_path = sshd.key();
    auto client = run_co(ssh::connect_ssh(p, ctx));
    if (!client) {
        std::fprintf(stderr, "connect: %s\n", client.error().text().c_str());
        return 1;
    }
    app::AppState state(4);
    auto connection = ssh::SshConnection::create("bench", {}, *client);
    auto shell = std::make_shared<term::SshShell>();
    shell->connection = connection;
    shell->stop = [](bool) {};
    term::register_session(state, "bench", std::make_shared<term::TerminalSession>(shell));
    db::install_db_engines();
    db::query_limits().deadline = 600s;
    const Json params{{"kind", "postgres"}, {"port", pg->port()}, {"user", "postgres"},
                      {"password", test::Postgres::kSuperPassword}, {"database", "postgres"}};
    auto info = run_co(db::db_open(state, "bench", params));
    if (!info) {
        std::fprintf(stderr, "db_open: %s\n", info.error().message().c_str());
        return 1;
    }
    const std::string id = (*info)["id"];

    std::printf("load before: %s\n", loadavg().c_str());
    const long rss_before = status_kb("VmRSS:");
    reset_peak();
    auto start = std::chrono::steady_clock::now();
    auto r = run_co(db::db_query(state, id, query));
    const double ours_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const long ours_peak = status_kb("VmHWM:") - rss_before;
    if (!r) {
        std::fprintf(stderr, "db_query: %s\n", r.error().message().c_str());
        return 1;
    }

    // psql through ssh -L to the same server.
    int local = free_port();
    SpawnOptions so;
    so.out = Stdio::Null;
    auto tunnel = Child::spawn({"ssh", "-N", "-L", fmt::format("{}:127.0.0.1:{}", local, pg->port()), "-i", sshd.key(), "-p",
                                std::to_string(sshd.port), "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no", "-o",
                                "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR", fmt::format("{}@127.0.0.1", user)},
                               so);
    if (!tunnel || !wait_port(local)) {
        std::fprintf(stderr, "ssh -L did not start\n");
        return 1;
    }
    SpawnOptions po;
    po.out = Stdio::Null;
    po.env["PGPASSWORD"] = test::Postgres::kSuperPassword;
    start = std::chrono::steady_clock::now();
    auto psql = Child::spawn({"/usr/bin/time", "-f", "%M", "psql", "-X", "-At", "-h", "127.0.0.1", "-p", std::to_string(local), "-U",
                              "postgres", "-d", "postgres", "-c", query},
                             po);
    if (!psql) return 1;
    std::string err;
    char buf[4096];
    for (ssize_t n; (n = ::read(psql->stderr_pipe().get(), buf, sizeof buf)) > 0;) err.append(buf, static_cast<std::size_t>(n));
    const int code = psql->wait();
    const double theirs_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // /usr/bin/time writes the peak RSS in KiB as the last line.
    while (!err.empty() && err.back() == '\n') err.pop_back();
    const auto last_line = err.substr(err.rfind('\n') == std::string::npos ? 0 : err.rfind('\n') + 1);
    const long theirs_peak = code == 0 ? std::atol(last_line.c_str()) : 0;
    std::printf("load after: %s\n", loadavg().c_str());
    tunnel->kill(15);
    tunnel->wait();

    // The server's own count of the rows it sent: every one of them was read.
    std::printf("answer: 1,000,000 rows x 10 columns, %s bytes as row text; read %s rows, kept %zu, truncated %s\n",
                bytes.c_str(), (*r)["affected"].dump().c_str(), (*r)["sets"][0]["rows"].size(), (*r)["truncated"].dump().c_str());
    std::printf("| what | time | peak memory growth |\n|---|---|---|\n");
    std::printf("| db_query (session channel bridged on the SSH loop, libpq single-row) | %.2f s | %.1f MiB |\n", ours_s, ours_peak / 1024.0);
    std::printf("| psql -At -c via ssh -L | %.2f s | %.1f MiB (peak RSS) |\n", theirs_s, theirs_peak / 1024.0);
    std::printf("ratio (ours / psql): %.2f\n", theirs_s > 0 ? ours_s / theirs_s : 0.0);
    db::close_session_databases(state, "bench");
    sshd.stop();
    return 0;
}
