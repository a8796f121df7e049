// The file comparison command: two sides, each a local file or a file on the server of
// an open session, read as text and compared line by line.
#pragma once

#include <string>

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

asio::awaitable<Result<Json>> tools_diff(app::AppState& state, const Json& a, const Json& b);

}  // namespace vornik::files
