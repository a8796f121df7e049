#pragma once
// The bridge's command line and the two secret lines that precede the input commands.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vrdp {

enum class NetworkProfile { lan, vpn };

struct BridgeOptions {
  std::optional<std::uint16_t> port;
  std::string user;
  std::optional<std::string> domain;
  std::uint16_t width = 1280;
  std::uint16_t height = 800;
  std::uint32_t color_depth = 32;
  NetworkProfile network_profile = NetworkProfile::vpn;
  bool economy = false;
  bool autologon = true;
  // The fingerprint the server's key must have ("SHA256:..."); none: any key, which is
  // then reported for keeping.
  std::optional<std::string> server_key;
};

// Parses the arguments after the program path. The error is the closed-message text.
std::expected<BridgeOptions, std::string> parse_options(std::span<const std::string> args);

// Decimal digits with an optional leading "+", at most `max`.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max);

// Frame tick period in milliseconds for a profile.
inline int tick_period_ms(NetworkProfile p) { return p == NetworkProfile::lan ? 16 : 33; }

// Strips every trailing carriage return and line feed.
std::string strip_line_end(std::string line);

bool is_valid_utf8(std::string_view text);

}  // namespace vrdp
