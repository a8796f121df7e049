// Keyboard capture for an RDP desktop: while its view holds the focus, the window
// system's own shortcuts (the Super keys, Alt+Tab, ...) go to the remote session. The
// host grabs the keyboard for the window and hands every key event, on its main
// thread and before the page sees it, to the hook procedure here, which turns it into
// a scan code for the bridge and keeps it from the page. The forwarder thread
// "rdp-keys" formats the lines and queues them for the desktop. Ctrl+Alt+Pause (or
// Break) and Ctrl+Alt+Home ask for the keyboard back: every window hears
// "rdp-capture-release" with the desktop id.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/host.hpp"

namespace vornik::app {
class App;
}

namespace vornik::desktop {

// The scan code (set 1, 0xE000 added for extended keys) of an evdev key code, or
// nothing for a key the remote session is not sent.
std::optional<std::uint16_t> evdev_scan_code(std::uint32_t evdev);

// Modifiers and locks whose auto-repeat is not forwarded.
bool is_repeat_quiet(std::uint16_t code);

struct CaptureMessage {
    enum class Kind : std::uint8_t { Key, Release };
    Kind kind = Kind::Key;
    std::uint16_t code = 0;  // Key only
    bool down = false;       // Key only
    bool operator==(const CaptureMessage&) const = default;
};

// What the hook procedure does with one key event: keep it from the page or not,
// and which message goes to the forwarder. A press is offered (`Offer`: when the
// queue is full the caller forgets the key and lets the page have it); releases and
// the release request wait for room (`Wait`).
struct HookStep {
    enum class Send : std::uint8_t { None, Offer, Wait };
    Send send = Send::None;
    CaptureMessage message;
    bool swallow = false;
    bool operator==(const HookStep&) const = default;
};

// What the hook remembers between events: the scan codes held down under capture (press
// order), and the keys whose press asked for the keyboard back, so that their release
// stays here too, whatever was let go of before it.
struct HookKeys {
    std::vector<std::uint16_t> held;
    std::vector<std::uint32_t> give_back;  // evdev codes
};

// The pure part of the hook procedure: decides one event, updating `keys`.
HookStep keyboard_hook_step(HookKeys& keys, const host::CapturedKey& key);
// Removes every occurrence of `code` from the held keys.
void forget_held_key(std::vector<std::uint16_t>& held, std::uint16_t code);

// The command `rdp_capture`: starts (on) or ends (off) the capture for desktop `id`
// in window `window`; true when it is in force for this id and window afterwards.
// Failures go to the diagnostic log, never to the caller. Main thread.
bool rdp_capture(app::App& app, std::string_view window, const std::string& desktop_id, bool on);

// Ends the capture if there is one and no id is given or it is the captured
// desktop's; the keys still held are released towards that desktop first. Any thread.
void stop_key_capture(std::optional<std::string_view> desktop_id = std::nullopt);

// Whether a capture runs now, and for which desktop (tests and diagnostics).
std::optional<std::string> captured_desktop();

// Lets the registry end the capture when a desktop closes.
void install_key_capture_hooks();

}  // namespace vornik::desktop
