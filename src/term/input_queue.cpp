#include "term/input_queue.hpp"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "term/readers.hpp"

namespace vornik::term {

namespace {
// How often a drain looks at a serial line's output buffer; the wait itself has no
// end while the line is held up by its flow control, only the session's close ends it.
constexpr int kDrainPollMs = 10;
}  // namespace

std::string input_queue_full_text(std::size_t queued) {
    return fmt::format("Ввод не принят: очередь ввода заполнена - сессия ещё не приняла {} КиБ прежнего ввода",
                       (queued + 1023) / 1024);
}

InputQueue::InputQueue(Fd fd, InputDevice device) : m_device(device), m_fd(std::move(fd)) {}

std::shared_ptr<InputQueue> InputQueue::start(Fd fd, InputDevice device) {
    auto q = std::make_shared<InputQueue>(std::move(fd), device);
    if (!start_reader([q](std::stop_token token) { q->run(token); })) return nullptr;
    return q;
}

Result<void> InputQueue::push(std::string bytes) {
    if (bytes.empty()) return {};
    {
        std::lock_guard lock(m_mutex);
        if (m_stopped || m_failed) return {};
        if (m_bytes + bytes.size() > kLimit) return fail(input_queue_full_text(m_bytes));
        m_bytes += bytes.size();
        m_pieces.push_back(std::move(bytes));
    }
    m_cv.notify_one();
    return {};
}

bool InputQueue::push_control(std::string bytes) {
    if (bytes.empty()) return true;
    {
        std::lock_guard lock(m_mutex);
        if (m_stopped || m_failed) return true;
        if (m_bytes + bytes.size() > kLimit + kControlRoom) return false;
        m_bytes += bytes.size();
        m_pieces.push_back(std::move(bytes));
    }
    m_cv.notify_one();
    return true;
}

void InputQueue::stop() {
    {
        std::lock_guard lock(m_mutex);
        if (m_stopped) return;
        m_stopped = true;
        m_pieces.clear();
        m_bytes = m_in_flight;
        // A drain on a line held up by flow control ends once its buffer is empty
        // (under the lock: the writer closes the descriptor under it).
        if (m_device == InputDevice::Serial && m_fd) ::tcflush(m_fd.get(), TCOFLUSH);
    }
    m_cv.notify_all();
    m_wake_stop.stop();
}

std::size_t InputQueue::queued() const {
    std::lock_guard lock(m_mutex);
    return m_bytes;
}

bool InputQueue::write_all(std::string_view piece) {
    const int fd = m_fd.get();
    std::size_t done = 0;
    while (done < piece.size()) {
        ssize_t n = m_device == InputDevice::Socket
                        ? ::send(fd, piece.data() + done, piece.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL)
                        : ::write(fd, piece.data() + done, piece.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p[2] = {{fd, POLLOUT, 0}, {m_wake_stop.fd(), POLLIN, 0}};
            int r = ::poll(p, 2, -1);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0 || p[1].revents != 0) return false;
            if ((p[0].revents & POLLOUT) == 0 && (p[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return false;
            continue;
        }
        return false;  // the device is gone (EIO, EPIPE, a reset connection) or refuses input
    }
    return true;
}

void InputQueue::run(std::stop_token token) {
    {
        std::stop_callback on_stop(token, [this] { stop(); });
        write_until_stopped();
    }
    // The device is let go of at once: a serial port is locked for as long as any of
    // its descriptors is open, and a closed tab's port must open again straight away.
    {
        std::lock_guard lock(m_mutex);
        m_fd.reset();
        m_released = true;
    }
    m_cv.notify_all();
}

bool InputQueue::wait_released(std::chrono::milliseconds limit) {
    std::unique_lock lock(m_mutex);
    return m_cv.wait_for(lock, limit, [this] { return m_released; });
}

void InputQueue::write_until_stopped() {
    for (;;) {
        std::string piece;
        {
            std::unique_lock lock(m_mutex);
            m_cv.wait(lock, [this] { return m_stopped || !m_pieces.empty(); });
            if (m_stopped) return;
            piece = std::move(m_pieces.front());
            m_pieces.pop_front();
            m_in_flight = piece.size();
        }
        const bool ok = write_all(piece);
        bool drain = false;
        {
            std::lock_guard lock(m_mutex);
            m_bytes -= m_in_flight;
            m_in_flight = 0;
            if (!ok) {
                // The session's reader reports the end; input from now on is lost with it.
                m_failed = true;
                m_pieces.clear();
                m_bytes = 0;
                return;
            }
            drain = m_device == InputDevice::Serial && m_pieces.empty() && !m_stopped;
        }
        if (!drain) continue;
        // Written input has left once the line's buffer is empty: waited for in
        // short looks, so the session's close is never held up, then the last
        // characters in the transmitter.
        int left = 0;
        while (::ioctl(m_fd.get(), TIOCOUTQ, &left) == 0 && left > 0) {
            pollfd p{m_wake_stop.fd(), POLLIN, 0};
            if (::poll(&p, 1, kDrainPollMs) != 0) break;
        }
        if (!m_wake_stop.stopped()) ::tcdrain(m_fd.get());
    }
}

}  // namespace vornik::term
