#pragma once
// Small loopback helpers the task and multi-exec tests share: a key's fingerprint as
// sshd's host-key store keeps it, a port nothing listens on, and an HTTP peer whose "/"
// answers 200 and anything else 404.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "harness/sshd.hpp"

namespace vornik::test {

inline std::string key_fingerprint(const std::string& pub) {
    auto lf = run_ok({"ssh-keygen", "-lf", pub, "-E", "sha256"});
    auto fp = lf.substr(lf.find(' ') + 1);
    return fp.substr(0, fp.find(' '));
}

// A loopback port that was just free: bound, read and let go.
inline int closed_loopback_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

struct HttpRootPeer {
    int fd = -1;
    int port = 0;
    std::thread thread;
    HttpRootPeer() {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd, 16);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        thread = std::thread([this] {
            while (true) {
                int c = ::accept(fd, nullptr, nullptr);
                if (c < 0) return;
                char buf[2048];
                auto n = ::recv(c, buf, sizeof buf - 1, 0);
                std::string req(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
                std::string reply = req.starts_with("GET / ") ? "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok"
                                                              : "HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n";
                ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
                ::close(c);
            }
        });
    }
    HttpRootPeer(const HttpRootPeer&) = delete;
    HttpRootPeer& operator=(const HttpRootPeer&) = delete;
    ~HttpRootPeer() {
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
        thread.join();
    }
};

}  // namespace vornik::test
