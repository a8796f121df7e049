// A table of 1,000,000 rows × 10 columns (~150 MB as text) through the SSH session.
//
// `first-page`: the time `db_query` takes for `SELECT * FROM big`,
// whose answer stops at the console's bounds (5000 rows kept, the statement stopped
// on the server), against the same query with `LIMIT 5000` in the same run, on one
// console, in 15 interleaved rounds; the median of each, their ratio (goal ≤ 1.5) and
// the machine's load around every round.
//
// `client`: the same first page against the engine's own client through `ssh -L` to
// the same server showing its first 5000 rows of the same `SELECT * FROM big`:
// `psql -At` with `FETCH_COUNT=5000` (it reads through a cursor and prints each
// batch as it comes) for PostgreSQL, `mariadb --quick` (rows printed as they are
// read) for MariaDB. Both sides are logged in before the clock starts, and the
// client's time runs from the statement written to its standard input to its 5000th
// row on its standard output; interleaved rounds, the peak memory growth of ours
// and the client's peak.
//
// `db_bench [first-page|client] [postgres|mysql]`; without a mode both run, without an
// engine both engines.
#include <poll.h>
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

// One `ssh -L` to the server's port for all of a client's rounds.
struct Tunnel {
    std::optional<Child> ssh;
    int port = 0;
};

Tunnel open_tunnel(BenchSshd& sshd, const std::string& user, int server_port) {
    Tunnel t;
    t.port = free_port();
    SpawnOptions so;
    so.out = Stdio::Null;
    auto tunnel =
        Child::spawn({"ssh", "-N", "-L", fmt::format("{}:127.0.0.1:{}", t.port, server_port), "-i", sshd.key(), "-p",
                      std::to_string(sshd.port), "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no", "-o",
                      "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR", fmt::format("{}@127.0.0.1", user)},
                     so);
    if (!tunnel || !wait_port(t.port)) {
        std::fprintf(stderr, "ssh -L did not start\n");
        t.port = 0;
        return t;
    }
    t.ssh.emplace(std::move(*tunnel));
    return t;
}

// The engine's client, logged in through the tunnel and reading statements from its
// standard input; it prints one row a line.
class LoggedInClient {
public:
    // Starts the client and waits until it has answered a first statement.
    bool start(std::vector<std::string> argv, const std::map<std::string, std::string>& env, int port) {
        for (auto& a : argv)
            if (a == "{port}") a = std::to_string(port);
        SpawnOptions po;
        po.in = Stdio::Pipe;
        po.err = Stdio::Null;
        for (const auto& [k, v] : env) po.env[k] = v;
        auto child = Child::spawn(argv, po);
        if (!child) {
            std::fprintf(stderr, "%s did not start\n", argv[0].c_str());
            return false;
        }
        m_child.emplace(std::move(*child));
        m_name = argv[0];
        if (!send("SELECT 'vornik-ready';\n")) return false;
        std::string line;
        while (read_line(line))
            if (line == "vornik-ready") return true;
        std::fprintf(stderr, "%s did not log in\n", m_name.c_str());
        return false;
    }
    // Sends `query` and waits for the `rows`-th line of its answer: the milliseconds
    // from the write to that line, or a negative number when it never came.
    double time_to_rows(const std::string& query, std::size_t rows) {
        auto start = std::chrono::steady_clock::now();
        if (!send(query + ";\n")) return -1;
        std::string line;
        for (std::size_t n = 0; n < rows; ++n)
            if (!read_line(line)) return -1;
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    }
    long peak_kb() const {
        std::ifstream in(fmt::format("/proc/{}/status", m_child->pid()));
        for (std::string line; std::getline(in, line);)
            if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
        return 0;
    }
    // The rest of the answer is not wanted: the client goes, and its connection with it.
    void stop() {
        if (!m_child) return;
        m_child->kill(15);
        m_child->wait();
        m_child.reset();
    }
    ~LoggedInClient() { stop(); }

private:
    bool send(const std::string& text) {
        const int fd = m_child->stdin_pipe().get();
        for (std::size_t off = 0; off < text.size();) {
            ssize_t n = ::write(fd, text.data() + off, text.size() - off);
            if (n <= 0) return false;
            off += static_cast<std::size_t>(n);
        }
        return true;
    }
    // One line of the client's output, waiting at most a minute for it.
    bool read_line(std::string& line) {
        while (true) {
            auto nl = m_buf.find('\n', m_at);
            if (nl != std::string::npos) {
                line.assign(m_buf, m_at, nl - m_at);
                m_at = nl + 1;
                if (m_at > (1u << 20)) {
                    m_buf.erase(0, m_at);
                    m_at = 0;
                }
                return true;
            }
            pollfd p{m_child->stdout_pipe().get(), POLLIN, 0};
            if (::poll(&p, 1, 60000) <= 0) return false;
            char chunk[65536];
            ssize_t n = ::read(p.fd, chunk, sizeof chunk);
            if (n <= 0) return false;
            m_buf.append(chunk, static_cast<std::size_t>(n));
        }
    }

    std::optional<Child> m_child;
    std::string m_name;
    std::string m_buf;
    std::size_t m_at = 0;
};

double median_of(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Interleaved rounds: the first page through `db_query` on an open console against the
// client's first 5000 rows of the same statement, each logged in before its clock
// starts; the first round of each only warms up.
bool run_against_client(app::AppState& state, const char* engine, const Json& params, BenchSshd& sshd,
                        const std::string& user, int server_port, const std::vector<std::string>& client_argv,
                        const std::map<std::string, std::string>& client_env, const char* client_label) {
    const std::string query = "SELECT * FROM big";
    auto tunnel = open_tunnel(sshd, user, server_port);
    if (tunnel.port == 0) return false;
    auto info = run_co(db::db_open(state, "bench", params));
    if (!info) {
        std::fprintf(stderr, "db_open: %s\n", info.error().message().c_str());
        return false;
    }
    const std::string id = (*info)["id"];
    const int kRounds = quick() ? 3 : 7;
    std::vector<double> ours_ms, theirs_ms;
    long ours_peak_kb = 0, theirs_peak_kb = 0;
    std::printf("%s: first 5000 rows of `%s`, db_query against %s, %d rounds each, interleaved (the first of each "
                "warms up)\n",
                engine, query.c_str(), client_label, kRounds);
    std::printf("| round | load before | db_query | client | load after |\n|---|---|---|---|---|\n");
    bool ok = true;
    for (int round = 0; round <= kRounds && ok; ++round) {
        const std::string before = loadavg();
        double times[2] = {0, 0};
        for (int which = 0; which < 2 && ok; ++which) {
            const bool ours = (which == 0) == (round % 2 == 0);
            if (ours) {
                // Untimed, as in the first-page rounds: the last answer's leftovers end first.
                if (!run_co(db::db_query(state, id, "SELECT 1"))) {
                    std::fprintf(stderr, "db_query: SELECT 1 failed\n");
                    ok = false;
                    break;
                }
                const long rss_before = status_kb("VmRSS:");
                reset_peak();
                auto start = std::chrono::steady_clock::now();
                auto r = run_co(db::db_query(state, id, query));
                times[0] = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
                ours_peak_kb = std::max(ours_peak_kb, status_kb("VmHWM:") - rss_before);
                if (!r || (*r)["sets"][0]["rows"].size() != 5000) {
                    std::fprintf(stderr, "db_query: %s\n", r ? "did not keep 5000 rows" : r.error().message().c_str());
                    ok = false;
                }
            } else {
                LoggedInClient client;
                if (!client.start(client_argv, client_env, tunnel.port)) {
                    ok = false;
                    break;
                }
                times[1] = client.time_to_rows(query, 5000);
                theirs_peak_kb = std::max(theirs_peak_kb, client.peak_kb());
                client.stop();
                if (times[1] < 0) {
                    std::fprintf(stderr, "%s: fewer than 5000 rows\n", client_label);
                    ok = false;
                }
            }
        }
        if (!ok) break;
        std::printf("| %s | %s | %.1f ms | %.1f ms | %s |\n", round == 0 ? "warm-up" : std::to_string(round).c_str(),
                    before.c_str(), times[0], times[1], loadavg().c_str());
        if (round == 0) continue;
        ours_ms.push_back(times[0]);
        theirs_ms.push_back(times[1]);
    }
    db::db_close(state, id);
    if (tunnel.ssh) {
        tunnel.ssh->kill(15);
        tunnel.ssh->wait();
    }
    if (!ok) return false;
    const double o = median_of(ours_ms), t = median_of(theirs_ms);
    std::printf("%s first 5000 rows: db_query median %.1f ms (peak growth %.1f MiB), %s median %.1f ms (peak RSS %.1f "
                "MiB), ratio %.2f\n\n",
                engine, o, ours_peak_kb / 1024.0, client_label, t, theirs_peak_kb / 1024.0, t > 0 ? o / t : 0.0);
    emit({.key = std::string(engine) == "PostgreSQL" ? "postgres-client" : "mysql-client",
          .what = fmt::format("{}: first 5000 rows of `{}` on a 1,000,000-row table, db_query vs `{}` via ssh -L, both "
                              "logged in",
                              engine, query, client_label),
          .unit = "ms",
          .ours = o,
          .reference = t,
          .ratios = per_round(ours_ms, theirs_ms),
          .ratio = "ours / client"});
    return true;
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
    // Single rounds move by up to 4x either way (the shaping of one query may land on
    // memory the allocator gave back, and on a virtual machine each page of it is a
    // costly fault): the median wants many.
    const int kRounds = quick() ? 3 : 15;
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
    const double f = median_of(full_ms), l = median_of(limited_ms);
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
    int failures = 0;

    if (want_pg) {
        auto pg = test::Postgres::start();
        if (!pg) {
            std::fprintf(stderr, "PostgreSQL did not start\n");
            return 1;
        }
        pg->psql(fmt::format("CREATE TABLE big AS SELECT {} FROM generate_series(1, 1000000) g", kBigColumns));
        const std::string bytes = pg->psql("SELECT sum(length(big::text)) FROM big");
        std::printf("PostgreSQL table: 1,000,000 rows x 10 columns, %s bytes as row text\n\n", bytes.c_str());
        const Json params{{"kind", "postgres"},
                          {"port", pg->port()},
                          {"user", "postgres"},
                          {"password", test::Postgres::kSuperPassword},
                          {"database", "postgres"}};
        if (first_page) {
            if (!run_first_page(state, "PostgreSQL", params)) ++failures;
        }
        if (whole) {
            if (!run_against_client(state, "PostgreSQL", params, sshd, user, pg->port(),
                                    {"psql", "-X", "-At", "-v", "FETCH_COUNT=5000", "-v", "ON_ERROR_STOP=1", "-h",
                                     "127.0.0.1", "-p", "{port}", "-U", "postgres", "-d", "postgres"},
                                    {{"PGPASSWORD", test::Postgres::kSuperPassword}}, "psql -At, FETCH_COUNT=5000"))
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
        std::printf("MariaDB table: 1,000,000 rows x 10 columns, %s bytes as row text\n\n", total.c_str());
        const Json params{
            {"kind", "mysql"}, {"port", maria->port()}, {"user", "app"}, {"password", password}, {"database", "shop"}};
        if (first_page) {
            if (!run_first_page(state, "MariaDB", params)) ++failures;
        }
        if (whole) {
            // The password goes by the environment, not the command line.
            if (!run_against_client(state, "MariaDB", params, sshd, user, maria->port(),
                                    {"mariadb", "--no-defaults", "-h", "127.0.0.1", "-P", "{port}", "-u", "app", "-N",
                                     "-B", "--quick", "--unbuffered", "shop"},
                                    {{"MYSQL_PWD", password}}, "mariadb -N -B --quick"))
                ++failures;
        }
    }

    db::close_session_databases(state, "bench");
    sshd.stop();
    return failures == 0 ? 0 : 1;
}
