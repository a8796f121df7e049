// The async runtime: one io_context run by a pool of threads (one per hardware
// thread) for tasks, and a separate pool for blocking work so that key derivation or
// a file scan never stalls network I/O.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <thread>
#include <vector>
#include <memory>
#include <type_traits>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vornik {

namespace asio = boost::asio;

class Runtime {
public:
    // The process-wide runtime, created on first use.
    static Runtime& instance();

    asio::io_context& io() { return m_io; }
    asio::io_context::executor_type executor() { return m_io.get_executor(); }
    asio::thread_pool& blocking_pool() { return m_blocking; }

    // Starts `task` detached on the runtime; nothing awaits it. Each task gets a strand
    // of its own: the branches of an `a || b` inside it are started on the task's
    // executor, and the first to finish cancels the other through a cancellation slot
    // that is not thread-safe, so they must never run on two threads at once.
    template <typename F>
    void spawn(F&& make_awaitable) {
        asio::co_spawn(task_executor(), std::forward<F>(make_awaitable), asio::detached);
    }
    // A fresh strand for a task that runs beside others (a worker of a parallel job).
    asio::strand<asio::io_context::executor_type> task_executor() { return asio::make_strand(m_io); }

    // Stops the threads and waits for them: the program's orderly end, and tests.
    void shutdown();

    ~Runtime();

private:
    Runtime();
    asio::io_context m_io;
    asio::executor_work_guard<asio::io_context::executor_type> m_work;
    asio::thread_pool m_blocking;
    std::vector<std::thread> m_threads;
};

// Runs `fn` on the blocking pool and resumes the caller on its own executor with the
// result. Exceptions thrown by `fn` propagate to the awaiting coroutine.
template <typename F>
asio::awaitable<std::invoke_result_t<F>> run_blocking(F fn) {
    auto home = co_await asio::this_coro::executor;
    co_await asio::post(Runtime::instance().blocking_pool().get_executor(), asio::use_awaitable);
    if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
        std::exception_ptr err;
        try { fn(); } catch (...) { err = std::current_exception(); }
        co_await asio::post(home, asio::use_awaitable);
        if (err) std::rethrow_exception(err);
    } else {
        std::optional<std::invoke_result_t<F>> out;
        std::exception_ptr err;
        try { out.emplace(fn()); } catch (...) { err = std::current_exception(); }
        co_await asio::post(home, asio::use_awaitable);
        if (err) std::rethrow_exception(err);
        co_return std::move(*out);
    }
}

}  // namespace vornik
