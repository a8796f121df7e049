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

namespace vornik::test {

inline int loopback_listener(int& port) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(s, 64);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return s;
}

// A port that was free a moment ago.
inline int free_loopback_port() {
    int port = 0;
    int s = loopback_listener(port);
    ::close(s);
    return port;
}

inline void bound_waits(int fd, std::chrono::milliseconds limit) {
    timeval tv{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>((limit.count() % 1000) * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// -1 when nothing listens.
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
