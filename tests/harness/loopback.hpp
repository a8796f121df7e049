// Loopback sockets and the sshd start shared by the tests and the benchmarks (which do
// not link the test support library, so everything here is inline).
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "core/process.hpp"

namespace vornik::test {

// A listening socket on 127.0.0.1 with an ephemeral port, which lands in `port`.
inline int loopback_listener(int& port, int backlog = 64) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(s, backlog);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return s;
}

// A port that was free a moment ago. Whoever binds it later must cope with losing it
// to another program in between (see launch_sshd).
inline int free_loopback_port() {
    int port = 0;
    ::close(loopback_listener(port));
    return port;
}

// Makes every read and write on `fd` give up after `limit`.
inline void bound_waits(int fd, std::chrono::milliseconds limit) {
    timeval tv{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>((limit.count() % 1000) * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// A connected socket to 127.0.0.1:port with bounded reads and writes; -1 when nothing listens.
inline int connect_loopback(int port, std::chrono::milliseconds limit = std::chrono::milliseconds(20000)) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bound_waits(s, limit);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(s);
        return -1;
    }
    return s;
}

struct LaunchedSshd {
    Child child;
    int port = 0;
};

// Starts Debian's sshd in the foreground on a free loopback port. `write_config(port)`
// writes the configuration for that port and gives its path; it must name `pid_file`
// as the PidFile. sshd writes that file only once its listener is bound, so the file
// appearing tells that this sshd (not some other program that took the port between
// our pick and its bind) listens there. A start that loses its port exits; it is tried
// again on a fresh one. `why` gets the reason of a failure.
inline std::optional<LaunchedSshd> launch_sshd(const std::function<std::filesystem::path(int port)>& write_config,
                                               const std::filesystem::path& pid_file, std::string& why,
                                               const std::optional<std::filesystem::path>& log_file = std::nullopt) {
    namespace fs = std::filesystem;
    using namespace std::chrono_literals;
    std::error_code ec;
    // The privilege-separation folder Debian's sshd insists on.
    fs::create_directories("/run/sshd", ec);
    for (int attempt = 0; attempt < 8; ++attempt) {
        fs::remove(pid_file, ec);
        int port = free_loopback_port();
        fs::path config = write_config(port);
        SpawnOptions so;
        so.out = Stdio::Null;
        so.err = Stdio::Inherit;
        // -E sends the log to a file a test reads; -e to our error stream.
        std::vector<std::string> argv{"/usr/sbin/sshd", "-D", "-f", config.string()};
        // A test program that dies (a crash, ctest's kill) takes its sshd along: left
        // behind, it would hold the test's output pipe open, and ctest would wait for
        // it until the test's time limit.
        if (fs::exists("/usr/bin/setpriv", ec)) argv.insert(argv.begin(), {"/usr/bin/setpriv", "--pdeathsig", "KILL"});
        if (log_file) argv.insert(argv.end(), {"-E", log_file->string()});
        else argv.push_back("-e");
        auto child = Child::spawn(argv, so);
        if (!child) {
            why = child.error().message();
            return std::nullopt;
        }
        // A minute is far beyond any start; only a wedged sshd reaches it.
        auto give_up = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < give_up) {
            if (fs::exists(pid_file, ec) && fs::file_size(pid_file, ec) > 0)
                return LaunchedSshd{std::move(*child), port};
            if (auto code = child->try_wait()) {
                why = "sshd exited with " + std::to_string(*code);
                break;
            }
            std::this_thread::sleep_for(10ms);
        }
        if (!child->try_wait()) {
            why = "sshd did not start listening within a minute";
            return std::nullopt;
        }
    }
    return std::nullopt;
}

}  // namespace vornik::test
