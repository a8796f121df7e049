#include <future>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "core/cancel.hpp"
#include "core/notify.hpp"
#include "core/runtime.hpp"

using namespace vornik;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// Runs `make()` on the runtime and waits for the result with a bound.
template <typename T>
std::optional<T> run(std::function<asio::awaitable<T>()> make, std::chrono::milliseconds bound = 5s) {
    auto p = std::make_shared<std::promise<T>>();
    auto f = p->get_future();
    Runtime::instance().spawn([make, p]() -> asio::awaitable<void> { p->set_value(co_await make()); });
    if (f.wait_for(bound) != std::future_status::ready) return std::nullopt;
    return f.get();
}

// True once a wait is parked on the signal's watch (bounded), so the signal wakes a
// waiter rather than one that finds it done on arrival.
bool wait_for_waiter(const CancelSignal& signal) {
    auto give_up = std::chrono::steady_clock::now() + 10s;
    while (signal.waiting() == 0) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::yield();
    }
    return true;
}

TEST(CancelWatch, CancelBeforeWaitCompletesAtOnce) {
    auto [signal, watch] = CancelSignal::create();
    signal.cancel();
    auto r = run<bool>([w = watch]() -> asio::awaitable<bool> {
        co_await wait_cancelled(w);
        co_return w.cancelled();
    });
    ASSERT_TRUE(r);
    EXPECT_TRUE(*r);
}

TEST(CancelWatch, DroppingTheSignalWakesWaiters) {
    auto pair = std::make_shared<std::pair<CancelSignal, CancelWatch>>(CancelSignal::create());
    CancelWatch w = pair->second;
    auto p = std::make_shared<std::promise<bool>>();
    auto f = p->get_future();
    Runtime::instance().spawn([w, p]() -> asio::awaitable<void> {
        co_await wait_cancelled(w);
        p->set_value(w.closed() && !w.cancelled());
    });
    ASSERT_TRUE(wait_for_waiter(pair->first));
    pair.reset();  // drops the signal
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(f.get());
}

TEST(CancelWatch, CancelWithoutWatchesChangesNothing) {
    auto pair = CancelSignal::create();
    CancelSignal signal = std::move(pair.first);
    { CancelWatch gone = std::move(pair.second); }
    EXPECT_FALSE(signal.has_watches());
    signal.cancel();
    CancelWatch late = signal.watch();
    EXPECT_FALSE(late.cancelled());
}

TEST(CancelWatch, RacingWaitEndsWhenTheOtherSideWins) {
    // A job that races its work against the watch must not hang once the work is done.
    auto [signal, watch] = CancelSignal::create();
    auto r = run<int>([w = watch]() -> asio::awaitable<int> {
        asio::steady_timer t(co_await asio::this_coro::executor, 10ms);
        auto which = co_await (t.async_wait(asio::use_awaitable) || wait_cancelled(w));
        co_return static_cast<int>(which.index());
    });
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 0);
}

TEST(CancelWatch, ThreadWaitSeesCancel) {
    auto [signal, watch] = CancelSignal::create();
    std::thread t([&] {
        if (wait_for_waiter(signal)) signal.cancel();
    });
    EXPECT_TRUE(watch.wait_for(30s));
    t.join();
}

TEST(AsyncNotify, WakesWaitersAndDoesNotMissANotificationBeforeTheWait) {
    AsyncNotify n;
    auto seen = n.generation();
    n.notify_all();  // happens between the check and the wait
    auto r = run<bool>([&n, seen]() -> asio::awaitable<bool> {
        co_await n.async_wait(seen, asio::use_awaitable);
        co_return true;
    });
    ASSERT_TRUE(r);
}

TEST(AsyncNotify, NotifyOneWakesTheLongestWaiterOnly) {
    asio::io_context io;
    AsyncNotify n;
    std::vector<int> woken;
    auto waiter = [&](int who) -> asio::awaitable<void> {
        co_await n.async_wait(n.generation(), asio::use_awaitable);
        woken.push_back(who);
    };
    asio::co_spawn(io, waiter(1), asio::detached);
    asio::co_spawn(io, waiter(2), asio::detached);
    io.poll();
    ASSERT_TRUE(woken.empty());
    n.notify_one();
    io.poll();
    EXPECT_EQ(woken, std::vector<int>{1});
    n.notify_one();
    io.poll();
    EXPECT_EQ(woken, (std::vector<int>{1, 2}));
    // Nobody waits: a task that looked before the signal still sees it.
    auto seen = n.generation();
    n.notify_one();
    bool late = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        co_await n.async_wait(seen, asio::use_awaitable);
        late = true;
    }, asio::detached);
    io.restart();  // out of work after the two waiters ended
    io.poll();
    EXPECT_TRUE(late);
}

TEST(RunBlocking, ReturnsToTheCallerWithTheResult) {
    auto r = run<int>([]() -> asio::awaitable<int> {
        int v = co_await run_blocking([] { return 41 + 1; });
        co_return v;
    });
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 42);
}

}  // namespace
