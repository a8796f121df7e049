// Small loopback peers and clients for the tunnel tests: an echo server, a one-line
// HTTP responder, and blocking sockets whose every wait is bounded.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "harness/loopback.hpp"

namespace vornik::test {

inline bool send_all(int fd, const std::string& data) {
    std::size_t off = 0;
    while (off < data.size()) {
        ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return false;
        off += static_cast<std::size_t>(n);
    }
    return true;
}

// Reads exactly n bytes, or less when the peer ends, fails or the wait runs out.
inline std::string recv_n(int fd, std::size_t n) {
    std::string out;
    char buf[65536];
    while (out.size() < n) {
        ssize_t r = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
        if (r <= 0) break;
        out.append(buf, static_cast<std::size_t>(r));
    }
    return out;
}

// Reads until the peer ends; `ended` tells an orderly end from a failed or timed-out read.
inline std::string recv_to_end(int fd, bool* ended = nullptr) {
    std::string out;
    char buf[65536];
    while (true) {
        ssize_t r = ::recv(fd, buf, sizeof buf, 0);
        if (r == 0) {
            if (ended) *ended = true;
            break;
        }
        if (r < 0) {
            if (ended) *ended = false;
            break;
        }
        out.append(buf, static_cast<std::size_t>(r));
    }
    return out;
}

// Serves every connection with `serve(fd)` on a thread of its own until destroyed.
class LoopbackServer {
public:
    template <typename F>
    explicit LoopbackServer(F serve) {
        m_fd = loopback_listener(m_port);
        m_thread = std::thread([this, serve] {
            while (!m_stop) {
                pollfd p{m_fd, POLLIN, 0};
                if (::poll(&p, 1, 50) <= 0) continue;
                int c = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) continue;
                bound_waits(c, std::chrono::milliseconds(20000));
                m_workers.emplace_back([serve, c] {
                    serve(c);
                    ::close(c);
                });
            }
        });
    }
    ~LoopbackServer() {
        m_stop = true;
        m_thread.join();
        for (auto& w : m_workers) w.join();
        ::close(m_fd);
    }
    int port() const { return m_port; }

private:
    int m_fd = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    std::vector<std::thread> m_workers;
};

// Echoes until the client ends its side, then ends its own.
inline void echo(int fd) {
    char buf[65536];
    while (true) {
        ssize_t r = ::recv(fd, buf, sizeof buf, 0);
        if (r <= 0) break;
        if (!send_all(fd, std::string(buf, static_cast<std::size_t>(r)))) break;
    }
    ::shutdown(fd, SHUT_WR);
}

// Answers one HTTP request with "tunnelled".
inline void http_hello(int fd) {
    std::string req;
    char buf[4096];
    while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t r = ::recv(fd, buf, sizeof buf, 0);
        if (r <= 0) return;
        req.append(buf, static_cast<std::size_t>(r));
    }
    send_all(fd, "HTTP/1.0 200 OK\r\nContent-Length: 9\r\nConnection: close\r\n\r\ntunnelled");
}

}  // namespace vornik::test
