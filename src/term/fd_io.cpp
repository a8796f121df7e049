#include "term/fd_io.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace vornik::term {

std::size_t write_bounded(int fd, std::string_view data, std::chrono::milliseconds bound, bool socket) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = socket ? ::send(fd, data.data() + done, data.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL)
                           : ::write(fd, data.data() + done, data.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{fd, POLLOUT, 0};
            int r = ::poll(&p, 1, static_cast<int>(left.count()));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL))) break;
            continue;
        }
        break;
    }
    return done;
}

bool set_nonblocking(int fd) {
    int fl = ::fcntl(fd, F_GETFL);
    return fl >= 0 && ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) == 0;
}

ReaderStop::ReaderStop() {
    int p[2];
    if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) == 0) {
        m_read.reset(p[0]);
        m_write.reset(p[1]);
    }
}

void ReaderStop::stop() {
    if (m_write) {
        char b = 1;
        [[maybe_unused]] auto r = ::write(m_write.get(), &b, 1);
    }
}

bool ReaderStop::stopped() const {
    pollfd p{m_read.get(), POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

WaitResult wait_readable(int fd, const ReaderStop& stop, std::chrono::milliseconds timeout) {
    pollfd p[2] = {{fd, POLLIN, 0}, {stop.fd(), POLLIN, 0}};
    int r = ::poll(p, 2, static_cast<int>(timeout.count()));
    if (r < 0) return errno == EINTR ? WaitResult::Timeout : WaitResult::Error;
    if (r == 0) return WaitResult::Timeout;
    if (p[1].revents) return WaitResult::Stopped;
    return WaitResult::Readable;
}

}  // namespace vornik::term
