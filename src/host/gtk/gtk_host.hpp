// The desktop host: GTK 3 windows (X11) with one WebKitGTK view each, the
// interface served from the embedded files on the "vornik" scheme, commands through
// a script-message handler, events and replies by script evaluation, frame channels
// by long-polled fetches, dialogs, tray and clipboard.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/app.hpp"
#include "app/command_table.hpp"
#include "host/context.hpp"
#include "host/host.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitURISchemeRequest WebKitURISchemeRequest;
typedef struct _GdkEventKey GdkEventKey;
typedef struct _GdkEventGrabBroken GdkEventGrabBroken;

namespace vornik::gtkhost {

inline constexpr char kScheme[] = "vornik";
inline constexpr char kAppOrigin[] = "vornik://localhost";

struct Window;
struct Tray;
struct GtkHostKeyCapture;

class GtkHost : public host::Host {
public:
    explicit GtkHost(const host::AppContext& ctx);
    ~GtkHost() override;

    // Creates the configured windows, runs `setup` once the loop is ready, then the
    // loop; returns the exit code.
    int run(app::App& app, const app::CommandTable& table, std::function<Result<Unit>()> setup);
    bool restart_requested() const { return m_restart; }

    void show_blocking_message(std::string_view title, std::string_view text) override;
    void emit(std::string_view event, const Json& payload) override;
    void emit_to(std::string_view label, std::string_view event, const Json& payload) override;
    void emit_data(std::string_view stream, std::string_view event, const Json& payload,
                   std::function<void()> delivered) override;
    void emit_text_data(std::string_view stream, std::string_view event, const Json& head, std::string_view text_key,
                        std::string text, std::function<void()> delivered) override;
    void request_exit(int code) override;
    void request_restart() override;

    std::vector<std::string> window_labels() override;
    Result<Unit> create_window(const host::WindowOptions& options) override;
    std::optional<host::Point> outer_position(std::string_view label) override;
    std::optional<host::Point> inner_position(std::string_view label) override;
    std::optional<host::Size> inner_size(std::string_view label) override;
    std::optional<host::Size> outer_size(std::string_view label) override;
    std::optional<double> scale_factor(std::string_view label) override;
    std::optional<bool> is_minimized(std::string_view label) override;
    std::optional<bool> is_maximized(std::string_view label) override;
    std::optional<bool> is_focused(std::string_view label) override;
    std::optional<bool> is_visible(std::string_view label) override;
    bool move_window(std::string_view label, host::Point outer) override;
    bool resize_window(std::string_view label, host::Size inner) override;
    void minimize(std::string_view label) override;
    void toggle_maximize(std::string_view label) override;
    void restore(std::string_view label) override;
    void show(std::string_view label) override;
    void hide(std::string_view label) override;
    void focus(std::string_view label) override;
    void raise(std::string_view label, bool activate) override;
    void request_close(std::string_view label) override;
    void destroy(std::string_view label) override;
    void start_dragging(std::string_view label) override;
    void set_close_interception(std::string_view label, bool on) override;

    bool send_frame(std::string_view window, std::uint32_t id, std::span<const std::uint8_t> bytes) override;
    void close_frame_channel(std::string_view window, std::uint32_t id) override;
    std::size_t frame_backlog(std::string_view window, std::uint32_t id) override;
    void discard_frames(std::string_view window, std::uint32_t id, FrameFilter stale) override;

    void show_message(const host::MessageDialog& dialog, std::function<void(bool)> done) override;
    void show_file_dialog(const host::FileDialog& dialog,
                          std::function<void(std::optional<std::vector<std::string>>)> done) override;

    Result<Unit> install_tray(const host::TraySpec& spec, std::function<void(std::string_view)> on_item) override;
    bool tray_present() override;

    bool left_button_down(std::string_view label) override;
    bool start_file_drag(std::string_view label, std::vector<std::string> paths, std::span<const unsigned char> png,
                         std::function<void(bool)> done) override;

    Result<std::string> clipboard_read() override;
    Result<Unit> clipboard_write(std::string_view text) override;

    std::expected<std::uint64_t, host::KeyCaptureRefusal> start_key_capture(std::string_view label,
                                                                           host::KeyCaptureSink sink) override;
    void stop_key_capture(std::uint64_t id) override;

    // Used by the window and scheme code (main thread only).
    Window* find(std::string_view label);
    void on_script_message(Window& w, const std::string& text);
    void on_scheme_request(WebKitURISchemeRequest* request);
    void on_close_request(Window& w);
    void on_destroyed(Window& w);
    void notify(Window& w, std::string_view event, const Json& payload);
    const host::AppContext& context() const { return m_ctx; }
    // The page of `label` has evaluated session output `key`.
    void data_evaluated(const std::string& label, std::uint64_t serial, std::uint64_t key);
    // Hands the page as much waiting session output as its budget lets go.
    void pump_data(Window& w);
    // Key events of a toplevel, before its view sees them: TRUE keeps one from the page.
    bool on_key(Window& w, GdkEventKey* ev);
    void on_grab_broken(Window& w, GdkEventGrabBroken* ev);

private:
    Window* open_window(const host::WindowOptions& options, bool load_now);
    void quit(int code);
    void serve_channel(Window& w, std::uint32_t id, WebKitURISchemeRequest* request);
    void flush_channel(const std::string& label, std::uint32_t id);
    // Hands a script of session output to every window's lane.
    void queue_data(std::string_view stream, std::string js, std::function<void()> delivered);
    // Ends the running capture without telling its sink (a stop, or a new capture).
    void end_key_capture();

    const host::AppContext& m_ctx;
    app::App* m_app = nullptr;
    const app::CommandTable* m_table = nullptr;
    WebKitWebContext* m_web = nullptr;
    std::map<std::string, std::unique_ptr<Window>, std::less<>> m_windows;  // main thread only
    std::unique_ptr<Tray> m_tray;
    bool m_loop_running = false;
    bool m_in_clipboard_read = false;
    bool m_restart = false;
    std::optional<int> m_exit_code;
    std::uint64_t m_next_window_serial = 0;  // main thread only

    // The one keyboard capture (main thread only).
    std::unique_ptr<GtkHostKeyCapture> m_capture;
    std::uint64_t m_next_capture = 0;

    // Frame channels are fed from any thread.
    struct Channel;
    std::mutex m_channels_mutex;  // guards m_channels
    std::map<std::pair<std::string, std::uint32_t>, std::unique_ptr<Channel>> m_channels;
};

}  // namespace vornik::gtkhost
