// profile_operation_gate: one process-wide asynchronous gate with a single permit,
// served in arrival order and never closed. The vault's unlock, enable and disable
// and the backup's export, preview and import hold it for the whole of their
// blocking work, so those six (and the key derivations inside them) never overlap.
#pragma once

#include <exception>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/async_semaphore.hpp"
#include "core/runtime.hpp"

namespace vornik::vault {

// The gate is the core semaphore with its single permit.
using OperationGate = AsyncSemaphore;

// The one gate of the process.
OperationGate& profile_operation_gate();

// Waits for the gate, runs `job` on the blocking pool and releases the gate once the
// job has answered. An exception out of the job (its abnormal end) comes back as its
// description instead of a result. The job is taken by reference (the caller keeps
// it alive across the await): GCC 12 may destroy a class-type coroutine parameter
// passed by value twice.
template <typename F>
asio::awaitable<std::expected<std::invoke_result_t<F>, std::string>> run_gated(F& job) {
    using Outcome = std::expected<std::invoke_result_t<F>, std::string>;
    auto acquire = profile_operation_gate().acquire();
    auto permit = co_await std::move(acquire);
    std::string aborted;
    try {
        auto work = run_blocking(std::move(job));
        auto result = co_await std::move(work);
        co_return Outcome(std::in_place, std::move(result));
    } catch (const std::exception& e) {
        aborted = e.what();
    } catch (...) {
        aborted = "неизвестная ошибка";
    }
    if (aborted.empty()) aborted = "неизвестная ошибка";
    co_return Outcome(std::unexpect, std::move(aborted));
}

}  // namespace vornik::vault
