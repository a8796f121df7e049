// What every benchmark program against OpenSSH starts from: Debian's sshd on
// 127.0.0.1 with fresh ed25519 host and client keys, loopback ports, and a bounded
// wait for a coroutine. Benchmarks do not link the test support library.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "core/process.hpp"
#include "core/runtime.hpp"
#include "harness/loopback.hpp"

namespace vornik::bench {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs a coroutine on the runtime; a benchmark that hangs for two minutes is broken.
template <typename T>
T run_co(boost::asio::awaitable<T> a) {
    auto f = boost::asio::co_spawn(Runtime::instance().io(), std::move(a), boost::asio::use_future);
    if (f.wait_for(120s) != std::future_status::ready) std::abort();
    return f.get();
}

// Runs a program to its end; true when it exited with 0.
inline bool sh(const std::vector<std::string>& argv, const std::string& input = {}) {
    auto r = run_capture(argv, input, 30000ms);
    return r && r->code == 0;
}

using test::loopback_listener;

// A port that was free a moment ago.
inline int free_port() { return test::free_loopback_port(); }

// A connected socket to 127.0.0.1:port whose reads and writes give up after 60 s, or -1.
inline int dial(int port) { return test::connect_loopback(port, 60s); }

// Waits (at most 5 s) until something accepts on the port.
inline bool wait_port(int port) {
    for (int i = 0; i < 200; ++i) {
        int s = dial(port);
        if (s >= 0) {
            ::close(s);
            return true;
        }
        std::this_thread::sleep_for(25ms);
    }
    return false;
}

// The machine's load as /proc/loadavg prints it, for the lines around a measurement.
inline std::string loadavg() {
    std::ifstream in("/proc/loadavg");
    std::string line;
    std::getline(in, line);
    return line;
}

// The median wall time of `rounds` runs of `once`, in milliseconds; a failed run ends
// the benchmark, since a figure over failures would mean nothing.
inline double median_ms(int rounds, const std::function<bool()>& once) {
    std::vector<double> t;
    for (int i = 0; i < rounds; ++i) {
        auto start = std::chrono::steady_clock::now();
        if (!once()) {
            std::fprintf(stderr, "a round failed\n");
            std::exit(1);
        }
        t.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

// The account the benchmarks log in as: as root a dedicated user whose shell is
// /bin/sh (root's own shell start-up here costs seconds per command), else ourselves.
inline std::string bench_login_user() {
    if (::geteuid() != 0) return ::getpwuid(::geteuid())->pw_name;
    const std::string name = "vornikbench";
    if (!::getpwnam(name.c_str()) && !sh({"useradd", "-m", "-s", "/bin/sh", name})) std::abort();
    // No password, but not locked either: sshd without PAM refuses a locked account
    // whatever the login method.
    if (!sh({"usermod", "-p", "*", name})) std::abort();
    return name;
}

class BenchSshd {
public:
    fs::path dir;  // keys, config, and room for the benchmark's own files (readable by the user)
    int port = 0;
    std::string user;
    std::optional<Child> child;
    std::string key() const { return (dir / "id").string(); }

    // Starts sshd for `user` logging in with `key()`; `extra_config` adds sshd_config lines.
    // Aborts when it cannot: a benchmark has nothing to measure then.
    static BenchSshd start(std::string user, const std::string& extra_config = {}) {
        BenchSshd d;
        std::string tmpl = (fs::temp_directory_path() / "vornik-bench-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) std::abort();
        d.dir = tmpl;
        d.user = std::move(user);
        ::chmod(d.dir.c_str(), 0755);  // the remote user may not be the one running this
        if (!sh({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (d.dir / "host").string()}) ||
            !sh({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", d.key()}))
            std::abort();
        fs::copy_file(d.dir / "id.pub", d.dir / "authorized_keys");
        ::chmod((d.dir / "authorized_keys").c_str(), 0644);
        auto write_config = [&](int port) {
            std::ofstream(d.dir / "sshd_config") << fmt::format(
                "Port {}\nListenAddress 127.0.0.1\nHostKey {}\nPidFile {}\nAuthorizedKeysFile {}\nUsePAM no\nStrictModes no\n"
                "PasswordAuthentication no\nKbdInteractiveAuthentication no\nPermitRootLogin yes\nLogLevel ERROR\n{}",
                port, (d.dir / "host").string(), (d.dir / "pid").string(), (d.dir / "authorized_keys").string(), extra_config);
            return d.dir / "sshd_config";
        };
        std::string why;
        auto c = test::launch_sshd(write_config, d.dir / "pid", why);
        if (!c) {
            fmt::print(stderr, "sshd did not start: {}\n", why);
            std::abort();
        }
        d.port = c->port;
        d.child.emplace(std::move(c->child));
        return d;
    }

    void stop() {
        if (child) {
            child->kill(15);
            child->wait();
            child.reset();
        }
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

}  // namespace vornik::bench
