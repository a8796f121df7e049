#include "vault/operation_gate.hpp"

namespace vornik::vault {

namespace {

// Starts the wait: takes a free permit at once, else joins the queue.
struct AcquireInit {
    template <typename Handler, typename StatePtr>
    void operator()(Handler&& handler, StatePtr st) const {
        std::unique_lock lock(st->mutex);
        if (!st->held) {
            st->held = true;
            lock.unlock();
            detail::make_wake(std::forward<Handler>(handler))(boost::system::error_code{});
            return;
        }
        detail::park_waiter(st, std::forward<Handler>(handler));
    }
};

}  // namespace

void OperationGate::Permit::release() {
    auto st = std::move(m_state);
    if (!st) return;
    std::unique_lock lock(st->mutex);
    if (st->waiters.empty()) {
        st->held = false;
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

asio::awaitable<OperationGate::Permit> OperationGate::acquire() {
    auto st = m_state;
    auto wait = asio::async_initiate<decltype(asio::use_awaitable), void(boost::system::error_code)>(
        AcquireInit{}, asio::use_awaitable, st);
    co_await std::move(wait);
    co_return Permit(st);
}

std::size_t OperationGate::waiting() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->waiters.size();
}

OperationGate& profile_operation_gate() {
    static OperationGate gate;
    return gate;
}

}  // namespace vornik::vault
