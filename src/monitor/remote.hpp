// How the monitoring commands run their remote commands: each on its own exec channel
// of the session's connection, stopped by the connection's close signal and bounded by
// a limit, so a hanging tool (a `df` on a stale network mount) can neither stop the
// sampler for the session's life nor hang a command. A run that hits its limit is
// abandoned and its channel closed; the error is the SSH layer's timeout text.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "ssh/client.hpp"
#include <boost/asio/awaitable.hpp>

namespace vornik::ssh { struct SshConnection; }

namespace vornik::monitor {

struct Limits {
    std::chrono::milliseconds probe{20000};    // platform probes and metrics samples
    std::chrono::milliseconds listing{30000};  // processes, services, logs, hardware
    std::chrono::milliseconds action{60000};   // kill and service actions
};

// The limits in force; tests shorten them to reach the limit quickly.
Limits& limits();

// Runs `command` (with `input` on its standard input when given) within `limit`.
boost::asio::awaitable<Result<ssh::ExecOutput>> run_limited(const std::shared_ptr<ssh::SshConnection>& connection,
                                                           const std::string& command, std::chrono::milliseconds limit,
                                                           const std::optional<std::string>& input = std::nullopt);

}  // namespace vornik::monitor
