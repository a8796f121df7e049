// A wake-up signal for tasks: waiters that are registered when notify_all() runs are
// woken; a waiter that starts later waits for the next notification. Use it the
// usual way: check the condition, and if it does not hold, wait and check again.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "core/wake.hpp"
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

namespace vornik {

class AsyncNotify {
public:
    AsyncNotify() : m_state(std::make_shared<State>()) {}

    // Wakes every task waiting now.
    void notify_all();
    // Wakes the task that has waited longest, if any; a task that took its generation
    // before this call and waits afterwards completes at once, so the signal is kept
    // for it when nobody waits yet.
    void notify_one();

    // The generation to pass to async_wait: taken before checking the condition, it
    // makes a notification between the check and the wait impossible to miss.
    std::uint64_t generation() const;

    // Completes once a notification newer than `seen` has happened (at once when one has).
    template <typename Token>
    auto async_wait(std::uint64_t seen, Token&& token);

private:
    struct State {
        using Handler = detail::WakeFn;
        std::mutex mutex;  // guards everything below
        std::uint64_t generation = 0;
        std::uint64_t next_id = 0;
        std::map<std::uint64_t, Handler> waiters;
    };
    std::shared_ptr<State> m_state;
};

template <typename Token>
auto AsyncNotify::async_wait(std::uint64_t seen, Token&& token) {
    namespace asio = boost::asio;
    return asio::async_initiate<Token, void(boost::system::error_code)>(
        [](auto handler, std::shared_ptr<State> st, std::uint64_t seen) {
            std::unique_lock lock(st->mutex);
            if (st->generation != seen) {
                lock.unlock();
                detail::make_wake(std::move(handler))(boost::system::error_code{});
                return;
            }
            detail::park_waiter(st, std::move(handler));
        },
        token, m_state, seen);
}

inline void AsyncNotify::notify_all() {
    std::unique_lock lock(m_state->mutex);
    ++m_state->generation;
    auto pending = std::move(m_state->waiters);
    m_state->waiters.clear();
    lock.unlock();
    for (auto& [id, h] : pending) {
        h(boost::system::error_code{});
    }
}

inline void AsyncNotify::notify_one() {
    std::unique_lock lock(m_state->mutex);
    ++m_state->generation;
    if (m_state->waiters.empty()) return;
    auto first = m_state->waiters.begin();  // ids grow: the oldest waiter
    auto h = std::move(first->second);
    m_state->waiters.erase(first);
    lock.unlock();
    h(boost::system::error_code{});
}

inline std::uint64_t AsyncNotify::generation() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->generation;
}

}  // namespace vornik
