#include "peers.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include "harness/sshd.hpp"

namespace vornik::test {

bool in_private_network() { return std::getenv("VORNIK_TOOLS_NETNS") != nullptr; }

namespace {
int listen_on(bool v6, std::uint16_t& port) {
    int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (v6) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin6_port);
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ::listen(fd, 256);
    return fd;
}
}  // namespace

Listener::Listener(bool v6) { m_fd = listen_on(v6, m_port); }
Listener::~Listener() {
    if (m_fd >= 0) ::close(m_fd);
}

std::unique_ptr<Listener> Listener::at(std::uint16_t port) {
    auto l = std::unique_ptr<Listener>(new Listener(false));
    ::close(l->m_fd);
    l->m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(l->m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l->m_fd, 256) != 0) {
        ::close(l->m_fd);
        l->m_fd = -1;
        l->m_port = 0;
        return l;
    }
    l->m_port = port;
    return l;
}

std::uint16_t closed_port() {
    std::uint16_t port = 0;
    int fd = listen_on(false, port);
    ::close(fd);
    return port;
}

bool wait_port(std::uint16_t port, const char* host) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
        bool v6 = std::string(host).find(':') != std::string::npos;
        int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int rc;
        if (v6) {
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_port = htons(port);
            ::inet_pton(AF_INET6, host, &a.sin6_addr);
            rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        } else {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(port);
            ::inet_pton(AF_INET, host, &a.sin_addr);
            rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        }
        ::close(fd);
        if (rc == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

ScriptedHttp::ScriptedHttp() {
    m_fd = listen_on(false, m_port);
    m_accept = std::thread([this] {
        while (!m_stop) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            int c = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            std::lock_guard lock(m_mutex);
            m_threads.emplace_back([this, c] { serve(c); });
        }
    });
}

ScriptedHttp::~ScriptedHttp() {
    m_stop = true;
    m_accept.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(m_mutex);
        threads.swap(m_threads);
    }
    for (auto& t : threads) t.join();
    ::close(m_fd);
}

void ScriptedHttp::on(const std::string& path, Reply reply) {
    std::lock_guard lock(m_mutex);
    m_routes[path] = std::move(reply);
}

void ScriptedHttp::hold(const std::string& path, std::string reply) {
    std::lock_guard lock(m_mutex);
    m_holds[path] = std::move(reply);
}

std::vector<std::string> ScriptedHttp::requests() {
    std::lock_guard lock(m_mutex);
    return m_requests;
}

void ScriptedHttp::serve(int fd) {
    std::string req;
    char buf[4096];
    while (req.find("\r\n\r\n") == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) {
            if (m_stop) break;
            continue;
        }
        auto n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<std::size_t>(n));
    }
    auto sp1 = req.find(' '), sp2 = req.find(' ', sp1 + 1);
    std::string path = sp1 == std::string::npos ? "" : req.substr(sp1 + 1, sp2 - sp1 - 1);
    Reply reply;
    std::optional<std::string> held;
    {
        std::lock_guard lock(m_mutex);
        m_requests.push_back(req);
        if (auto it = m_routes.find(path); it != m_routes.end()) reply = it->second;
        if (auto it = m_holds.find(path); it != m_holds.end()) held = it->second;
    }
    std::string out = held ? *held : reply ? reply(req) : std::string("HTTP/1.1 404 Not Found\r\n\r\n");
    std::size_t sent = 0;
    while (sent < out.size()) {
        auto w = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
        if (w <= 0) break;
        sent += static_cast<std::size_t>(w);
    }
    if (held)
        while (!m_stop) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 100) > 0 && ::read(fd, buf, sizeof buf) <= 0) break;
        }
    ::close(fd);
}

TestCa::TestCa() {
    run_ok({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "30", "-subj", "/CN=Vornik Test CA",
            "-keyout", (m_dir / "ca.key").string(), "-out", (m_dir / "ca.pem").string()});
}

void TestCa::issue(const std::string& name, const std::string& subj, const std::string& ext, bool self_signed) {
    auto key = (m_dir / (name + ".key")).string(), pem = (m_dir / (name + ".pem")).string();
    auto csr = (m_dir / (name + ".csr")).string(), extf = (m_dir / (name + ".ext")).string();
    std::ofstream(extf) << ext << "\n";
    run_ok({"openssl", "req", "-new", "-newkey", "rsa:2048", "-nodes", "-subj", subj, "-keyout", key, "-out", csr});
    std::vector<std::string> sign = {"openssl", "x509", "-req", "-in", csr, "-days", "30", "-out", pem};
    if (self_signed) {
        sign.insert(sign.end(), {"-signkey", key});
    } else {
        sign.insert(sign.end(), {"-CA", ca_pem().string(), "-CAkey", (m_dir / "ca.key").string(), "-CAcreateserial"});
    }
    if (!ext.empty()) sign.insert(sign.end(), {"-extfile", extf});
    run_ok(sign);
}

Peer::~Peer() {
    if (child) {
        child->kill(9);
        child->wait();
    }
}

std::unique_ptr<Peer> start_s_server(const std::vector<std::string>& args, const std::string& cwd) {
    std::vector<std::string> argv = {"openssl", "s_server", "-quiet"};
    argv.insert(argv.end(), args.begin(), args.end());
    SpawnOptions o;
    o.in = Stdio::Null;
    o.out = Stdio::Null;
    o.err = Stdio::Null;
    if (!cwd.empty()) o.cwd = cwd;
    auto c = Child::spawn(argv, o);
    if (!c) return nullptr;
    auto p = std::make_unique<Peer>();
    p->child.emplace(std::move(*c));
    return p;
}

}  // namespace vornik::test
