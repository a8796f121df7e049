#include "input.hpp"

#include <algorithm>
#include <string>

#include "options.hpp"

namespace vrdp {

// Decodes one UTF-8 character at s[i]; returns its length (1 for a stray byte).
static std::size_t decode(std::string_view s, std::size_t i, std::uint32_t& cp) {
  auto c = static_cast<unsigned char>(s[i]);
  std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  if (i + len > s.size()) len = 1;
  cp = len == 1 ? c : len == 2 ? (c & 0x1Fu) : len == 3 ? (c & 0x0Fu) : (c & 0x07u);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3Fu);
  return len;
}

static bool is_white_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

static std::vector<std::string_view> tokens(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    std::uint32_t cp;
    std::size_t len = decode(s, i, cp);
    if (is_white_space(cp)) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

static std::optional<std::int16_t> parse_signed16(std::string_view t) {
  bool negative = false;
  if (!t.empty() && (t.front() == '-' || t.front() == '+')) {
    negative = t.front() == '-';
    t.remove_prefix(1);
    if (t.empty() || t.front() == '+' || t.front() == '-') return std::nullopt;
  }
  auto v = parse_unsigned(t, negative ? 32768 : 32767);
  if (!v) return std::nullopt;
  return static_cast<std::int16_t>(negative ? -static_cast<std::int32_t>(*v) : static_cast<std::int32_t>(*v));
}

std::string_view trim_input_line_end(std::string_view line) {
  if (!line.empty() && line.back() == '\n') {
    line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  }
  return line;
}

std::optional<InputEvent> parse_input_line(std::string_view line) {
  auto t = tokens(line);
  if (t.empty() || t[0].size() != 1) return std::nullopt;
  auto u16 = [&](std::size_t i) -> std::optional<std::uint16_t> {
    if (i >= t.size()) return std::nullopt;
    auto v = parse_unsigned(t[i], 65535);
    if (!v) return std::nullopt;
    return static_cast<std::uint16_t>(*v);
  };
  switch (t[0][0]) {
    case 'p': {
      auto x = u16(1), y = u16(2);
      if (!x || !y || t.size() < 4) return std::nullopt;
      auto b = parse_unsigned(t[3], 255);
      if (!b) return std::nullopt;
      return PointerEvent{*x, *y, static_cast<std::uint8_t>(*b)};
    }
    case 'k': {
      auto c = u16(1);
      if (!c || t.size() < 3) return std::nullopt;
      return KeyEvent{*c, t[2] == "1"};
    }
    case 'w': {
      if (t.size() < 3) return std::nullopt;
      auto d = parse_signed16(t[2]);
      if (!d) return std::nullopt;
      return WheelEvent{t[1] == "1", *d};
    }
    case 's': {
      auto w = u16(1), h = u16(2);
      if (!w || !h) return std::nullopt;
      return ResizeEvent{*w, *h};
    }
    case 'f': return RefreshEvent{};
    case 'q': return QuitEvent{};
    default: return std::nullopt;
  }
}

void InputState::button(int index, std::uint16_t flag, bool down, std::vector<FastPathEvent>& out) {
  if (buttons_[index] == down) return;
  buttons_[index] = down;
  out.push_back(MouseOut{static_cast<std::uint16_t>(down ? kPtrDown | flag : flag), 0, x_, y_});
}

void InputState::translate(const InputEvent& e, std::vector<FastPathEvent>& out) {
  if (auto* p = std::get_if<PointerEvent>(&e)) {
    if (p->x != x_ || p->y != y_) {
      x_ = p->x;
      y_ = p->y;
      out.push_back(MouseOut{kPtrMove, 0, x_, y_});
    }
    button(0, kPtrButton1, p->buttons & 1, out);
    button(1, kPtrButton2, p->buttons & 2, out);
    button(2, kPtrButton3, p->buttons & 4, out);
  } else if (auto* k = std::get_if<KeyEvent>(&e)) {
    const auto code = static_cast<std::uint8_t>(k->code & 0xFF);
    const bool extended = k->code >= 0xE000;
    const std::uint8_t ext = extended ? kKbdExtended : 0;
    bool& pressed = keys_[code + (extended ? 256 : 0)];
    if (k->down) {
      if (pressed) out.push_back(KeyOut{static_cast<std::uint8_t>(kKbdRelease | ext), code});
      out.push_back(KeyOut{ext, code});
      pressed = true;
    } else if (pressed) {
      out.push_back(KeyOut{static_cast<std::uint8_t>(kKbdRelease | ext), code});
      pressed = false;
    }
  } else if (auto* w = std::get_if<WheelEvent>(&e)) {
    const auto n = static_cast<std::int16_t>(std::clamp<int>(w->delta, -256, 255));
    out.push_back(MouseOut{w->vertical ? kPtrWheel : kPtrHWheel, n, x_, y_});
  }
}

MonitorSize clamp_resize(std::uint16_t width, std::uint16_t height) {
  std::uint32_t w = std::clamp<std::uint32_t>(width & ~1u, 200, 8192);
  std::uint32_t h = std::clamp<std::uint32_t>(height, 200, 8192);
  return MonitorSize{w, h, w > h};
}

}  // namespace vrdp
