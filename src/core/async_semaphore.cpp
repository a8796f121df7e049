#include "core/async_semaphore.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vornik {

namespace {

// Starts the wait: takes a free permit at once, else joins the queue. Nobody can take
// a free permit past a waiter, since a permit is only free while the queue is empty.
struct SemaphoreAcquireInit {
    template <typename Handler, typename StatePtr>
    void operator()(Handler&& handler, StatePtr st) const {
        std::unique_lock lock(st->mutex);
        if (st->free > 0 && st->waiters.empty()) {
            --st->free;
            lock.unlock();
            detail::make_wake(std::forward<Handler>(handler))(boost::system::error_code{});
            return;
        }
        detail::park_waiter(st, std::forward<Handler>(handler));
    }
};

}  // namespace

AsyncSemaphore::AsyncSemaphore(std::size_t permits) : m_state(std::make_shared<State>()) {
    m_state->free = permits;
}

void AsyncSemaphore::Permit::release() {
    auto st = std::move(m_state);
    if (!st) return;
    std::unique_lock lock(st->mutex);
    if (st->waiters.empty()) {
        ++st->free;
        return;
    }
    // The permit passes straight to the first waiter; it never becomes free in
    // between, so nobody arriving now can overtake the queue.
    auto first = st->waiters.begin();
    auto wake = std::move(first->second);
    st->waiters.erase(first);
    lock.unlock();
    wake(boost::system::error_code{});
}

asio::awaitable<AsyncSemaphore::Permit> AsyncSemaphore::acquire() {
    auto st = m_state;
    auto wait = asio::async_initiate<decltype(asio::use_awaitable), void(boost::system::error_code)>(
        SemaphoreAcquireInit{}, asio::use_awaitable, st);
    co_await std::move(wait);
    co_return Permit(st);
}

std::size_t AsyncSemaphore::waiting() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->waiters.size();
}

std::size_t AsyncSemaphore::available() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->free;
}

}  // namespace vornik
