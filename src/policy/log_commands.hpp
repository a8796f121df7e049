// What the action-log commands do: the log's status, its newest records, a full check
// of the hash chain, and a copy of every line into a file of the user's choice. None
// of them looks at the switch, and none takes the chain lock: a record being appended
// meanwhile may or may not be seen.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "core/json.hpp"

namespace vornik::policy {

// {dir, enabled, lastWriteError, locksPoisoned, syslog, syslogFailed, syslogSent, writeFailed}.
Json action_log_status();

// The newest records, newest first: 1000 by default, at most 20,000, at least 1.
Json action_log_list(std::optional<std::uint64_t> limit);

// {count, files, ok: true} or {count, file, line, ok: false, reason}.
Json action_log_verify();

// Copies every non-blank line to `path` (replaced); the number of lines written.
Result<Json> action_log_export(const std::string& path);

}  // namespace vornik::policy
