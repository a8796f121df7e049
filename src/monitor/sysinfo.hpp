// The hardware of a session's host, read once per session and cached until teardown.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"
#include <boost/asio/awaitable.hpp>

namespace vornik::app { struct AppState; }

namespace vornik::monitor {

extern const std::string kPosixSysinfoScript;
extern const std::string kWindowsSysinfoScript;

Json parse_sysinfo(std::string_view out);
boost::asio::awaitable<Result<Json>> session_sysinfo(std::shared_ptr<app::AppState> state, const std::string& id);
void forget_sysinfo(std::string_view id);

}  // namespace vornik::monitor
