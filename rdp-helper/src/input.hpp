#pragma once
// Input command lines and the table that turns absolute input states into events.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

namespace vrdp {

struct PointerEvent { std::uint16_t x, y; std::uint8_t buttons; friend bool operator==(const PointerEvent&, const PointerEvent&) = default; };
struct KeyEvent { std::uint16_t code; bool down; friend bool operator==(const KeyEvent&, const KeyEvent&) = default; };
struct WheelEvent { bool vertical; std::int16_t delta; friend bool operator==(const WheelEvent&, const WheelEvent&) = default; };
struct ResizeEvent { std::uint16_t width, height; friend bool operator==(const ResizeEvent&, const ResizeEvent&) = default; };
struct RefreshEvent { friend bool operator==(const RefreshEvent&, const RefreshEvent&) = default; };
struct QuitEvent { friend bool operator==(const QuitEvent&, const QuitEvent&) = default; };
using InputEvent = std::variant<PointerEvent, KeyEvent, WheelEvent, ResizeEvent, RefreshEvent, QuitEvent>;

// One line without its line end; nothing for a malformed line.
std::optional<InputEvent> parse_input_line(std::string_view line);

// Removes a trailing line feed and, only then, one carriage return before it.
std::string_view trim_input_line_end(std::string_view line);

// Pointer flags and keyboard flags of fast-path input.
inline constexpr std::uint16_t kPtrMove = 0x0800, kPtrDown = 0x8000, kPtrButton1 = 0x1000,
                               kPtrButton2 = 0x2000, kPtrButton3 = 0x4000, kPtrWheel = 0x0200,
                               kPtrHWheel = 0x0400;
inline constexpr std::uint8_t kKbdRelease = 0x01, kKbdExtended = 0x02;

struct MouseOut { std::uint16_t flags; std::int16_t wheel; std::uint16_t x, y; friend bool operator==(const MouseOut&, const MouseOut&) = default; };
struct KeyOut { std::uint8_t flags; std::uint8_t code; friend bool operator==(const KeyOut&, const KeyOut&) = default; };
using FastPathEvent = std::variant<MouseOut, KeyOut>;

class InputState {
 public:
  // Appends the events that the change from the current state needs.
  void translate(const InputEvent& e, std::vector<FastPathEvent>& out);

 private:
  void button(int index, std::uint16_t flag, bool down, std::vector<FastPathEvent>& out);
  std::array<bool, 512> keys_{};
  std::array<bool, 3> buttons_{};
  std::uint16_t x_ = 0, y_ = 0;
};

// The wheel count and flags as one pointer-flags word (two's complement in 9 bits).
inline std::uint16_t wheel_flags(const MouseOut& m) {
  return static_cast<std::uint16_t>(m.flags | (static_cast<std::uint16_t>(m.wheel) & 0x01FF));
}

// The monitor size that a resize request asks of the server.
struct MonitorSize {
  std::uint32_t width, height;
  bool landscape;
  friend bool operator==(const MonitorSize&, const MonitorSize&) = default;
};
MonitorSize clamp_resize(std::uint16_t width, std::uint16_t height);

}  // namespace vrdp
