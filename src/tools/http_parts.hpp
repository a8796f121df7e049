// The pieces of the HTTP request tool: the URL, the request text, the response.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace vornik::tools {

struct HttpTarget {
    std::string host;  // an IPv6 literal without brackets
    std::string path;  // as written, "/" when none
    std::uint16_t port = 80;
    bool tls = false;
};

Result<HttpTarget> parse_http_url(std::string_view url);
Result<std::string> check_http_method(const std::optional<std::string>& method);
std::string build_http_request(const std::string& method, const HttpTarget& t);
// "host" or "[v6]" with ":port" when the port is not the scheme's own.
std::string host_value(const HttpTarget& t);
std::string step_url(const HttpTarget& t);
// The address of a redirect relative to the current target.
Result<HttpTarget> resolve_redirect(const HttpTarget& current, std::string_view location);

struct HttpResponse {
    std::uint16_t status = 0;
    std::string reason;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::optional<std::string> redirect;
};

Result<HttpResponse> parse_http_response(std::string_view bytes);
std::string decode_chunked_body(std::string_view raw);

inline constexpr std::size_t kHttpReadPiece = 16384;
inline constexpr std::size_t kHttpResponseCap = 262144;
inline constexpr std::size_t kHttpPreview = 2048;

}  // namespace vornik::tools
