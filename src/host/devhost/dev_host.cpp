#include "host/devhost/dev_host.hpp"

#include <cstdio>

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "app/params.hpp"

namespace vornik::devhost {

// Declared in server.cpp; only what the host needs of a session.
class WsSession;
std::string session_label(const WsSession& s);
void session_send(WsSession& s, bool binary, std::string data);
void session_send_data(WsSession& s, std::string stream, std::string data, std::shared_ptr<void> ack, bool binary);
bool session_takes_raw_text(const WsSession& s);
std::size_t session_frame_backlog(const WsSession& s);
void session_discard_frames(WsSession& s, std::uint32_t id, host::Host::FrameFilter stale);
void session_close(WsSession& s);

void DevHost::show_blocking_message(std::string_view title, std::string_view text) {
    std::string line = fmt::format("{}: {}\n", title, text);
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
}

std::vector<std::shared_ptr<WsSession>> DevHost::sessions() {
    std::lock_guard lock(m_mutex);
    std::vector<std::shared_ptr<WsSession>> out;
    for (auto& w : m_sessions)
        if (auto s = w.lock()) out.push_back(std::move(s));
    return out;
}

void DevHost::add_session(const std::shared_ptr<WsSession>& s) {
    std::lock_guard lock(m_mutex);
    std::erase_if(m_sessions, [](const auto& w) { return w.expired(); });
    m_sessions.push_back(s);
}

void DevHost::remove_session(const WsSession* s) {
    std::lock_guard lock(m_mutex);
    std::erase_if(m_sessions, [s](const auto& w) {
        auto p = w.lock();
        return !p || p.get() == s;
    });
}

namespace {
// Framed by hand so a large payload (a batch of terminal output) is serialised once
// and never copied into a wrapping object first.
// `ack`: the window is asked to say when it has handled the message (session output,
// whose flow control waits for the page rather than for the socket).
std::string event_text(std::string_view event, const Json& payload, bool ack = false) {
    std::string out = ack ? R"({"ack":true,"event":)" : R"({"event":)";
    append_compact_json(out, Json(std::string(event)));
    out += R"(,"payload":)";
    append_compact_json(out, payload);
    out += R"(,"type":"event"})";
    return out;
}
}  // namespace

void DevHost::emit(std::string_view event, const Json& payload) {
    std::string text = event_text(event, payload);
    auto all = sessions();
    for (std::size_t i = 0; i < all.size(); ++i)
        session_send(*all[i], false, i + 1 == all.size() ? std::move(text) : text);
}

namespace {
// Runs the delivery callback when the last window lets its copy go.
// Never copied: only the one shared instance may run the callback.
struct Delivery {
    explicit Delivery(std::function<void()> fn) : done(std::move(fn)) {}
    Delivery(const Delivery&) = delete;
    Delivery& operator=(const Delivery&) = delete;
    std::function<void()> done;
    ~Delivery() {
        if (done) done();
    }
};
}  // namespace

void DevHost::emit_data(std::string_view stream, std::string_view event, const Json& payload, std::function<void()> delivered) {
    auto all = sessions();
    if (all.empty() || stopping()) {
        // No window to wait for (or the loop that would write has ended).
        if (delivered) delivered();
        return;
    }
    std::string text = event_text(event, payload, true);
    auto ack = std::make_shared<Delivery>(std::move(delivered));
    for (std::size_t i = 0; i < all.size(); ++i)
        session_send_data(*all[i], std::string(stream), i + 1 == all.size() ? std::move(text) : text, ack, false);
}

namespace {
// A page that asked for it in its hello gets the text as it is, in a binary message:
// [u32 0][u32 BE length of the head][head JSON][the text's UTF-8 bytes], the head being
// {"ack":true,"event":…,"payload":<the payload without the text>,"text":<its key>}.
// Nothing is escaped on the way, and the page decodes the text natively. Channel 0 is
// never a frame channel (the page numbers those from 1).
std::string raw_text_message(std::string_view event, const Json& head, std::string_view text_key, std::string_view text) {
    std::string h = R"({"ack":true,"event":)";
    append_compact_json(h, Json(std::string(event)));
    h += R"(,"payload":)";
    append_compact_json(h, head);
    h += R"(,"text":)";
    append_compact_json(h, Json(std::string(text_key)));
    h += '}';
    std::string out;
    out.reserve(8 + h.size() + text.size());
    out.append(4, '\0');
    const auto n = static_cast<std::uint32_t>(h.size());
    out.push_back(static_cast<char>(n >> 24));
    out.push_back(static_cast<char>(n >> 16));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n));
    out += h;
    out.append(text);
    return out;
}
}  // namespace

void DevHost::emit_text_data(std::string_view stream, std::string_view event, const Json& head, std::string_view text_key,
                             std::string text, std::function<void()> delivered) {
    auto all = sessions();
    if (all.empty() || stopping()) {
        if (delivered) delivered();
        return;
    }
    auto ack = std::make_shared<Delivery>(std::move(delivered));
    std::optional<std::string> raw, json;
    for (auto& s : all) {
        const bool binary = session_takes_raw_text(*s);
        auto& form = binary ? raw : json;
        if (!form) {
            if (binary) {
                form = raw_text_message(event, head, text_key, text);
            } else {
                Json payload = head;
                payload[std::string(text_key)] = text;
                form = event_text(event, payload, true);
            }
        }
        session_send_data(*s, std::string(stream), *form, ack, binary);
    }
}

bool DevHost::stopping() const {
    std::lock_guard lock(m_mutex);
    return m_exit_code.has_value();
}

void DevHost::emit_to(std::string_view label, std::string_view event, const Json& payload) {
    std::string text = event_text(event, payload);
    for (auto& s : sessions())
        if (session_label(*s) == label) session_send(*s, false, text);
}

void DevHost::request_exit(int code) {
    {
        std::lock_guard lock(m_mutex);
        if (!m_exit_code) m_exit_code = code;
    }
    boost::asio::post(m_ioc, [this] { m_ioc.stop(); });
}

void DevHost::request_restart() {
    std::lock_guard lock(m_mutex);
    m_restart_requested = true;
}

bool DevHost::restart_requested() const {
    std::lock_guard lock(m_mutex);
    return m_restart_requested;
}

std::optional<int> DevHost::exit_code() const {
    std::lock_guard lock(m_mutex);
    return m_exit_code;
}

std::vector<std::string> DevHost::window_labels() {
    std::vector<std::string> out;
    for (auto& s : sessions()) {
        auto l = session_label(*s);
        if (std::find(out.begin(), out.end(), l) == out.end()) out.push_back(std::move(l));
    }
    return out;
}

bool DevHost::send_frame(std::string_view window, std::uint32_t id, std::span<const std::uint8_t> bytes) {
    std::string msg(4 + bytes.size(), '\0');
    msg[0] = static_cast<char>(id >> 24);
    msg[1] = static_cast<char>(id >> 16);
    msg[2] = static_cast<char>(id >> 8);
    msg[3] = static_cast<char>(id);
    std::copy(bytes.begin(), bytes.end(), msg.begin() + 4);
    bool sent = false;
    for (auto& s : sessions()) {
        if (session_label(*s) != window) continue;
        session_send(*s, true, msg);
        sent = true;
    }
    return sent;
}

std::size_t DevHost::frame_backlog(std::string_view window, std::uint32_t) {
    std::size_t n = 0;
    for (auto& s : sessions())
        if (session_label(*s) == window) n += session_frame_backlog(*s);
    return n;
}

void DevHost::discard_frames(std::string_view window, std::uint32_t id, FrameFilter stale) {
    for (auto& s : sessions())
        if (session_label(*s) == window) session_discard_frames(*s, id, stale);
}

void DevHost::destroy(std::string_view label) {
    for (auto& s : sessions())
        if (session_label(*s) == label) session_close(*s);
}

void DevHost::queue_dialog_answers(const Json& answers) {
    std::lock_guard lock(m_mutex);
    if (answers.is_array())
        for (const auto& a : answers) m_answers.push_back(a);
}

Json DevHost::shown_messages() const {
    std::lock_guard lock(m_mutex);
    return m_shown;
}

std::optional<Json> DevHost::next_answer() {
    std::lock_guard lock(m_mutex);
    if (m_answers.empty()) return std::nullopt;
    Json a = std::move(m_answers.front());
    m_answers.pop_front();
    return a;
}

// Without a scripted answer a dialog is taken as cancelled: a test never waits on one.
void DevHost::show_message(const host::MessageDialog& dialog, std::function<void(bool)> done) {
    {
        std::lock_guard lock(m_mutex);
        m_shown.push_back(Json{{"title", dialog.title}, {"text", dialog.text}});
    }
    auto a = next_answer();
    done(a && a->is_boolean() && a->get<bool>());
}

void DevHost::show_file_dialog(const host::FileDialog& dialog,
                               std::function<void(std::optional<std::vector<std::string>>)> done) {
    auto a = next_answer();
    if (!a || a->is_null()) return done(std::nullopt);
    if (a->is_string()) return done(std::vector<std::string>{a->get<std::string>()});
    std::vector<std::string> paths;
    if (a->is_array())
        for (const auto& p : *a)
            if (p.is_string()) paths.push_back(p.get<std::string>());
    if (paths.empty()) return done(std::nullopt);
    done(std::move(paths));
}

Result<std::string> DevHost::clipboard_read() {
    std::lock_guard lock(m_mutex);
    if (!m_clipboard) return fail("в буфере обмена нет текста");
    return *m_clipboard;
}

Result<Unit> DevHost::clipboard_write(std::string_view text) {
    std::lock_guard lock(m_mutex);
    m_clipboard = std::string(text);
    return Unit{};
}

void register_devhost_test_commands(app::CommandTable& t) {
    namespace p = app::param;
    t.sync("devhost_emit_test", app::params(p::AppHandle{}, p::Text{"event"}, p::JsonValue{"payload"}),
           [](app::App& app, std::string event, Json payload) -> Result<Json> {
               app.emit(event, payload);
               return Json(nullptr);
           });
    t.sync("devhost_shown_messages", app::params(p::AppHandle{}), [](app::App& app) -> Result<Json> {
        auto* dev = dynamic_cast<DevHost*>(&app.host());
        return dev ? dev->shown_messages() : Json::array();
    });
    t.sync("devhost_restart_requested", app::params(p::AppHandle{}), [](app::App& app) -> Result<Json> {
        auto* dev = dynamic_cast<DevHost*>(&app.host());
        return Json(dev && dev->restart_requested());
    });
    t.sync("devhost_frames_test", app::params(p::AppHandle{}, p::Channel{"onFrame"}, p::U32{"count"}),
           [](app::App& app, app::FrameChannel ch, std::uint32_t count) -> Result<Json> {
               constexpr std::uint32_t kMaxFrames = 100000;  // a test asks for a few; a typo must not flood
               if (count > kMaxFrames) return fail(fmt::format("count больше {}", kMaxFrames));
               for (std::uint32_t i = 0; i < count; ++i) {
                   std::uint8_t be[4] = {static_cast<std::uint8_t>(i >> 24), static_cast<std::uint8_t>(i >> 16),
                                         static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)};
                   if (!app.host().send_frame(ch.window, ch.id, be)) return fail("окно канала закрыто");
               }
               return Json(count);
           });
}

}  // namespace vornik::devhost
