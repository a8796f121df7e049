// A table of 1,000,000 rows × 10 columns (~150 MB as text) through the SSH session.
//
// `first-page`: the time `db_query` takes for `SELECT * FROM big`,
// whose answer stops at the console's bounds (5000 rows kept, the statement stopped
// on the server), against the same query with `LIMIT 5000` in the same run, on one
// console, in interleaved rounds; the median of each, their ratio (goal ≤ 1.5) and
// the machine's load around every round.
//
// `client`: one `db_query` of `SELECT * FROM big` against the engine's own client
// through `ssh -L` to the same server reading the whole answer — `psql -At -c` for
// PostgreSQL, `mariadb -N -e` for MariaDB — with the wall time and the peak memory
// growth of each side.
//
// `db_bench [first-page|client] [postgres|mysql]`; without a mode both run, without an
// engine both engines.
#include <pwd.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_sshd.hpp"
#include "result.hpp"
#include "core/process.hpp"
#include "db/consoles.hpp"
#include "harness/dbpeers.hpp"
#include "harness/mariadb.hpp"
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

// The same ten columns in both engines: numbers, hashes, texts, a flag and a time.
constexpr const char* kBigColumns =
    "g AS c1, g * 7 AS c2, md5(g::text) AS c3, md5((g + 1)::text) AS c4, 'row-' || g AS c5, (g % 1000) / 7.0 AS c6, "
    "g % 2 = 0 AS c7, now()::text AS c8, g % 97 AS c9, (g * 1.5)::float8 AS c10";
constexpr const char* kBigColumnsMariadb =
    "seq AS c1, seq * 7 AS c2, md5(seq) AS c3, md5(seq + 1) AS c4, concat('row-', seq) AS c5, (seq % 1000) / 7.0 AS "
    "c6, "
    "seq % 2 = 0 AS c7, cast(now() AS char) AS c8, seq % 97 AS c9, seq * 1.5e0 AS c10";

struct Measured {
    double seconds = 0;
    long peak_kb = 0;
    bool ok = false;
};

// One query by db_query on a fresh console of the session.
Measured run_ours(app::AppState& state, const Json& params, const std::string& query, Json& answer) {
    Measured m;
    auto info = run_co(db::db_open(state, "bench", params));
    if (!info) {
        std::fprintf(stderr, "db_open: %s\n", info.error().message().c_str());
        return m;
    }
    const std::string id = (*info)["id"];
    std::printf("load before: %s\n", loadavg().c_str());
    const long rss_before = status_kb("VmRSS:");
    reset_peak();
    auto start = std::chrono::steady_clock::now();
    auto r = run_co(db::db_query(state, id, query));
    m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    m.peak_kb = status_kb("VmHWM:") - rss_before;
    db::db_close(state, id);
    if (!r) {
        std::fprintf(stderr, "db_query: %s\n", r.error().message().c_str());
        return m;
    }
    answer = std::move(*r);
    m.ok = true;
    return m;
}

// The engine's client through `ssh -L` to the server's port, output to /dev/null, its
// peak RSS from /usr/bin/time. `{port}` in the arguments is the tunnel's local port.
Measured run_client(BenchSshd& sshd, const std::string& user, int server_port, std::vector<std::string> argv,
                    const std::map<std::string, std::string>& env) {
    Measured m;
    int local = free_port();
    SpawnOptions so;
    so.out = Stdio::Null;
    auto tunnel =
        Child::spawn({"ssh", "-N", "-L", fmt::format("{}:127.0.0.1:{}", local, server_port), "-i", sshd.key(), "-p",
                      std::to_string(sshd.port), "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no", "-o",
                      "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR", fmt::format("{}@127.0.0.1", user)},
                     so);
    if (!tunnel || !wait_port(local)) {
        std::fprintf(stderr, "ssh -L did not start\n");
        return m;
    }
    for (auto& a : argv)
        if (a == "{port}") a = std::to_string(local);
    argv.insert(argv.begin(), {"/usr/bin/time", "-f", "%M"});
    SpawnOptions po;
    po.out = Stdio::Null;
    for (const auto& [k, v] : env) po.env[k] = v;
    auto start = std::chrono::steady_clock::now();
    auto client = Child::spawn(argv, po);
    if (!client) return m;
    std::string err;
    char buf[4096];
    for (ssize_t n; (n = ::read(client->stderr_pipe().get(), buf, sizeof buf)) > 0;)
        err.append(buf, static_cast<std::size_t>(n));
    const int code = client->wait();
    m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("load after: %s\n", loadavg().c_str());
    tunnel->kill(15);
    tunnel->wait();
    // /usr/bin/time writes the peak RSS in KiB as the last line.
    while (!err.empty() && err.back() == '\n') err.pop_back();
    const auto last_line = err.substr(err.rfind('\n') == std::string::npos ? 0 : err.rfind('\n') + 1);
    if (code != 0) {
        std::fprintf(stderr, "%s failed: %s\n", argv[3].c_str(), err.c_str());
        return m;
    }
    m.peak_kb = std::atol(last_line.c_str());
    m.ok = true;
    return m;
}

// Interleaved rounds of the full query and its LIMIT 5000 twin on one console; the
// first round of each only warms up.
bool run_first_page(app::AppState& state, const char* engine, const Json& params) {
    auto info = run_co(db::db_open(state, "bench", params));
    if (!info) {
        std::fprintf(stderr, "db_open: %s\n", info.error().message().c_str());
        return false;
    }
    const std::string id = (*info)["id"];
    const std::string full = "SELECT * FROM big";
    const std::string limited = "SELECT * FROM big LIMIT 5000";
    const int kRounds = quick() ? 3 : 7;
    std::vector<double> full_ms, limited_ms;
    Json full_answer;
    std::printf("%s: `%s` against `%s`, %d rounds each, interleaved (the first of each warms up)\n", engine,
                full.c_str(), limited.c_str(), kRounds);
    std::printf("| round | load before | full | LIMIT 5000 | load after |\n|---|---|---|---|---|\n");
    bool ok = true;
    for (int round = 0; round <= kRounds && ok; ++round) {
        const std::string before = loadavg();
        double times[2] = {0, 0};
        for (int which = 0; which < 2; ++which) {
            // Alternate which goes first, so neither always meets a warmer server.
            const bool is_full = (which == 0) == (round % 2 == 0);
            // Untimed: whatever the console still does for the last answer (reading
            // past a stopped statement) ends before the clock starts, so no query
            // is charged another's work.
            if (!run_co(db::db_query(state, id, "SELECT 1"))) {
                std::fprintf(stderr, "db_query: SELECT 1 failed\n");
                ok = false;
                break;
            }
            auto start = std::chrono::steady_clock::now();
            auto r = run_co(db::db_query(state, id, is_full ? full : limited));
            const double ms =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
            if (!r) {
                std::fprintf(stderr, "db_query: %s\n", r.error().message().c_str());
                ok = false;
                break;
            }
            if ((*r)["sets"][0]["rows"].size() != 5000) {
                std::fprintf(stderr, "db_query kept %zu rows\n", (*r)["sets"][0]["rows"].size());
                ok = false;
                break;
            }
            times[is_full ? 0 : 1] = ms;
            if (is_full) full_answer = std::move(*r);
        }
        if (!ok) break;
        std::printf("| %s | %s | %.1f ms | %.1f ms | %s |\n", round == 0 ? "warm-up" : std::to_string(round).c_str(),
                    before.c_str(), times[0], times[1], loadavg().c_str());
        if (round == 0) continue;
        full_ms.push_back(times[0]);
        limited_ms.push_back(times[1]);
    }
    db::db_close(state, id);
    if (!ok) return false;
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    };
    const double f = median(full_ms), l = median(limited_ms);
    const double ratio = l > 0 ? f / l : 0;
    std::printf("%s full answer: kept %zu rows, truncated %s, affected %s\n", engine,
                full_answer["sets"][0]["rows"].size(), full_answer["truncated"].dump().c_str(),
                full_answer["affected"].dump().c_str());
    std::printf("%s first page: median %.1f ms, LIMIT 5000 median %.1f ms, ratio %.2f (goal <= 1.5: %s)\n\n", engine, f,
                l, ratio, ratio <= 1.5 ? "met" : "NOT met");
    emit({.key = std::string(engine) == "PostgreSQL" ? "postgres-first-page" : "mysql-first-page",
          .what = fmt::format("{}: first page of `{}` on a 1,000,000-row table vs `{}`", engine, full, limited),
          .unit = "ms",
          .ours = f,
          .reference = l,
          .ratios = per_round(full_ms, limited_ms),
          .ratio = "full / LIMIT 5000"});
    return true;
}

void print_pair(const char* engine, const std::string& bytes, const Json& answer, const Measured& ours,
                const char* ours_label, const Measured& theirs, const char* theirs_label) {
    // Ours stops at the console's bounds (PostgreSQL's `affected` then counts the rows
    // read); the client reads every row.
    std::printf("%s answer: 1,000,000 rows x 10 columns, %s bytes as row text; affected %s, kept %zu, truncated %s\n",
                engine, bytes.c_str(), answer["affected"].dump().c_str(), answer["sets"][0]["rows"].size(),
                answer["truncated"].dump().c_str());
    std::printf("| what | time | peak memory growth |\n|---|---|---|\n");
    std::printf("| %s | %.2f s | %.1f MiB |\n", ours_label, ours.seconds, ours.peak_kb / 1024.0);
    std::printf("| %s | %.2f s | %.1f MiB (peak RSS) |\n", theirs_label, theirs.seconds, theirs.peak_kb / 1024.0);
    std::printf("%s ratio (ours / client): %.2f\n\n", engine, theirs.seconds > 0 ? ours.seconds / theirs.seconds : 0.0);
    emit({.key = std::string(engine) == "PostgreSQL" ? "postgres-all" : "mysql-all",
          .what = fmt::format("{}: 1,000,000-row answer, `{}` vs `{}`", engine, ours_label, theirs_label),
          .unit = "s",
          .ours = ours.seconds,
          .reference = theirs.seconds,
          .ratios = {theirs.seconds > 0 ? ours.seconds / theirs.seconds : NAN},
          .ratio = "ours / client"});
}

}  // namespace

int main(int argc, char** argv) {
    std::string mode;
    std::string only;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "first-page" || a == "client")
            mode = a;
        else
            only = a;
    }
    const bool first_page = mode.empty() || mode == "first-page";
    const bool whole = mode.empty() || mode == "client";
    const bool want_pg = only.empty() || only == "postgres";
    const bool want_my = only.empty() || only == "mysql";
    const std::string user = ::getpwuid(::geteuid())->pw_name;
    auto sshd = BenchSshd::start(user, "AllowTcpForwarding yes\n");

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
    const std::string query = "SELECT * FROM big";
    int failures = 0;

    if (want_pg) {
        auto pg = test::Postgres::start();
        if (!pg) {
            std::fprintf(stderr, "PostgreSQL did not start\n");
            return 1;
        }
        pg->psql(fmt::format("CREATE TABLE big AS SELECT {} FROM generate_series(1, 1000000) g", kBigColumns));
        const std::string bytes = pg->psql("SELECT sum(length(big::text)) FROM big");
        const Json params{{"kind", "postgres"},
                          {"port", pg->port()},
                          {"user", "postgres"},
                          {"password", test::Postgres::kSuperPassword},
                          {"database", "postgres"}};
        if (first_page) {
            if (!run_first_page(state, "PostgreSQL", params)) ++failures;
        }
        if (whole) {
            Json answer;
            auto ours = run_ours(state, params, query, answer);
            auto theirs = run_client(sshd, user, pg->port(),
                                     {"psql", "-X", "-At", "-h", "127.0.0.1", "-p", "{port}", "-U", "postgres", "-d",
                                      "postgres", "-c", query},
                                     {{"PGPASSWORD", test::Postgres::kSuperPassword}});
            if (ours.ok && theirs.ok)
                print_pair("PostgreSQL", bytes, answer, ours,
                           "db_query (channel bridged on the SSH loop, libpq single-row)", theirs,
                           "psql -At -c via ssh -L");
            else
                ++failures;
        }
    }

    if (want_my) {
        auto maria = test::Mariadb::start();
        if (!maria) {
            std::fprintf(stderr, "MariaDB did not start\n");
            return 1;
        }
        const std::string password = "bench-pw";
        std::string why;
        if (!maria->sql(
                fmt::format(
                    "CREATE DATABASE shop; CREATE USER app@'%' IDENTIFIED BY '{}'; GRANT ALL ON shop.* TO app@'%';"
                    "USE shop; CREATE TABLE big AS SELECT {} FROM seq_1_to_1000000;",
                    password, kBigColumnsMariadb),
                &why)) {
            std::fprintf(stderr, "MariaDB table: %s\n", why.c_str());
            return 1;
        }
        auto bytes =
            maria->sql("SELECT sum(length(concat_ws(',', c1, c2, c3, c4, c5, c6, c7, c8, c9, c10))) FROM shop.big");
        std::string total = bytes ? *bytes : "?";
        while (!total.empty() && total.back() == '\n') total.pop_back();
        const Json params{
            {"kind", "mysql"}, {"port", maria->port()}, {"user", "app"}, {"password", password}, {"database", "shop"}};
        if (first_page) {
            if (!run_first_page(state, "MariaDB", params)) ++failures;
        }
        if (whole) {
            Json answer;
            auto ours = run_ours(state, params, query, answer);
            // The password goes by the environment, not the command line.
            auto theirs = run_client(
                sshd, user, maria->port(),
                {"mariadb", "--no-defaults", "-h", "127.0.0.1", "-P", "{port}", "-u", "app", "-N", "-e", query, "shop"},
                {{"MYSQL_PWD", password}});
            if (ours.ok && theirs.ok)
                print_pair("MariaDB", total, answer, ours, "db_query (session channel, our packets)", theirs,
                           "mariadb -N -e via ssh -L");
            else
                ++failures;
        }
    }

    db::close_session_databases(state, "bench");
    sshd.stop();
    return failures == 0 ? 0 : 1;
}
