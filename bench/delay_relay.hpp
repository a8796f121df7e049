// A TCP relay for benchmarks that need a round trip longer than loopback's: the
// kernel here has no netem, so the delay is added in user space.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench_sshd.hpp"

namespace vornik::bench {

// A TCP relay on 127.0.0.1 that delivers every byte `delay` after it arrived, each
// direction on its own, with buffers as deep as the data in flight.
class DelayRelay {
public:
    DelayRelay(int target_port, std::chrono::milliseconds delay) : m_target(target_port), m_delay(delay) {
        m_listen = loopback_listener(port);
        m_accept = std::thread([this] { accept_loop(); });
    }
    ~DelayRelay() {
        m_stop = true;
        ::shutdown(m_listen, SHUT_RDWR);
        ::close(m_listen);
        m_accept.join();
        for (auto& t : m_pumps) t.join();
    }
    int port = 0;

private:
    struct Pipe {
        std::mutex m;
        std::condition_variable cv;
        std::deque<std::pair<std::chrono::steady_clock::time_point, std::string>> q;
        bool closed = false;
    };
    void accept_loop() {
        while (!m_stop) {
            int c = ::accept(m_listen, nullptr, nullptr);
            if (c < 0) return;
            int s = dial(m_target);
            if (s < 0) {
                ::close(c);
                continue;
            }
            for (int fd : {c, s}) {
                int one = 1;
                ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                struct timeval tv{0, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
                ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
            }
            auto up = std::make_shared<Pipe>(), down = std::make_shared<Pipe>();
            m_pumps.emplace_back([this, c, up] { read_side(c, up); });
            m_pumps.emplace_back([this, s, up] { write_side(s, up); });
            m_pumps.emplace_back([this, s, down] { read_side(s, down); });
            m_pumps.emplace_back([this, c, down] { write_side(c, down); });
        }
    }
    void read_side(int from, std::shared_ptr<Pipe> p) {
        std::string buf(1 << 16, '\0');
        while (true) {
            ssize_t n = ::read(from, buf.data(), buf.size());
            std::lock_guard l(p->m);
            if (n <= 0) {
                p->closed = true;
                p->cv.notify_all();
                return;
            }
            p->q.emplace_back(std::chrono::steady_clock::now() + m_delay, buf.substr(0, static_cast<std::size_t>(n)));
            p->cv.notify_all();
        }
    }
    void write_side(int to, std::shared_ptr<Pipe> p) {
        while (true) {
            std::unique_lock l(p->m);
            p->cv.wait(l, [&] { return !p->q.empty() || p->closed; });
            if (p->q.empty()) {
                ::shutdown(to, SHUT_WR);
                return;
            }
            auto due = p->q.front().first;
            l.unlock();
            std::this_thread::sleep_until(due);
            l.lock();
            // Everything already due leaves together.
            std::string out;
            auto now = std::chrono::steady_clock::now();
            while (!p->q.empty() && p->q.front().first <= now && out.size() < (1u << 20)) {
                out += p->q.front().second;
                p->q.pop_front();
            }
            l.unlock();
            std::size_t off = 0;
            while (off < out.size()) {
                ssize_t n = ::write(to, out.data() + off, out.size() - off);
                if (n <= 0) return;
                off += static_cast<std::size_t>(n);
            }
        }
    }
    int m_target;
    std::chrono::milliseconds m_delay;
    int m_listen = -1;
    std::atomic<bool> m_stop{false};
    std::thread m_accept;
    std::vector<std::thread> m_pumps;
};

}  // namespace vornik::bench
