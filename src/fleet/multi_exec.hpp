// One shell command on many saved servers at once: each host on a connection of its
// own made without asking anyone anything, a result per host the moment it is
// finished, a bounded number of hosts at a time, and a stop that sends nothing more.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/cancel.hpp"
#include "core/json.hpp"
#include <boost/asio/awaitable.hpp>

namespace vornik::app { struct AppState; }

namespace vornik::fleet {

inline constexpr std::uint64_t kDefaultConcurrency = 4;
inline constexpr std::uint64_t kMaxConcurrency = 64;
inline constexpr std::uint64_t kDefaultTimeoutSec = 120;
inline constexpr std::uint64_t kMaxTimeoutSec = 3600;
// What is shown of each output stream of a host: its true end, with the full length.
inline constexpr std::size_t kOutputTail = 262144;
inline constexpr const char* kCancelKey = "multi-exec";
inline constexpr const char* kResultEvent = "multi-exec-result";

struct Limits {
    std::uint64_t concurrency = kDefaultConcurrency;
    std::uint64_t timeout_sec = kDefaultTimeoutSec;
};

// Absent gives the default, 0 gives 1, anything above the maximum the maximum.
Limits effective_limits(std::optional<std::uint64_t> concurrency, std::optional<std::uint64_t> timeout_sec);

// The text of one output stream from its kept tail (raw bytes) and its full length:
// whole when at most kOutputTail bytes long, else the note of the cut, then the tail
// from its first character boundary. `cut` tells which.
std::string output_text(const std::string& tail_bytes, std::uint64_t total, bool& cut);

// The work of one host: its result record, never a failure.
using HostRun = std::function<boost::asio::awaitable<Json>(const std::string& server_id, const std::string& command,
                                                           const Limits& limits, const CancelWatch& cancel)>;
using EmitFn = std::function<void(const Json& payload)>;

// The real host: chain, key check, connect and run within the host's limit.
boost::asio::awaitable<Json> run_host(const std::string& server_id, const std::string& command, const Limits& limits,
                                      const CancelWatch& cancel);

// The driver: trims the command (nothing to do for an empty one), runs up to
// `concurrency` hosts at a time in `server_ids` order, emits each result as it comes
// and answers them in that order, the hosts never started (a stop) last as skipped.
boost::asio::awaitable<std::vector<Json>> run_multi_exec(const std::vector<std::string>& server_ids, const std::string& command,
                                                         const Limits& limits, const CancelWatch& cancel, const EmitFn& emit,
                                                         const HostRun& host);

// The whole command: registers the stop key, runs, unregisters, then writes one
// "fleet.exec" action-log entry per result when the log is on.
boost::asio::awaitable<Json> multi_exec(const std::shared_ptr<app::AppState>& state, const EmitFn& emit,
                                        const std::vector<std::string>& server_ids, const std::string& command,
                                        std::optional<std::uint64_t> concurrency, std::optional<std::uint64_t> timeout_sec);

// Stops the run in progress; nothing when none runs.
void multi_exec_cancel(app::AppState& state);

// The action-log entry of one result: its detail and its outcome (none = success).
Json fleet_log_detail(const Json& result, const std::string& command);
std::optional<std::string> fleet_log_outcome(const Json& result);

}  // namespace vornik::fleet
