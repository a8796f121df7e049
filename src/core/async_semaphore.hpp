// A counting asynchronous semaphore served strictly in arrival order. One permit is
// an async mutex (a database console's connection, the profile's vault and backup
// work); more permits bound how many tasks run a kind of work at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>

#include "core/runtime.hpp"
#include "core/wake.hpp"

namespace vornik {

class AsyncSemaphore {
    struct State {
        std::mutex mutex;  // guards everything below
        std::size_t free = 1;
        std::uint64_t next_id = 0;
        std::map<std::uint64_t, detail::WakeFn> waiters;  // ascending id = arrival order
    };

public:
    // Holds one permit until it goes away; then the longest waiter gets it.
    class Permit {
    public:
        Permit() = default;  // holds nothing
        Permit(Permit&& o) noexcept : m_state(std::move(o.m_state)) {}
        Permit(const Permit&) = delete;
        Permit& operator=(const Permit&) = delete;
        Permit& operator=(Permit&& o) noexcept {
            if (this != &o) {
                release();
                m_state = std::move(o.m_state);
            }
            return *this;
        }
        ~Permit() { release(); }
        void release();
        bool held() const { return static_cast<bool>(m_state); }

    private:
        friend class AsyncSemaphore;
        explicit Permit(std::shared_ptr<State> st) : m_state(std::move(st)) {}
        std::shared_ptr<State> m_state;
    };

    explicit AsyncSemaphore(std::size_t permits = 1);

    // Waits without a time limit for a permit. A wait that is cancelled (a timer race,
    // a dropped task) leaves the queue and takes nothing.
    asio::awaitable<Permit> acquire();

    // How many tasks are waiting now, and how many permits are free (for tests).
    std::size_t waiting() const;
    std::size_t available() const;

private:
    std::shared_ptr<State> m_state;
};

}  // namespace vornik
