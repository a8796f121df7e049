// Type-erased completion of a waiting asynchronous operation. The handler is kept
// with its own executor, and completing it always queues it there (never inline), so
// a waker never runs a coroutine while holding its lock. It is deferred, not posted: a
// waker on one of the runtime's threads (a reply handed from a reader to its request)
// leaves the handler to the same thread, next after its own, where a post would wake
// another thread to run it. From any other thread (an SSH loop) both are the same.
#pragma once

#include <functional>
#include <memory>
#include <type_traits>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/error.hpp>
#include <cstdint>
#include <mutex>
#include <boost/asio/defer.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

namespace vornik::detail {

using WakeFn = std::function<void(boost::system::error_code)>;

template <typename Handler>
WakeFn make_wake(Handler&& handler) {
    auto ex = boost::asio::get_associated_executor(handler);
    auto hp = std::make_shared<std::decay_t<Handler>>(std::forward<Handler>(handler));
    return [ex, hp](boost::system::error_code ec) {
        boost::asio::defer(ex, [hp, ec]() mutable { std::move(*hp)(ec); });
    };
}

// Parks `handler` among `st->waiters` (a map id -> WakeFn guarded by `st->mutex`,
// which the caller holds). When the waiting operation itself is cancelled, the
// waiter is taken out and completed with operation_aborted; racing with a wake under
// the same mutex, whoever removes it first completes it and the other finds nothing.
template <typename State, typename Handler>
void park_waiter(const std::shared_ptr<State>& st, Handler&& handler) {
    namespace asio = boost::asio;
    std::uint64_t id = ++st->next_id;
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
        slot.assign([st, id](asio::cancellation_type) {
            std::unique_lock lock(st->mutex);
            auto it = st->waiters.find(id);
            if (it == st->waiters.end()) return;
            auto wake = std::move(it->second);
            st->waiters.erase(it);
            lock.unlock();
            wake(boost::system::error_code(asio::error::operation_aborted));
        });
    }
    st->waiters.emplace(id, make_wake(std::forward<Handler>(handler)));
}

}  // namespace vornik::detail
