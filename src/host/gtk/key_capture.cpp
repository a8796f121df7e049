// Keyboard capture: a keyboard grab on the window's seat, so the window manager's own
// shortcuts reach us too, and the toplevel's key signals, which run before the window
// hands a key to its view.
#include <fmt/format.h>
#include <gtk/gtk.h>

#include "host/gtk/gtk_host.hpp"
#include "host/gtk/main_thread.hpp"
#include "host/gtk/window.hpp"

namespace vornik::gtkhost {

namespace {

const char* grab_status_text(GdkGrabStatus status) {
    switch (status) {
        case GDK_GRAB_ALREADY_GRABBED: return "клавиатуру держит другая программа";
        case GDK_GRAB_INVALID_TIME: return "устаревшее время события";
        case GDK_GRAB_NOT_VIEWABLE: return "окно не показано";
        case GDK_GRAB_FROZEN: return "клавиатура заморожена другим захватом";
        case GDK_GRAB_FAILED: return "захват не удался";
        default: return "неизвестный ответ";
    }
}

}  // namespace

std::expected<std::uint64_t, host::KeyCaptureRefusal> GtkHost::start_key_capture(std::string_view label,
                                                                                 host::KeyCaptureSink sink) {
    using Answer = std::expected<std::uint64_t, host::KeyCaptureRefusal>;
    return on_main<Answer>(
        [this, label = std::string(label), sink = std::move(sink)]() mutable -> Answer {
            end_key_capture();
            Window* w = find(label);
            if (!w) return std::unexpected(host::KeyCaptureRefusal{true, fmt::format("окна «{}» нет", label)});
            GdkWindow* gw = gtk_widget_get_window(w->window);
            if (!gw) return std::unexpected(host::KeyCaptureRefusal{true, fmt::format("окно «{}» ещё не показано", label)});
            GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(gw));
            GdkGrabStatus status =
                gdk_seat_grab(seat, gw, GDK_SEAT_CAPABILITY_KEYBOARD, FALSE, nullptr, nullptr, nullptr, nullptr);
            if (status != GDK_GRAB_SUCCESS)
                return std::unexpected(
                    host::KeyCaptureRefusal{false, fmt::format("клавиатура не захвачена: {}", grab_status_text(status))});
            auto c = std::make_unique<GtkHostKeyCapture>();
            c->id = ++m_next_capture;
            c->label = label;
            c->key = std::move(sink.key);
            c->broken = std::move(sink.broken);
            c->seat = seat;
            m_capture = std::move(c);
            return m_capture->id;
        },
        std::unexpected(host::KeyCaptureRefusal{false, "главный цикл окон не ответил"}));
}

void GtkHost::stop_key_capture(std::uint64_t id) {
    post_main([this, id] {
        if (m_capture && m_capture->id == id) end_key_capture();
    });
}

void GtkHost::end_key_capture() {
    if (!m_capture) return;
    auto c = std::move(m_capture);
    gdk_seat_ungrab(c->seat);
}

bool GtkHost::on_key(Window& w, GdkEventKey* ev) {
    const bool press = ev->type == GDK_KEY_PRESS;
    bool repeat = false;
    if (press) repeat = !w.keys_down.insert(ev->hardware_keycode).second;
    else w.keys_down.erase(ev->hardware_keycode);
    if (!m_capture || m_capture->label != w.label || !m_capture->key) return false;
    // A copy: the sink may end the capture while it runs.
    auto key = m_capture->key;
    host::CapturedKey k{ev->hardware_keycode >= 8 ? ev->hardware_keycode - 8u : 0u, ev->keyval, press, repeat};
    return key(k);
}

void GtkHost::on_grab_broken(Window& w, GdkEventGrabBroken* ev) {
    if (!ev->keyboard || !m_capture || m_capture->label != w.label) return;
    auto c = std::move(m_capture);
    if (c->broken) c->broken();
}

}  // namespace vornik::gtkhost
