#include "harness/mariadb.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "harness/loopback.hpp"

namespace vornik::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::unique_ptr<Mariadb> Mariadb::start() {
    if (!fs::exists("/usr/sbin/mariadbd") || !fs::exists("/usr/bin/mariadb-install-db")) return nullptr;
    std::unique_ptr<Mariadb> m(new Mariadb());
    auto dir = m->m_dir.path();
    auto data = dir / "data";
    fs::create_directories(data);
    bool root = ::geteuid() == 0;
    // The server drops to `mysql` and must reach its folder and socket.
    ::chmod(dir.c_str(), 0755);
    if (root) {
        if (auto* pw = ::getpwnam("mysql")) {
            ::chown(dir.c_str(), pw->pw_uid, pw->pw_gid);
            ::chown(data.c_str(), pw->pw_uid, pw->pw_gid);
        }
    }
    // Its own temporary folder: the server's temporary tables must not meet those of
    // another test's server in /tmp.
    auto tmp = dir / "tmp";
    fs::create_directories(tmp);
    if (root)
        if (auto* pw = ::getpwnam("mysql")) ::chown(tmp.c_str(), pw->pw_uid, pw->pw_gid);
    std::vector<std::string> install{"mariadb-install-db", "--no-defaults", "--auth-root-authentication-method=normal",
                                     "--datadir=" + data.string(), "--tmpdir=" + tmp.string(), "--skip-test-db"};
    if (root) install.push_back("--user=mysql");
    auto inst = run_capture(install, {}, 120000ms);
    if (!inst || inst->code != 0) {
        fmt::print(stderr, "mariadb-install-db failed: {}\n", inst ? inst->err : inst.error().message());
        return nullptr;
    }
    for (int attempt = 0; attempt < 8; ++attempt) {
        int port = free_loopback_port();
        std::vector<std::string> argv{"/usr/sbin/mariadbd",
                                      "--no-defaults",
                                      "--datadir=" + data.string(),
                                      "--tmpdir=" + tmp.string(),
                                      "--bind-address=127.0.0.1",
                                      fmt::format("--port={}", port),
                                      "--socket=" + (dir / "mysqld.sock").string(),
                                      "--pid-file=" + (dir / "mysqld.pid").string(),
                                      "--log-error=" + (dir / "error.log").string(),
                                      "--secure-auth=0",
                                      "--skip-name-resolve",
                                      "--innodb-buffer-pool-size=16M",
                                      "--plugin-dir=/usr/lib/mysql/plugin"};
        if (root) argv.push_back("--user=mysql");
        SpawnOptions so;
        so.out = Stdio::Null;
        so.err = Stdio::Null;
        auto child = Child::spawn(argv, so);
        if (!child) return nullptr;
        // Ready once the port answers; a start that lost its port exits and is tried
        // again on a fresh one. Two minutes is far beyond any start here.
        auto give_up = std::chrono::steady_clock::now() + 120s;
        bool up = false;
        while (std::chrono::steady_clock::now() < give_up) {
            if (child->try_wait()) break;
            int s = connect_loopback(port, 2000ms);
            if (s >= 0) {
                ::close(s);
                up = true;
                break;
            }
            std::this_thread::sleep_for(20ms);
        }
        if (up) {
            m->m_child.emplace(std::move(*child));
            m->m_port = port;
            // The anonymous accounts would match before the tests' own.
            std::string why;
            if (!m->sql("DELETE FROM mysql.global_priv WHERE User=''; FLUSH PRIVILEGES;", &why))
                fmt::print(stderr, "mariadb: {}\n", why);
            return m;
        }
    }
    return nullptr;
}

Mariadb::~Mariadb() {
    if (m_child) {
        m_child->kill(15);
        m_child->wait();
    }
}

std::optional<std::string> Mariadb::sql(const std::string& statements, std::string* why) const {
    auto r = run_capture({"mariadb", "--no-defaults", "-S", (m_dir.path() / "mysqld.sock").string(), "-uroot", "-N", "-B", "--default-character-set=utf8mb4"},
                         statements, 60000ms);
    if (!r || r->code != 0) {
        if (why) *why = r ? r->err : r.error().message();
        return std::nullopt;
    }
    return r->out;
}

}  // namespace vornik::test
