// One HTTPS GET for the updater: the system's trust store (or a given CA file), the
// host name checked against the certificate, SNI, bounded in time and size. The body
// is handed over piece by piece, so a large file is never held whole.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"

namespace vornik::host {

struct HttpsLimits {
    std::chrono::milliseconds total{0};  // the whole request; 0 = no overall limit
    std::chrono::milliseconds stall{30'000};  // no byte for this long ends it
    std::uint64_t max_bytes = 64 * 1024;
};

struct HttpsTrust {
    std::string ca_file;  // empty: the system's trust store
};

using HttpsSink = std::function<Result<Unit>(std::string_view piece)>;

// GETs `url` (https only). Anything but status 200 fails; so does a body over
// `max_bytes`, a stall, or the overall limit. The sink's failure ends the request
// with its error.
boost::asio::awaitable<Result<Unit>> https_get(const std::string& url, const HttpsTrust& trust, const HttpsLimits& limits,
                                               const HttpsSink& sink);

}  // namespace vornik::host
