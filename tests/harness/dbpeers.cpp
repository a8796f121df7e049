#include "harness/dbpeers.hpp"

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "harness/loopback.hpp"

namespace vornik::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const char* kPgBin = "/usr/lib/postgresql/15/bin";

// The folder for a server that runs as `user`: fresh, 0700 and theirs.
fs::path server_folder(const char* prefix, const char* user) {
    std::string templ = fmt::format("/tmp/{}-XXXXXX", prefix);
    if (::mkdtemp(templ.data()) == nullptr) return {};
    if (::geteuid() == 0) {
        if (auto* pw = ::getpwnam(user)) {
            if (::chown(templ.c_str(), pw->pw_uid, pw->pw_gid) != 0) return {};
        }
    }
    return templ;
}

void give_to(const fs::path& p, const char* user) {
    if (::geteuid() != 0) return;
    if (auto* pw = ::getpwnam(user)) {
        if (::chown(p.c_str(), pw->pw_uid, pw->pw_gid) != 0) ADD_FAILURE() << "chown " << p;
    }
}

// argv run as `user` when we are root (setpriv execs, so the pid is the server's own).
std::vector<std::string> as_user(const char* user, std::vector<std::string> argv) {
    if (::geteuid() != 0) return argv;
    std::vector<std::string> out{"setpriv", fmt::format("--reuid={}", user), fmt::format("--regid={}", user),
                                 "--init-groups", "--"};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
}

bool wait_port(int port, Child& child) {
    for (int i = 0; i < 600; ++i) {
        if (child.try_wait()) return false;
        int s = connect_loopback(port, 200ms);
        if (s >= 0) {
            ::close(s);
            return true;
        }
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

}  // namespace

std::unique_ptr<Postgres> Postgres::start() {
    if (!fs::exists(fs::path(kPgBin) / "postgres")) return nullptr;
    std::unique_ptr<Postgres> pg(new Postgres());
    pg->m_dir = server_folder("vornik-pg", "postgres");
    if (pg->m_dir.empty()) return nullptr;
    {
        std::ofstream(pg->m_dir / "pw") << kSuperPassword << "\n";
    }
    give_to(pg->m_dir / "pw", "postgres");
    auto init = run_capture(as_user("postgres", {fmt::format("{}/initdb", kPgBin), "-D", (pg->m_dir / "data").string(),
                                                 "-A", "scram-sha-256", "-U", "postgres",
                                                 "--pwfile=" + (pg->m_dir / "pw").string(), "--no-sync", "-E", "UTF8",
                                                 "--locale=C"}));
    if (!init || init->code != 0) {
        ADD_FAILURE() << "initdb: " << (init ? init->err : init.error().message());
        return nullptr;
    }
    {
        std::ofstream hba(pg->m_dir / "data" / "pg_hba.conf");
        hba << "local all postgres trust\n"
               "host all md5user 127.0.0.1/32 md5\n"
               "host all plainuser 127.0.0.1/32 password\n"
               "host all all 127.0.0.1/32 scram-sha-256\n";
    }
    for (int attempt = 0; attempt < 5; ++attempt) {
        int port = free_loopback_port();
        SpawnOptions opts;
        opts.out = Stdio::Null;
        opts.err = Stdio::Null;
        auto child = Child::spawn(as_user("postgres", {fmt::format("{}/postgres", kPgBin), "-D", (pg->m_dir / "data").string(),
                                                       "-p", std::to_string(port), "-k", pg->m_dir.string(), "-c",
                                                       "listen_addresses=127.0.0.1", "-c", "fsync=off"}),
                                  opts);
        if (!child) continue;
        if (wait_port(port, *child)) {
            pg->m_port = port;
            pg->m_child.emplace(std::move(*child));
            break;
        }
        child->kill(SIGINT);
        child->wait();
    }
    if (pg->m_port == 0) {
        ADD_FAILURE() << "postgres did not start";
        return nullptr;
    }
    // Ready for logins once the socket answers a query.
    for (int i = 0; i < 200 && pg->psql("SELECT 1") != "1"; ++i) std::this_thread::sleep_for(50ms);
    pg->psql("SET password_encryption = 'md5'; CREATE ROLE md5user LOGIN PASSWORD 'md5pw'; "
             "CREATE ROLE plainuser LOGIN PASSWORD 'plainpw'; RESET password_encryption; "
             "CREATE ROLE app LOGIN PASSWORD 'app-pw'; GRANT pg_read_all_data TO app");
    return pg;
}

std::string Postgres::psql(const std::string& sql) const {
    auto r = run_capture(as_user("postgres", {fmt::format("{}/psql", kPgBin), "-X", "-q", "-At", "-h", m_dir.string(), "-p",
                                              std::to_string(m_port), "-U", "postgres", "-d", "postgres", "-c", sql}));
    if (!r) return {};
    std::string out = r->out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

Postgres::~Postgres() {
    if (m_child) {
        m_child->kill(SIGINT);  // fast shutdown: the backends go with the postmaster
        m_child->wait();
    }
    std::error_code ec;
    if (!m_dir.empty()) fs::remove_all(m_dir, ec);
}

std::unique_ptr<Redis> Redis::start() {
    if (!fs::exists("/usr/bin/redis-server")) return nullptr;
    std::unique_ptr<Redis> r(new Redis());
    r->m_dir = server_folder("vornik-redis", "redis");
    if (r->m_dir.empty()) return nullptr;
    for (int attempt = 0; attempt < 5; ++attempt) {
        int port = free_loopback_port();
        {
            std::ofstream conf(r->m_dir / "redis.conf");
            conf << fmt::format(
                "port {}\nbind 127.0.0.1\ndir {}\nsave \"\"\nappendonly no\ndaemonize no\nlogfile \"\"\n"
                "requirepass {}\nuser app on >app-pw ~* &* +@all\n",
                port, r->m_dir.string(), kPassword);
        }
        give_to(r->m_dir / "redis.conf", "redis");
        SpawnOptions opts;
        opts.out = Stdio::Null;
        opts.err = Stdio::Null;
        auto child = Child::spawn(as_user("redis", {"/usr/bin/redis-server", (r->m_dir / "redis.conf").string()}), opts);
        if (!child) continue;
        if (wait_port(port, *child)) {
            r->m_port = port;
            r->m_child.emplace(std::move(*child));
            break;
        }
        child->kill(SIGTERM);
        child->wait();
    }
    if (r->m_port == 0) {
        ADD_FAILURE() << "redis-server did not start";
        return nullptr;
    }
    return r;
}

std::string Redis::cli(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{"redis-cli", "-h", "127.0.0.1", "-p", std::to_string(m_port), "-a", kPassword,
                                  "--no-auth-warning"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto out = run_capture(argv);
    if (!out) return {};
    std::string s = out->out;
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

Redis::~Redis() {
    if (m_child) {
        m_child->kill(SIGTERM);
        m_child->wait();
    }
    std::error_code ec;
    if (!m_dir.empty()) fs::remove_all(m_dir, ec);
}

}  // namespace vornik::test
