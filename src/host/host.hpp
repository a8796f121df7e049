// The seam between the core and whatever shows it: the GTK desktop program, the
// loopback development host, or nothing at all (tests). The core never includes a
// GUI header; it asks the host through this interface.
//
// Windows are named by label. Positions and sizes are physical pixels. Every method
// but the blocking message may be called from any thread; the hosts hand the work to
// their own loop. A request about a window that does not exist is ignored (methods
// with an answer give nothing).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"

namespace vornik::host {

struct Point {
    std::int32_t x = 0, y = 0;
};
struct Size {
    std::uint32_t width = 0, height = 0;
};

// A window the interface opens at run time (the main window comes from the
// compiled-in configuration).
struct WindowOptions {
    std::string label;
    std::string url;  // an application URL (path and query on the app's own origin)
    std::string title;
    double width = 800, height = 600;
    std::optional<double> min_width, min_height;
    std::optional<double> x, y;
    bool resizable = true;
    bool focus = true;
    bool skip_taskbar = true;
};

enum class MessageKind { Info, Warning, Error };

// One key event of a window whose keyboard is captured, as the window system gives it:
// the evdev code (the X hardware keycode less 8), the keysym, press or release, and
// whether the press repeats a key the window already saw go down.
struct CapturedKey {
    std::uint32_t evdev = 0;
    std::uint32_t keysym = 0;
    bool press = false;
    bool repeat = false;
};

// Where a capture delivers. Both run on the host's main thread, before the page sees
// the key: `key` answers true to keep the key from the page. `broken` runs once when
// something else took the keyboard away; the capture is over by then.
struct KeyCaptureSink {
    std::function<bool(const CapturedKey&)> key;
    std::function<void()> broken;
};

// Why a capture did not start: the window cannot be captured at all (`no_window`:
// no such window, or a host without system windows), or the grab itself failed.
struct KeyCaptureRefusal {
    bool no_window = false;
    std::string text;
};

// A message or question. `ok_label` empty means the standard "OK" (or "Yes" when
// `question`); with `cancel_label` or `question` a second button is shown.
struct MessageDialog {
    std::string window;  // parent window label, may be empty
    std::string title;
    std::string text;
    MessageKind kind = MessageKind::Info;
    std::string ok_label;
    std::string cancel_label;
    bool question = false;
};

struct FileFilter {
    std::string name;
    std::vector<std::string> extensions;  // without the dot
};

enum class FileDialogKind { Open, Save };

struct FileDialog {
    std::string window;
    FileDialogKind kind = FileDialogKind::Open;
    std::string title;
    bool directory = false;
    bool multiple = false;
    std::vector<FileFilter> filters;
    std::string default_path;  // a name or a path to start from
};

struct TrayItem {
    std::string id;
    std::string text;
};

struct TraySpec {
    std::string id;
    std::string tooltip;
    std::vector<TrayItem> items;
    std::span<const unsigned char> icon_png;  // may be empty
};

class Host {
public:
    virtual ~Host() = default;

    // A modal message with one button; returns when the user has closed it. Only used
    // before the interface is usable (start-up refusals).
    virtual void show_blocking_message(std::string_view title, std::string_view text) = 0;

    // Sends a named event with a JSON payload to every window of the interface.
    virtual void emit(std::string_view event, const Json& payload) = 0;
    // Sends it to one window only.
    virtual void emit_to(std::string_view label, std::string_view event, const Json& payload) {}
    // Session output: sent to every window like `emit`, and `delivered` runs (on any
    // thread) once every window has taken it in (the dev host: its WebSocket write has
    // completed; the GTK host: the page has evaluated it) or is gone. The sender keeps
    // only a bounded amount undelivered, so a window that falls behind holds the
    // readers of its sessions back instead of queueing without bound. `stream` names
    // the sender (a session id): a host takes turns between streams, so one flood does
    // not stand in front of another tab's echo, and answers and other events do not
    // wait behind stream data.
    virtual void emit_data(std::string_view stream, std::string_view event, const Json& payload,
                           std::function<void()> delivered) {
        emit(event, payload);
        if (delivered) delivered();
    }

    // Session output whose bulk is one text: `head` is the payload without it, and
    // `text` (valid UTF-8) belongs under `text_key`. A host may carry the text as it is
    // rather than escaped inside JSON (the dev host's binary messages, to a page that
    // asked for them); otherwise it is `emit_data` of the whole payload.
    virtual void emit_text_data(std::string_view stream, std::string_view event, const Json& head, std::string_view text_key,
                                std::string text, std::function<void()> delivered) {
        Json payload = head;
        payload[std::string(text_key)] = std::move(text);
        emit_data(stream, event, payload, std::move(delivered));
    }

    // Asks the event loop to end with `code`.
    virtual void request_exit(int code) = 0;
    // Ends the loop and starts the program again.
    virtual void request_restart() { request_exit(0); }

    // Windows.
    virtual std::vector<std::string> window_labels() { return {}; }
    virtual Result<Unit> create_window(const WindowOptions& options) { return fail("окна этим хостом не создаются"); }
    virtual std::optional<Point> outer_position(std::string_view label) { return std::nullopt; }
    virtual std::optional<Point> inner_position(std::string_view label) { return std::nullopt; }
    virtual std::optional<Size> inner_size(std::string_view label) { return std::nullopt; }
    virtual std::optional<Size> outer_size(std::string_view label) { return std::nullopt; }
    virtual std::optional<double> scale_factor(std::string_view label) { return std::nullopt; }
    virtual std::optional<bool> is_minimized(std::string_view label) { return std::nullopt; }
    virtual std::optional<bool> is_maximized(std::string_view label) { return std::nullopt; }
    virtual std::optional<bool> is_focused(std::string_view label) { return std::nullopt; }
    virtual std::optional<bool> is_visible(std::string_view label) { return std::nullopt; }
    virtual bool move_window(std::string_view label, Point outer) { return false; }
    virtual bool resize_window(std::string_view label, Size inner) { return false; }
    virtual void minimize(std::string_view label) {}
    virtual void toggle_maximize(std::string_view label) {}
    virtual void restore(std::string_view label) {}   // out of the minimized state
    virtual void show(std::string_view label) {}
    virtual void hide(std::string_view label) {}
    virtual void focus(std::string_view label) {}
    // Puts the window on top; `activate` also gives it the keyboard focus.
    virtual void raise(std::string_view label, bool activate) {}
    // As if the user closed it: the close-request rule applies (see window_events.hpp).
    virtual void request_close(std::string_view label) {}
    // Closes it at once.
    virtual void destroy(std::string_view label) {}
    // Starts a move of the window with the pointer button that is down.
    virtual void start_dragging(std::string_view label) {}
    // Whether the page of `label` asked to hear close requests instead of closing.
    virtual void set_close_interception(std::string_view label, bool on) {}

    // Frame channels: ordered binary messages to channel `id` of the page of `window`.
    // False when the window or the channel is gone, so a sender can stop.
    virtual bool send_frame(std::string_view window, std::uint32_t id, std::span<const std::uint8_t> bytes) { return false; }
    virtual void close_frame_channel(std::string_view window, std::uint32_t id) {}
    // Bytes sent on the channel that the page has not taken yet, so a producer can
    // hold back instead of letting a slow window fall ever further behind.
    virtual std::size_t frame_backlog(std::string_view window, std::uint32_t id) { return 0; }
    // Lets go of the channel's messages that the page has not taken yet and that `stale`
    // picks (it sees one message's bytes); what is sent afterwards still follows what
    // stays. A producer whose earlier messages no longer mean anything (a screen that
    // was replaced) keeps the page from working through them.
    using FrameFilter = std::function<bool(std::span<const std::uint8_t>)>;
    virtual void discard_frames(std::string_view window, std::uint32_t id, FrameFilter stale) {}

    // Keyboard capture: every key of the session goes to `sink` while the window
    // `label` holds the capture, shortcuts of the window system included. One capture
    // at a time: starting one ends the one before. The answer names the capture, so a
    // late stop of an older one leaves a newer one alone. Call on the main thread.
    virtual std::expected<std::uint64_t, KeyCaptureRefusal> start_key_capture(std::string_view label,
                                                                              KeyCaptureSink sink) {
        return std::unexpected(KeyCaptureRefusal{true, "у этого хоста нет окон системы"});
    }
    // Ends capture `id` if it is the one running; any thread.
    virtual void stop_key_capture(std::uint64_t id) {}

    // Dialogs for the interface, answered later on any thread: the pressed button
    // (true for ok/yes), the chosen paths (nothing when cancelled).
    virtual void show_message(const MessageDialog& dialog, std::function<void(bool ok)> done) { done(false); }
    virtual void show_file_dialog(const FileDialog& dialog,
                                  std::function<void(std::optional<std::vector<std::string>>)> done) {
        done(std::nullopt);
    }

    // Tray.
    virtual Result<Unit> install_tray(const TraySpec& spec, std::function<void(std::string_view item)> on_item) {
        return fail("значок в трее этим хостом не поддерживается");
    }
    // Whether a tray host is really showing the icon now.
    virtual bool tray_present() { return false; }

    // Dragging files out to the desktop. Whether the left mouse button is down now
    // (false where the host cannot tell). `start_file_drag` hands a drag of `paths`
    // (absolute, copy only, `png` shown beside the cursor) to the main thread of the
    // window `label` and answers at once: false when it could not be handed over, so
    // the caller keeps the files itself. Once handed over, `done(dropped)` runs on the
    // main thread when the drag ends, and with false when it could not start there
    // (the window went, the button came up), so the files are kept either way.
    virtual bool left_button_down(std::string_view label) { return false; }
    virtual bool start_file_drag(std::string_view label, std::vector<std::string> paths,
                                 std::span<const unsigned char> png, std::function<void(bool dropped)> done) {
        return false;
    }

    // Clipboard as text.
    virtual Result<std::string> clipboard_read() { return fail("буфер обмена недоступен"); }
    virtual Result<Unit> clipboard_write(std::string_view text) { return fail("буфер обмена недоступен"); }
};

// The host of this process, for the few commands that take no application handle
// (the clipboard). Set by the program before commands are served.
void set_active_host(Host* host);
Host* active_host();

// The host when nothing is shown: dialog texts go to standard error (so a test never
// blocks on one), events go nowhere, an exit request is remembered, and the
// clipboard is a text in memory.
class HeadlessHost : public Host {
public:
    void show_blocking_message(std::string_view title, std::string_view text) override;
    void emit(std::string_view event, const Json& payload) override {}
    void request_exit(int code) override { m_exit_code = code; }
    Result<std::string> clipboard_read() override;
    Result<Unit> clipboard_write(std::string_view text) override;

    std::optional<int> exit_code() const { return m_exit_code; }

private:
    std::optional<int> m_exit_code;
    std::optional<std::string> m_clipboard;
};

}  // namespace vornik::host
