// What every network tool shares: reading a target text as host and port, refusing
// hosts that may not be placed into a remote script, reading the marker lines of a
// tool script's output, and the limit on concurrent HTTP and TLS exchanges.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/async_semaphore.hpp"
#include "core/error.hpp"

namespace vornik::tools {

struct HostPort {
    std::string host;  // IPv6 without its brackets
    std::uint16_t port = 0;
};

// "host", "host:port", a bare IPv6 address, "[v6]" or "[v6]:port"; the default port
// when the text names none.
Result<HostPort> split_host_port(std::string_view text, std::uint16_t default_port);

// A host that passes can stand between single quotes in a shell or PowerShell script.
std::optional<std::string> check_target_host(std::string_view host);

// The value of the first line (trimmed) that starts with `prefix`.
std::optional<std::string> find_marker_value(std::string_view output, std::string_view prefix);

// The output's lines split at LF, a CR before it dropped, each trimmed.
std::vector<std::string_view> trimmed_lines(std::string_view output);

// An unsigned decimal with an optional leading "+", digits only, at most `max`.
std::optional<std::uint64_t> parse_plain_unsigned(std::string_view text, std::uint64_t max);

// The 8 permits shared by the HTTP exchanges and the certificate fetches.
AsyncSemaphore& network_tool_permits();

inline constexpr const char* kNoSession = "Сессия не подключена";

}  // namespace vornik::tools
