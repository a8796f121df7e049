#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "core/async_semaphore.hpp"
#include "support/run_co.hpp"

using namespace vornik;
using namespace std::chrono_literals;

namespace {

struct Order {
    std::mutex mutex;
    std::vector<int> got;
    std::vector<AsyncSemaphore::Permit> held;
};

asio::awaitable<void> take(AsyncSemaphore& sem, Order& order, int who) {
    auto acquire = sem.acquire();
    auto permit = co_await std::move(acquire);
    std::lock_guard lock(order.mutex);
    order.got.push_back(who);
    order.held.push_back(std::move(permit));
}

template <typename F>
bool until(F cond) {
    for (int i = 0; i < 2000 && !cond(); ++i) std::this_thread::sleep_for(5ms);
    return cond();
}

}  // namespace

TEST(AsyncSemaphore, CountsPermitsAndServesWaitersInArrivalOrder) {
    AsyncSemaphore sem(2);
    Order order;
    for (int who = 1; who <= 4; ++who) {
        asio::co_spawn(Runtime::instance().io(), take(sem, order, who), asio::detached);
        // Each task queues before the next starts, so arrival order is known.
        ASSERT_TRUE(until([&] {
            std::lock_guard lock(order.mutex);
            return order.got.size() + sem.waiting() == static_cast<std::size_t>(who);
        }));
    }
    {
        std::lock_guard lock(order.mutex);
        EXPECT_EQ(order.got, (std::vector<int>{1, 2}));
        EXPECT_EQ(sem.available(), 0u);
        order.held.front().release();  // task 1's permit goes straight to task 3
    }
    ASSERT_TRUE(until([&] {
        std::lock_guard lock(order.mutex);
        return order.got.size() == 3;
    }));
    {
        std::lock_guard lock(order.mutex);
        EXPECT_EQ(order.got.back(), 3);
        order.held.clear();
    }
    ASSERT_TRUE(until([&] {
        std::lock_guard lock(order.mutex);
        return order.got.size() == 4;
    }));
    {
        std::lock_guard lock(order.mutex);
        order.held.clear();
    }
    EXPECT_EQ(sem.available(), 2u);
}

TEST(AsyncSemaphore, ACancelledWaitTakesNothing) {
    using namespace boost::asio::experimental::awaitable_operators;
    AsyncSemaphore sem(1);
    auto first = test::run_co(sem.acquire());
    auto raced = test::run_co([&]() -> asio::awaitable<bool> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
        auto wait = sem.acquire();
        auto expiry = timer.async_wait(asio::use_awaitable);
        auto r = co_await (std::move(wait) || std::move(expiry));
        co_return r.index() == 0;
    }());
    EXPECT_FALSE(raced);
    EXPECT_EQ(sem.waiting(), 0u);
    first.release();
    EXPECT_EQ(sem.available(), 1u);
}
