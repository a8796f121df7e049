// Which desktop is open on each terminal session, and the two registries through
// which commands reach a running RDP or VNC desktop. Each map has its own mutex; the
// only nesting is a registry's, then a sink's. Nothing here waits.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/cancel.hpp"
#include "desktop/frames.hpp"

namespace vornik::desktop {

enum class DesktopKind : std::uint8_t { Vnc = 0, Rdp = 1 };

struct ActiveDesktop {
    std::string id;
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    DesktopKind kind = DesktopKind::Vnc;
};

// ---- Desktop map (session id -> its one desktop) ----
void register_desktop(const std::string& session_id, DesktopKind kind, const std::string& desktop_id);
std::optional<ActiveDesktop> find_session_desktop(std::string_view session_id);
void set_desktop_size(std::string_view desktop_id, std::uint16_t width, std::uint16_t height);
void forget_desktop(std::string_view desktop_id);
// The stored size of a desktop id, when some session records it.
std::optional<std::pair<std::uint16_t, std::uint16_t>> desktop_size(std::string_view desktop_id);

// ---- An unbounded first-in first-out queue with one consumer ----
// Pushing never blocks; after `close` every push is dropped. `wake` (optional) is
// called after each push and on close, so a consumer waiting elsewhere can look.
template <typename T>
class InputQueue {
public:
    explicit InputQueue(std::function<void()> wake = {}) : m_wake(std::move(wake)) {}
    bool push(T item) {
        {
            std::lock_guard lock(m_mutex);
            if (m_closed) return false;
            m_items.push_back(std::move(item));
        }
        if (m_wake) m_wake();
        return true;
    }
    void close() {
        {
            std::lock_guard lock(m_mutex);
            m_closed = true;
        }
        if (m_wake) m_wake();
    }
    bool closed() const {
        std::lock_guard lock(m_mutex);
        return m_closed;
    }
    std::deque<T> take_all() {
        std::lock_guard lock(m_mutex);
        return std::exchange(m_items, {});
    }

private:
    mutable std::mutex m_mutex;
    std::deque<T> m_items;
    bool m_closed = false;
    std::function<void()> m_wake;
};

// ---- RDP desktop registry ----
struct RdpDesktopEntry {
    std::shared_ptr<InputQueue<std::string>> input;  // lines, each ending in "\n"
    FrameSinkPtr sink;
    std::shared_ptr<CancelSignal> close_signal;  // raised once: the desktop's tasks stop
    // Set by a close from here before the bridge is told to quit, so its output's end
    // that may follow at once reads as this close.
    std::shared_ptr<std::atomic<bool>> closed_here;
};

// What the RDP side fills in once keyboard capture exists; empty until then.
struct RdpHooks {
    std::function<void(std::string_view desktop_id)> stop_key_capture;
};
RdpHooks& rdp_hooks();

void insert_rdp_desktop(const std::string& desktop_id, RdpDesktopEntry entry);
void send_rdp_input(std::string_view desktop_id, std::string line);
// Swaps the channel and asks the bridge for a full picture; false when closed.
bool attach_rdp_desktop(std::string_view desktop_id, app::FrameChannel channel);
void close_rdp_desktop(std::string_view desktop_id);
// The bridge's output has ended: the entry goes without any message.
void unregister_rdp_desktop(std::string_view desktop_id);

// ---- VNC desktop registry ----
struct VncInput {
    struct Refresh {
        bool full = false;
    };
    struct Key {
        std::uint32_t keysym = 0;
        bool down = false;
    };
    struct Pointer {
        std::uint16_t x = 0, y = 0;
        std::uint8_t buttons = 0;
    };
    struct CutText {
        std::string text;
    };
    std::variant<Refresh, Key, Pointer, CutText> item;
};

struct VncDesktopEntry {
    std::shared_ptr<InputQueue<VncInput>> input;
    std::shared_ptr<std::atomic<bool>> running;
    FrameSinkPtr sink;
};

void insert_vnc_desktop(const std::string& desktop_id, VncDesktopEntry entry);
void send_vnc_input(std::string_view desktop_id, VncInput item);
// The clipboard text, then Shift+Insert pressed and released, with nothing between.
void vnc_paste(std::string_view desktop_id, std::string text);
// Swaps the channel, repeats the known size and asks for the whole screen; the error
// text when the desktop is closed.
std::optional<std::string> vnc_attach(std::string_view desktop_id, app::FrameChannel channel);
void close_vnc_desktop(std::string_view desktop_id);
// The session's own end: removes the entry if it is still there.
void remove_vnc_entry(std::string_view desktop_id);

inline constexpr std::string_view kDesktopClosed = "Этот рабочий стол уже закрыт";

// Closes whatever desktop the session has (the terminal's teardown, and every open).
void close_session_desktop(std::string_view session_id);

}  // namespace vornik::desktop
