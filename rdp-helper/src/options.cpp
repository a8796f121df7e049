#include "options.hpp"

namespace vrdp {

std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > max) return std::nullopt;  // also stops any overflow of the accumulator
  }
  return value;
}

std::expected<BridgeOptions, std::string> parse_options(std::span<const std::string> args) {
  BridgeOptions o;
  const auto count = args.size();
  for (std::size_t i = 0; i < count; ++i) {
    const std::string& a = args[i];
    const bool has_next = i + 1 < count;
    auto next = [&]() -> const std::string& { return args[++i]; };
    if (a == "--port") {
      if (!has_next) {
        o.port.reset();
        continue;
      }
      auto v = parse_unsigned(next(), 65535);
      if (v) o.port = static_cast<std::uint16_t>(*v);
      else o.port.reset();
    } else if (a == "--user") {
      o.user = has_next ? next() : std::string{};
    } else if (a == "--domain") {
      if (has_next && !args[i + 1].empty()) o.domain = next();
      else {
        if (has_next) ++i;
        o.domain.reset();
      }
    } else if (a == "--width" || a == "--height") {
      if (!has_next) continue;
      auto v = parse_unsigned(next(), 65535);
      if (v) (a == "--width" ? o.width : o.height) = static_cast<std::uint16_t>(*v);
    } else if (a == "--color-depth") {
      if (!has_next) continue;
      auto v = parse_unsigned(next(), 0xFFFFFFFFull);
      if (v && (*v == 16 || *v == 24 || *v == 32)) o.color_depth = static_cast<std::uint32_t>(*v);
    } else if (a == "--network-profile") {
      if (!has_next) return std::unexpected(std::string("не задано значение --network-profile"));
      const std::string& v = next();
      if (v == "lan") o.network_profile = NetworkProfile::lan;
      else if (v == "vpn") o.network_profile = NetworkProfile::vpn;
      else return std::unexpected("неизвестный профиль сети: " + v);
    } else if (a == "--economy") {
      o.economy = true;
    } else if (a == "--no-autologon") {
      o.autologon = false;
    } else if (a == "--server-key") {
      if (!has_next || args[i + 1].empty()) return std::unexpected(std::string("не задано значение --server-key"));
      o.server_key = next();
    } else {
      return std::unexpected("неизвестный довод: " + a);
    }
  }
  if (!o.port) return std::unexpected(std::string("не задан --port"));
  return o;
}

std::string strip_line_end(std::string line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return line;
}

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    int len;
    std::uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) len = 2, cp = c & 0x1F;
    else if (c >= 0xE0 && c <= 0xEF) len = 3, cp = c & 0x0F;
    else if (c >= 0xF0 && c <= 0xF4) len = 4, cp = c & 0x07;
    else return false;
    if (i + len > n) return false;
    for (int k = 1; k < len; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

}  // namespace vrdp
