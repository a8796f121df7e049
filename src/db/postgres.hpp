// PostgreSQL consoles on libpq, driven without blocking: libpq talks to a private
// unix socket of ours that relays to a channel of the session's SSH connection.
#pragma once

#include <string>
#include <string_view>

#include "db/engine.hpp"

namespace vornik::db {

// Opens a PostgreSQL console (login, then the 28 s statement limit).
boost::asio::awaitable<Result<std::shared_ptr<Console>>> open_postgres(const OpenRequest& request);

// libpq's failure text as the console shows it: "{SQLSTATE}: {message}" when the text
// carries a server report, else libpq's own words without the socket path it names.
std::string describe_libpq_failure(std::string_view message);

}  // namespace vornik::db
