// A one-shot cancel watch: one sending side (`CancelSignal`) and any number of
// receiving sides (`CancelWatch`). Cancelling sets a flag that stays set; dropping the
// signal closes the watch. Either wakes every waiter, so a job waiting on a watch stops
// both when it is cancelled and when its registration is replaced or removed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "core/wake.hpp"
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

namespace vornik {

namespace detail {
struct CancelState {
    using Handler = detail::WakeFn;

    std::mutex mutex;  // guards everything below
    std::condition_variable cv;
    bool cancelled = false;
    bool closed = false;
    std::size_t watches = 0;  // live CancelWatch objects
    std::size_t blocked = 0;  // threads inside CancelWatch::wait_for
    std::uint64_t next_id = 0;
    std::map<std::uint64_t, Handler> waiters;

    // Wakes every waiter; called with `mutex` held, completions run on their executors.
    void wake_all_locked();
};
}  // namespace detail

class CancelWatch {
public:
    CancelWatch(const CancelWatch& other);
    CancelWatch(CancelWatch&& other) noexcept;
    CancelWatch& operator=(const CancelWatch&) = delete;
    CancelWatch& operator=(CancelWatch&&) = delete;
    ~CancelWatch();

    // True once the signal has been set.
    bool cancelled() const;
    // True once the signal was dropped.
    bool closed() const;
    // True when either has happened: the job should stop.
    bool done() const;

    // Blocks the calling thread until done() or the timeout; returns done().
    bool wait_for(std::chrono::milliseconds timeout) const;

    // Completes when done() becomes true (at once when it already is). The error is
    // operation_aborted only when the waiting operation itself was cancelled.
    template <typename Token>
    auto async_wait(Token&& token) const;

private:
    friend class CancelSignal;
    explicit CancelWatch(std::shared_ptr<detail::CancelState> state);
    std::shared_ptr<detail::CancelState> m_state;
};

class CancelSignal {
public:
    // A fresh watch, flag false, and its first receiving side.
    static std::pair<CancelSignal, CancelWatch> create();

    CancelSignal(CancelSignal&&) noexcept = default;
    CancelSignal& operator=(CancelSignal&& other) noexcept;
    CancelSignal(const CancelSignal&) = delete;
    CancelSignal& operator=(const CancelSignal&) = delete;
    ~CancelSignal();  // closes the watch

    // Sets the flag when at least one CancelWatch still exists; otherwise changes nothing.
    void cancel();
    bool has_watches() const;
    // How many waits (coroutines and blocked threads) are parked on the watch now.
    std::size_t waiting() const;
    CancelWatch watch() const;

private:
    explicit CancelSignal(std::shared_ptr<detail::CancelState> state) : m_state(std::move(state)) {}
    void close();
    std::shared_ptr<detail::CancelState> m_state;
};

// Completes as soon as the watch is cancelled or closed. Never fails.
boost::asio::awaitable<void> wait_cancelled(CancelWatch watch);

template <typename Token>
auto CancelWatch::async_wait(Token&& token) const {
    namespace asio = boost::asio;
    return asio::async_initiate<Token, void(boost::system::error_code)>(
        [](auto handler, std::shared_ptr<detail::CancelState> st) {
            std::unique_lock lock(st->mutex);
            if (st->cancelled || st->closed) {
                lock.unlock();
                detail::make_wake(std::move(handler))(boost::system::error_code{});
                return;
            }
            detail::park_waiter(st, std::move(handler));
        },
        token, m_state);
}

}  // namespace vornik
