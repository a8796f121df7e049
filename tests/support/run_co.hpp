// Runs one coroutine on the runtime and waits for its result. A coroutine that does
// not finish within the bound aborts the test binary: a hang is a failure, never a
// stuck run.
#pragma once

#include <chrono>
#include <cstdlib>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/runtime.hpp"

namespace vornik::test {

template <typename T>
T run_co(asio::awaitable<T> a, std::chrono::seconds bound = std::chrono::seconds(60)) {
    auto f = asio::co_spawn(Runtime::instance().task_executor(), std::move(a), asio::use_future);
    if (f.wait_for(bound) != std::future_status::ready) std::abort();
    return f.get();
}

}  // namespace vornik::test
