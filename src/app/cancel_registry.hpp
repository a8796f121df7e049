// The cancellation registry: job key -> the sending side of the job's cancel watch.
// A job registers before the work it may have to stop and unregisters when it ends;
// cancel commands and session teardown signal a key or a key prefix.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "app/lock.hpp"
#include "core/cancel.hpp"

namespace vornik::app {

class CancelRegistry {
public:
    // A registration: the job's watch and the token that identifies this very
    // registration, so that ending it cannot remove a newer job's entry.
    struct Registration {
        CancelWatch watch;
        std::uint64_t token;
    };

    // Registers `key`. A job already registered under it has its watch closed, so it
    // stops as if cancelled.
    Registration register_key(std::string_view key);

    // Removes the entry of `key` when it still belongs to `token`; an entry that a
    // later job put under the same key stays.
    void unregister_key(std::string_view key, std::uint64_t token);

    // Signals the job under exactly `key`; unknown keys are accepted silently.
    void cancel_job(std::string_view key);

    // Signals every job whose key starts with `prefix` (all of them for "").
    void cancel_jobs_with_prefix(std::string_view prefix);

    // Number of registered keys (for tests and diagnostics).
    std::size_t size();

private:
    struct Entry {
        CancelSignal signal;
        std::uint64_t token;
    };
    // Job keys compare byte for byte; std::less<> lets string_view look up directly.
    Guarded<std::map<std::string, Entry, std::less<>>> m_jobs;
    std::atomic<std::uint64_t> m_next_token{0};
};

}  // namespace vornik::app
