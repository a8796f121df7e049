// The input queue of an SSH shell: typed data, window changes and the close request,
// consumed in order by the shell pump. Unbounded, so senders on the window's thread
// never wait; a message sent after the pump has ended is dropped.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "core/notify.hpp"

namespace vornik::term {

struct ShellData {
    std::string bytes;
};
struct ShellResize {
    std::uint32_t cols = 80, rows = 24;
};
struct ShellClose {};
using ShellInput = std::variant<ShellData, ShellResize, ShellClose>;

class ShellInputQueue {
public:
    // False when the queue is already closed (the pump has ended).
    bool send(ShellInput msg);
    // Ends the queue: later sends are dropped; the pump sees "no senders left".
    void close();
    bool closed() const;

    // The next message, or nothing once the queue is closed and empty.
    std::optional<ShellInput> try_receive();
    // The generation of the wake-up signal, taken before try_receive.
    std::uint64_t generation() const { return m_wake.generation(); }
    AsyncNotify& wake() { return m_wake; }

private:
    mutable std::mutex m_mutex;  // guards m_items, m_closed
    std::deque<ShellInput> m_items;
    bool m_closed = false;
    AsyncNotify m_wake;
};

inline bool ShellInputQueue::send(ShellInput msg) {
    {
        std::lock_guard lock(m_mutex);
        if (m_closed) return false;
        m_items.push_back(std::move(msg));
    }
    m_wake.notify_all();
    return true;
}

inline void ShellInputQueue::close() {
    {
        std::lock_guard lock(m_mutex);
        m_closed = true;
    }
    m_wake.notify_all();
}

inline bool ShellInputQueue::closed() const {
    std::lock_guard lock(m_mutex);
    return m_closed;
}

inline std::optional<ShellInput> ShellInputQueue::try_receive() {
    std::lock_guard lock(m_mutex);
    if (m_items.empty()) return std::nullopt;
    auto m = std::move(m_items.front());
    m_items.pop_front();
    return m;
}

}  // namespace vornik::term
