#include "desktop/rdp_capture.hpp"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "app/app.hpp"
#include "desktop/registry.hpp"
#include "store/diagnostic_log.hpp"

namespace vornik::desktop {

namespace {

constexpr std::size_t kCaptureQueueCapacity = 256;

constexpr std::uint32_t kKeysymPause = 0xff13;
constexpr std::uint32_t kKeysymBreak = 0xff6b;
constexpr std::uint32_t kKeysymHome = 0xff50;
constexpr std::uint32_t kKeysymKpHome = 0xff95;
constexpr std::uint32_t kEvdevPause = 119;

// Bounded, one receiver. The hook side offers presses (never waits) and sends
// releases (waits for room, which the receiver makes without taking the capture lock).
class CaptureQueue {
public:
    bool offer(const CaptureMessage& m) {
        std::lock_guard lock(m_mutex);
        if (m_sender_closed || m_receiver_gone || m_items.size() >= kCaptureQueueCapacity) return false;
        m_items.push_back(m);
        m_items_cv.notify_one();
        return true;
    }
    bool send(const CaptureMessage& m) {
        std::unique_lock lock(m_mutex);
        m_room_cv.wait(lock, [&] { return m_receiver_gone || m_items.size() < kCaptureQueueCapacity; });
        if (m_sender_closed || m_receiver_gone) return false;
        m_items.push_back(m);
        m_items_cv.notify_one();
        return true;
    }
    // Waits for the next message; nothing once the sender is closed and all is taken.
    std::optional<CaptureMessage> next() {
        std::unique_lock lock(m_mutex);
        m_items_cv.wait(lock, [&] { return m_sender_closed || !m_items.empty(); });
        if (m_items.empty()) return std::nullopt;
        auto m = m_items.front();
        m_items.pop_front();
        m_room_cv.notify_all();
        return m;
    }
    void close_sender() {
        std::lock_guard lock(m_mutex);
        m_sender_closed = true;
        m_items_cv.notify_all();
        m_room_cv.notify_all();
    }
    void receiver_gone() {
        std::lock_guard lock(m_mutex);
        m_receiver_gone = true;
        m_items.clear();
        m_room_cv.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_items_cv, m_room_cv;
    std::deque<CaptureMessage> m_items;
    bool m_sender_closed = false;
    bool m_receiver_gone = false;
};

struct KeyCaptureState {
    std::shared_ptr<CaptureQueue> queue;  // the key sender; identifies the capture too
    std::string desktop_id;
    HookKeys keys;
    std::string window;
    host::Host* host = nullptr;
    std::uint64_t host_capture = 0;
    app::App* app = nullptr;
};

std::mutex g_capture_mutex;
std::optional<KeyCaptureState> g_capture;  // guarded by g_capture_mutex

bool holds(const std::vector<std::uint16_t>& held, std::uint16_t code) {
    return std::find(held.begin(), held.end(), code) != held.end();
}

void note_capture_failure(std::string_view text) {
    store::append_diagnostic_log(fmt::format("интерфейс: перехват сочетаний не включён: {}", text));
}

// Runs on the host's main thread for every key of the captured window. Never waits
// for the capture lock: a busy lock gives the key to the page unchanged.
bool keyboard_hook_proc(const std::shared_ptr<CaptureQueue>& queue, const host::CapturedKey& key) {
    std::unique_lock lock(g_capture_mutex, std::try_to_lock);
    if (!lock.owns_lock() || !g_capture || g_capture->queue != queue) return false;
    auto step = keyboard_hook_step(g_capture->keys, key);
    switch (step.send) {
        case HookStep::Send::None:
            return step.swallow;
        case HookStep::Send::Wait:
            queue->send(step.message);
            return step.swallow;
        case HookStep::Send::Offer:
            if (queue->offer(step.message)) return true;
            // No room (or nobody reads): the page has this press, and so its release.
            forget_held_key(g_capture->keys.held, step.message.code);
            return false;
    }
    return false;
}

// Takes the capture out when `pred` holds for it; the caller ends it.
template <typename Pred>
std::optional<KeyCaptureState> take_capture(Pred pred) {
    std::lock_guard lock(g_capture_mutex);
    if (!g_capture || !pred(*g_capture)) return std::nullopt;
    auto s = std::move(*g_capture);
    g_capture.reset();
    return s;
}

// The bridge must not keep a key down that the user has let go of here.
void release_held_keys(KeyCaptureState& s) {
    for (auto code : s.keys.held) s.queue->send(CaptureMessage{CaptureMessage::Kind::Key, code, false});
    s.queue->close_sender();
}

void forward_captured_keys(std::shared_ptr<CaptureQueue> queue, std::string desktop_id, app::App* app) {
    while (auto m = queue->next()) {
        if (m->kind == CaptureMessage::Kind::Key)
            send_rdp_input(desktop_id, fmt::format("k {} {}\n", m->code, m->down ? 1 : 0));
        else if (app)
            app->emit("rdp-capture-release", Json(desktop_id));
    }
    queue->receiver_gone();
}

// The grab is gone (another program took the keyboard, the window went away): the
// capture ends as if it had been turned off, and the view hears that the keyboard is
// back, so it does not show a capture that is no longer in force.
void on_capture_broken(const std::shared_ptr<CaptureQueue>& queue) {
    auto s = take_capture([&](const KeyCaptureState& c) { return c.queue == queue; });
    if (!s) return;
    auto id = s->desktop_id;
    auto* app = s->app;
    release_held_keys(*s);
    if (app) app->emit("rdp-capture-release", Json(id));
}

}  // namespace

std::optional<std::uint16_t> evdev_scan_code(std::uint32_t evdev) {
    if (evdev >= 1 && evdev <= 88) return static_cast<std::uint16_t>(evdev);
    switch (evdev) {
        case 96: return 0xE01C;   // keypad Enter
        case 97: return 0xE01D;   // right Ctrl
        case 98: return 0xE035;   // keypad /
        case 99: return 0xE037;   // SysRq / Print Screen
        case 100: return 0xE038;  // right Alt
        case 102: return 0xE047;  // Home
        case 103: return 0xE048;  // Up
        case 104: return 0xE049;  // Page Up
        case 105: return 0xE04B;  // Left
        case 106: return 0xE04D;  // Right
        case 107: return 0xE04F;  // End
        case 108: return 0xE050;  // Down
        case 109: return 0xE051;  // Page Down
        case 110: return 0xE052;  // Insert
        case 111: return 0xE053;  // Delete
        case 125: return 0xE05B;  // left Super
        case 126: return 0xE05C;  // right Super
        case 127: return 0xE05D;  // Menu
        default: return std::nullopt;
    }
}

bool is_repeat_quiet(std::uint16_t code) {
    switch (code) {
        case 0x1D: case 0x2A: case 0x36: case 0x38: case 0x3A: case 0x45: case 0x46:
        case 0xE01D: case 0xE038: case 0xE05B: case 0xE05C:
            return true;
        default:
            return false;
    }
}

void forget_held_key(std::vector<std::uint16_t>& held, std::uint16_t code) {
    held.erase(std::remove(held.begin(), held.end(), code), held.end());
}

HookStep keyboard_hook_step(HookKeys& keys, const host::CapturedKey& key) {
    auto& held = keys.held;
    if (!key.press) {
        auto it = std::find(keys.give_back.begin(), keys.give_back.end(), key.evdev);
        if (it != keys.give_back.end()) {
            keys.give_back.erase(it);
            return {HookStep::Send::None, {}, true};
        }
    }
    const bool ctrl_alt = (holds(held, 0x1D) || holds(held, 0xE01D)) && (holds(held, 0x38) || holds(held, 0xE038));
    const bool pause = key.keysym == kKeysymPause || key.keysym == kKeysymBreak || key.evdev == kEvdevPause;
    const bool home = key.keysym == kKeysymHome || key.keysym == kKeysymKpHome;
    if (pause || (home && ctrl_alt)) {
        if (!ctrl_alt) return {};
        if (key.press) {
            if (std::find(keys.give_back.begin(), keys.give_back.end(), key.evdev) == keys.give_back.end())
                keys.give_back.push_back(key.evdev);
            return {HookStep::Send::Wait, CaptureMessage{CaptureMessage::Kind::Release}, true};
        }
        return {HookStep::Send::None, {}, true};
    }
    auto code = evdev_scan_code(key.evdev);
    if (!code) return {};
    if (!key.press) {
        auto it = std::find(held.begin(), held.end(), *code);
        if (it == held.end()) return {};  // its press went to the page
        *it = held.back();
        held.pop_back();
        return {HookStep::Send::Wait, CaptureMessage{CaptureMessage::Kind::Key, *code, false}, true};
    }
    if (holds(held, *code)) {
        if (is_repeat_quiet(*code)) return {HookStep::Send::None, {}, true};
        return {HookStep::Send::Offer, CaptureMessage{CaptureMessage::Kind::Key, *code, true}, true};
    }
    // A key that went down before the capture keeps repeating to the page, which also
    // gets its release.
    if (key.repeat) return {};
    held.push_back(*code);
    return {HookStep::Send::Offer, CaptureMessage{CaptureMessage::Kind::Key, *code, true}, true};
}

void stop_key_capture(std::optional<std::string_view> desktop_id) {
    auto s = take_capture([&](const KeyCaptureState& c) { return !desktop_id || c.desktop_id == *desktop_id; });
    if (!s) return;
    if (s->host) s->host->stop_key_capture(s->host_capture);
    release_held_keys(*s);
}

bool rdp_capture(app::App& app, std::string_view window, const std::string& desktop_id, bool on) {
    if (!on) {
        stop_key_capture(desktop_id);
        return false;
    }
    if (window.empty()) {
        note_capture_failure("нет окна: вызов пришёл не из окна");
        return false;
    }
    {
        std::lock_guard lock(g_capture_mutex);
        if (g_capture && g_capture->desktop_id == desktop_id && g_capture->window == window) return true;
    }
    stop_key_capture();

    auto queue = std::make_shared<CaptureQueue>();
    try {
        std::thread forwarder(forward_captured_keys, queue, desktop_id, &app);
        pthread_setname_np(forwarder.native_handle(), "rdp-keys");
        forwarder.detach();
    } catch (const std::system_error& e) {
        note_capture_failure(e.what());
        return false;
    }

    auto& host = app.host();
    host::KeyCaptureSink sink{
        [queue](const host::CapturedKey& k) { return keyboard_hook_proc(queue, k); },
        [queue] { on_capture_broken(queue); },
    };
    auto started = host.start_key_capture(window, std::move(sink));
    if (!started) {
        queue->close_sender();
        if (started.error().no_window) note_capture_failure("нет окна: " + started.error().text);
        else note_capture_failure(started.error().text);
        return false;
    }
    std::lock_guard lock(g_capture_mutex);
    g_capture = KeyCaptureState{queue, desktop_id, HookKeys{}, std::string(window), &host, *started, &app};
    return true;
}

std::optional<std::string> captured_desktop() {
    std::lock_guard lock(g_capture_mutex);
    if (!g_capture) return std::nullopt;
    return g_capture->desktop_id;
}

void install_key_capture_hooks() {
    rdp_hooks().stop_key_capture = [](std::string_view desktop_id) { stop_key_capture(desktop_id); };
}

}  // namespace vornik::desktop
