// One metrics sample of a host: one script over the session's connection, its output
// turned into the snapshot object the interface shows.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"
#include <boost/asio/awaitable.hpp>

namespace vornik::ssh { struct SshConnection; }

namespace vornik::monitor {

extern const std::string kPosixMetricsScript;
extern const std::string kWindowsMetricsScript;

Json parse_posix_metrics(std::string_view text);
Json parse_windows_metrics(std::string_view out, std::string_view err);

// The snapshot (or {ok:false,error} from a Windows host that printed only an error);
// an error text when the script could not be run or hit its limit.
boost::asio::awaitable<Result<Json>> take_metrics_sample(const std::string& session_id,
                                                         const std::shared_ptr<ssh::SshConnection>& connection);

}  // namespace vornik::monitor
