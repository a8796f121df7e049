// The file comparison command: two sides, each a local file or a file on the server of
// an open session, read as text and compared line by line.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"
#include <boost/asio/awaitable.hpp>

namespace vornik::app { struct AppState; }

namespace vornik::files {

namespace asio = boost::asio;

inline constexpr std::uint64_t kLocalDiffLimit = 5242880;

// A local side: at most 5 MiB of valid UTF-8. Blocking.
Result<std::string> read_local_diff_side(const std::string& path);

// `side` is {sessionId?, path}; the text of that side (for a remote file the editor's
// text, or its bytes when the read judged it binary).
asio::awaitable<Result<std::string>> read_diff_side(app::AppState& state, const Json& side);

// Reads both sides and compares them on the blocking pool. With a `job_id` the compare
// is registered under diff_cancel_key(job_id) and fails with "Сравнение отменено" once
// tools_diff_cancel names it.
asio::awaitable<Result<Json>> tools_diff(app::AppState& state, const Json& a, const Json& b,
                                         std::optional<std::string> job_id = std::nullopt);

// "tools-diff:{job id}" in the cancel registry.
std::string diff_cancel_key(std::string_view job_id);

// Stops the compare registered for `job_id`; an unknown id is accepted silently.
void tools_diff_cancel(app::AppState& state, std::string_view job_id);

}  // namespace vornik::files
