#include "term/fd_io.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace vornik::term {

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
