#include "host/gtk/gtk_host.hpp"

#include <charconv>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include "core/utf8.hpp"
#include "host/csp.hpp"
#include "host/framework.hpp"
#include "host/invoke_message.hpp"
#include "host/page_language.hpp"
#include "host/gtk/main_thread.hpp"
#include "host/gtk/tray.hpp"
#include "host/gtk/window.hpp"
#include "host/window_events.hpp"
#include "store/config_dir.hpp"

namespace vornik::gtkhost {

namespace fs = std::filesystem;

// Messages queued for one channel of one page and the fetch waiting for them.
struct GtkHost::Channel {
    std::deque<std::string> messages;
    std::size_t queued_bytes = 0;
    bool closed = false;
    WebKitURISchemeRequest* pending = nullptr;  // owned reference
};

namespace {

// A page that stops fetching must not make the program hold its frames forever.
constexpr std::size_t kMaxQueuedChannelBytes = 256u * 1024 * 1024;

void finish_bytes(WebKitURISchemeRequest* request, int status, std::string body, const std::string& type,
                  const std::string& csp = {}) {
    GBytes* bytes = g_bytes_new(body.data(), body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", kAppOrigin);
    if (!csp.empty()) soup_message_headers_append(headers, "Content-Security-Policy", csp.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

std::string channel_body(std::deque<std::string>& messages) {
    std::string body;
    for (auto& m : messages) {
        std::uint32_t n = static_cast<std::uint32_t>(m.size());
        char len[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
        body.append(len, 4);
        body += m;
    }
    messages.clear();
    return body;
}

void on_scheme(WebKitURISchemeRequest* request, gpointer data) { static_cast<GtkHost*>(data)->on_scheme_request(request); }

GdkPixbuf* pixbuf_of(const host::IconImage& icon) {
    auto* copy = static_cast<guchar*>(g_memdup2(icon.rgba.data(), icon.rgba.size()));
    return gdk_pixbuf_new_from_data(copy, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                    static_cast<int>(icon.height), static_cast<int>(icon.width * 4),
                                    [](guchar* p, gpointer) { g_free(p); }, nullptr);
}

GtkWindow* parent_of(GtkHost& h, const std::string& label) {
    Window* w = h.find(label);
    return w ? GTK_WINDOW(w->window) : nullptr;
}

std::string js_string(std::string_view s) { return Json(std::string(s)).dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace

GtkHost::GtkHost(const host::AppContext& ctx) : m_ctx(ctx) {
    // One persistent data directory for every window of this profile, so the page's
    // local storage survives restarts and all windows see the same.
    fs::path data = store::config_dir() / "webview";
    std::error_code ec;
    fs::create_directories(data / "data", ec);
    fs::create_directories(data / "cache", ec);
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", (data / "data").c_str(), "base-cache-directory", (data / "cache").c_str(), nullptr);
    m_web = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    webkit_web_context_set_cache_model(m_web, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    {
        const gchar* const* names = g_get_language_names();
        std::size_t count = 0;
        while (names && names[count]) ++count;
        if (auto lang = host::page_language_override(std::span<const char* const>(names, count))) {
            const gchar* langs[] = {lang->c_str(), nullptr};
            webkit_web_context_set_preferred_languages(m_web, langs);
        }
    }
    webkit_web_context_register_uri_scheme(m_web, kScheme, on_scheme, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(m_web);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, "#vornik-window { background-color: #0d1117; }", -1, nullptr);
    gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
    if (ctx.default_window_icon) {
        GdkPixbuf* icon = pixbuf_of(*ctx.default_window_icon);
        gtk_window_set_default_icon(icon);
        g_object_unref(icon);
    }
}



GtkHost::~GtkHost() = default;

Window* GtkHost::find(std::string_view label) {
    auto it = m_windows.find(label);
    return it == m_windows.end() || it->second->destroying ? nullptr : it->second.get();
}

Window* GtkHost::open_window(const host::WindowOptions& o, bool load_now) {
    auto w = std::make_unique<Window>();
    w->serial = ++m_next_window_serial;
    w->host = this;
    w->label = o.label;
    w->resizable = o.resizable;
    auto rel = host::app_relative_url(o.url, kAppOrigin).value_or("/index.html");
    w->url = std::string(kAppOrigin) + rel;
    build_window(*w, m_web, o.width, o.height, o.min_width.value_or(420), o.min_height.value_or(280), o.skip_taskbar, o.focus);
    gtk_window_set_title(GTK_WINDOW(w->window), o.title.c_str());
    if (o.x && o.y) gtk_window_move(GTK_WINDOW(w->window), static_cast<int>(*o.x), static_cast<int>(*o.y));
    Window* raw = w.get();
    m_windows[o.label] = std::move(w);
    gtk_widget_show_all(raw->window);
    if (o.focus) gtk_window_present(GTK_WINDOW(raw->window));
    if (load_now) webkit_web_view_load_uri(raw->view, raw->url.c_str());
    return raw;
}

int GtkHost::run(app::App& app, const app::CommandTable& table, std::function<Result<Unit>()> setup) {
    m_app = &app;
    m_table = &table;
    // The configured windows exist before the setup step; their pages load once the
    // profile is known to be ours, so a refused second start never touches the
    // first one's web storage.
    for (const auto& cfg : m_ctx.config.windows) {
        if (!cfg.create) continue;
        host::WindowOptions o;
        o.label = cfg.label;
        o.url = cfg.url;
        o.title = cfg.title;
        o.width = cfg.width;
        o.height = cfg.height;
        o.min_width = cfg.min_width.value_or(1);
        o.min_height = cfg.min_height.value_or(1);
        o.resizable = cfg.resizable;
        o.focus = cfg.focus;
        o.skip_taskbar = cfg.skip_taskbar;
        open_window(o, false);
    }
    struct Start {
        GtkHost* self;
        std::function<Result<Unit>()> setup;
    };
    auto* start = new Start{this, std::move(setup)};
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
            auto* s = static_cast<Start*>(p);
            auto r = s->setup();
            if (!r) {
                std::string line = fmt::format("setup failed: {}\n", r.error().message());
                std::fputs(line.c_str(), stderr);
                s->self->quit(1);
                return G_SOURCE_REMOVE;
            }
            for (auto& [label, w] : s->self->m_windows)
                if (!w->destroying) webkit_web_view_load_uri(w->view, w->url.c_str());
            return G_SOURCE_REMOVE;
        },
        start, [](gpointer p) { delete static_cast<Start*>(p); });
    g_unix_signal_add(SIGTERM, [](gpointer p) -> gboolean { static_cast<GtkHost*>(p)->quit(0); return G_SOURCE_REMOVE; }, this);
    g_unix_signal_add(SIGINT, [](gpointer p) -> gboolean { static_cast<GtkHost*>(p)->quit(0); return G_SOURCE_REMOVE; }, this);
    if (!m_exit_code) {
        m_loop_running = true;
        gtk_main();
        m_loop_running = false;
    }
    return m_exit_code.value_or(0);
}

void GtkHost::quit(int code) {
    if (!m_exit_code) m_exit_code = code;
    if (m_loop_running) gtk_main_quit();
}

void GtkHost::request_exit(int code) {
    post_main([this, code] { quit(code); });
}

void GtkHost::request_restart() {
    post_main([this] {
        m_restart = true;
        quit(0);
    });
}

void GtkHost::show_blocking_message(std::string_view title, std::string_view text) {
    GtkWidget* d = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING, GTK_BUTTONS_OK, "%s",
                                          std::string(text).c_str());
    gtk_window_set_title(GTK_WINDOW(d), std::string(title).c_str());
    gtk_window_set_keep_above(GTK_WINDOW(d), TRUE);
    gtk_dialog_run(GTK_DIALOG(d));
    gtk_widget_destroy(d);
    while (gtk_events_pending()) gtk_main_iteration();
}

// ---- Commands, events ----------------------------------------------------------

void GtkHost::on_script_message(Window& w, const std::string& text) {
    if (text.size() > host::kMaxCallBytes) {
        // Not parsed: answered from its head, as the dev host answers it.
        if (auto id = host::salvage_invoke_id(std::string_view(text).substr(0, host::kCallHeadBytes))) {
            std::string js = fmt::format("window.__vornikBridge&&window.__vornikBridge.reply({},false,{})", *id,
                                         to_compact_json(Json(host::oversized_call_text(text.size()))));
            webkit_web_view_evaluate_javascript(w.view, js.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
        } else {
            std::fputs(fmt::format("vornik: a message of {} bytes from window {} was ignored\n", text.size(), w.label).c_str(), stderr);
        }
        return;
    }
    auto msg = parse_json(text);
    std::optional<host::InvokeMessage> call;
    if (msg && msg->is_object()) call = host::parse_invoke(*msg);
    if (!call) {
        // A message that cannot be read as a call is still answered when its number can
        // be found, so the page's call settles instead of waiting forever.
        if (auto id = host::salvage_invoke_id(text)) {
            std::string why = msg ? std::string("нет номера вызова") : msg.error().description;
            std::string js = fmt::format("window.__vornikBridge&&window.__vornikBridge.reply({},false,{})", *id,
                                         to_compact_json(Json(fmt::format("Сообщение окна не разобрано: {}", why))));
            webkit_web_view_evaluate_javascript(w.view, js.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
        } else {
            std::fputs(fmt::format("vornik: an unreadable message from window {} was ignored\n", w.label).c_str(), stderr);
        }
        return;
    }
    std::uint64_t id = call->id;
    std::string cmd = call->cmd;
    std::string label = w.label;
    std::uint64_t generation = w.generation;
    app::CommandRequest req{cmd, std::move(call->args), app::WindowRef{label},
                            app::CommandReply([this, label, generation, id](bool ok, std::string json_text) {
                                post_main([this, label, generation, id, ok, json_text = std::move(json_text)] {
                                    Window* win = find(label);
                                    if (!win || win->generation != generation) return;
                                    std::string js = fmt::format("window.__vornikBridge&&window.__vornikBridge.reply({},{},{})",
                                                                 id, ok ? "true" : "false", json_text);
                                    webkit_web_view_evaluate_javascript(win->view, js.c_str(), -1, nullptr, nullptr, nullptr,
                                                                        nullptr, nullptr);
                                });
                            })};
    const char* uri = webkit_web_view_get_uri(w.view);
    bool local = uri && g_str_has_prefix(uri, "vornik://localhost/");
    host::route_request(*m_table, m_ctx, *m_app, std::move(req), host::CallOrigin{label, label, local});
}

void GtkHost::notify(Window& w, std::string_view event, const Json& payload) { emit_to(w.label, event, payload); }

void GtkHost::emit(std::string_view event, const Json& payload) {
    std::string js = fmt::format("window.__vornikBridge&&window.__vornikBridge.event({},{})", js_string(event),
                                 to_compact_json(payload));
    post_main([this, js = std::move(js)] {
        for (auto& [label, w] : m_windows)
            if (!w->destroying)
                webkit_web_view_evaluate_javascript(w->view, js.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    });
}

namespace {
// Runs the delivery callback when the last window lets its entry go.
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
struct Evaluation {
    GtkHost* host;
    std::string label;
    std::uint64_t serial;
    std::uint64_t key;
};
void on_data_evaluated(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Evaluation> e(static_cast<Evaluation*>(data));
    if (JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr)) g_object_unref(v);
    e->host->data_evaluated(e->label, e->serial, e->key);
}
}  // namespace

// The page's bridge hands each event to its listeners before the evaluation returns,
// so an evaluated message is a handled one: the same acknowledgement the dev host's
// page sends, and the same budget ahead of it.
void GtkHost::emit_data(std::string_view stream, std::string_view event, const Json& payload, std::function<void()> delivered) {
    std::string js = fmt::format("window.__vornikBridge&&window.__vornikBridge.event({},{})", js_string(event),
                                 to_compact_json(payload));
    queue_data(stream, std::move(js), std::move(delivered));
}

// The same script built around the text, which is escaped once into it and never
// copied into a JSON value first.
void GtkHost::emit_text_data(std::string_view stream, std::string_view event, const Json& head, std::string_view text_key,
                             std::string text, std::function<void()> delivered) {
    std::string js = "window.__vornikBridge&&window.__vornikBridge.event(";
    js += js_string(event);
    js += ',';
    std::string h = to_compact_json(head.is_object() ? head : Json::object());
    h.pop_back();  // the closing brace: the text follows as the last member
    js += h;
    if (h.size() > 1) js += ',';
    append_compact_json(js, Json(std::string(text_key)));
    js += ':';
    append_compact_json(js, Json(std::move(text)));
    js += "})";
    queue_data(stream, std::move(js), std::move(delivered));
}

void GtkHost::queue_data(std::string_view stream, std::string js, std::function<void()> delivered) {
    auto ack = std::make_shared<Delivery>(std::move(delivered));
    post_main([this, stream = std::string(stream), js = std::move(js), ack]() mutable {
        std::vector<Window*> open;
        for (auto& [label, w] : m_windows)
            if (!w->destroying) open.push_back(w.get());
        for (std::size_t i = 0; i < open.size(); ++i) {
            open[i]->lane.push(stream, i + 1 == open.size() ? std::move(js) : js, ack);
            pump_data(*open[i]);
        }
    });
}

void GtkHost::pump_data(Window& w) {
    while (auto next = w.lane.next())
        webkit_web_view_evaluate_javascript(w.view, next->data.c_str(), static_cast<gssize>(next->data.size()), nullptr, nullptr,
                                            nullptr, on_data_evaluated, new Evaluation{this, w.label, w.serial, next->key});
}

void GtkHost::data_evaluated(const std::string& label, std::uint64_t serial, std::uint64_t key) {
    Window* w = find(label);
    if (!w || w->serial != serial || w->destroying) return;
    w->lane.acknowledge_key(key);
    pump_data(*w);
}

void GtkHost::emit_to(std::string_view label, std::string_view event, const Json& payload) {
    std::string js = fmt::format("window.__vornikBridge&&window.__vornikBridge.event({},{})", js_string(event),
                                 to_compact_json(payload));
    post_main([this, label = std::string(label), js = std::move(js)] {
        if (Window* w = find(label))
            webkit_web_view_evaluate_javascript(w->view, js.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    });
}

// ---- The app scheme ------------------------------------------------------------

void GtkHost::on_scheme_request(WebKitURISchemeRequest* request) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_ENCODED, nullptr);
    std::string host_part = parsed && g_uri_get_host(parsed) ? g_uri_get_host(parsed) : "";
    std::string path = parsed ? g_uri_get_path(parsed) : "/";
    if (parsed) g_uri_unref(parsed);
    if (host_part != "localhost") return finish_bytes(request, 404, "", "text/plain");

    if (path.starts_with("/__channel/")) {
        std::string_view rest = std::string_view(path).substr(11);
        std::uint32_t id = 0;
        auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), id);
        WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
        Window* w = nullptr;
        for (auto& [label, win] : m_windows)
            if (win->view == view && !win->destroying) w = win.get();
        if (!w || ec != std::errc() || p != rest.data() + rest.size()) return finish_bytes(request, 204, "", "application/octet-stream");
        return serve_channel(*w, id, request);
    }

    auto asset = m_ctx.assets ? host::serve_asset(*m_ctx.assets, path) : std::nullopt;
    if (!asset) return finish_bytes(request, 500, "the embedded interface is damaged", "text/plain");
    std::string csp;
    if (asset->content_type == "text/html")
        csp = host::assemble_csp(m_ctx.config.security.csp, host::page_csp_additions(*m_ctx.assets, asset->key));
    finish_bytes(request, 200, std::move(asset->bytes), asset->content_type, csp);
}

void GtkHost::serve_channel(Window& w, std::uint32_t id, WebKitURISchemeRequest* request) {
    std::string body;
    int status = 0;
    WebKitURISchemeRequest* replaced = nullptr;
    {
        std::lock_guard lock(m_channels_mutex);
        auto& ch = m_channels[{w.label, id}];
        if (!ch) ch = std::make_unique<Channel>();
        if (!ch->messages.empty()) {
            body = channel_body(ch->messages);
            ch->queued_bytes = 0;
            status = 200;
        } else if (ch->closed) {
            status = 204;
        } else {
            replaced = ch->pending;
            ch->pending = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request));
        }
    }
    if (replaced) {
        finish_bytes(replaced, 200, "", "application/octet-stream");
        g_object_unref(replaced);
    }
    if (status) finish_bytes(request, status, std::move(body), "application/octet-stream");
}

void GtkHost::flush_channel(const std::string& label, std::uint32_t id) {
    WebKitURISchemeRequest* request = nullptr;
    std::string body;
    int status = 200;
    {
        std::lock_guard lock(m_channels_mutex);
        auto it = m_channels.find({label, id});
        if (it == m_channels.end() || !it->second->pending) return;
        auto& ch = *it->second;
        if (!ch.messages.empty()) {
            body = channel_body(ch.messages);
            ch.queued_bytes = 0;
        } else if (ch.closed) {
            status = 204;
        } else {
            return;
        }
        request = ch.pending;
        ch.pending = nullptr;
    }
    finish_bytes(request, status, std::move(body), "application/octet-stream");
    g_object_unref(request);
}

bool GtkHost::send_frame(std::string_view window, std::uint32_t id, std::span<const std::uint8_t> bytes) {
    {
        std::lock_guard lock(m_channels_mutex);
        auto& ch = m_channels[{std::string(window), id}];
        if (!ch) {
            // A channel is only ever opened by a live page; refuse one for a window
            // that is not there (checked on the main thread's map below).
            ch = std::make_unique<Channel>();
        }
        if (ch->closed || ch->queued_bytes + bytes.size() > kMaxQueuedChannelBytes) return false;
        ch->messages.emplace_back(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        ch->queued_bytes += bytes.size();
    }
    post_main([this, label = std::string(window), id] {
        if (!find(label)) {
            close_frame_channel(label, id);
            return;
        }
        flush_channel(label, id);
    });
    return true;
}

std::size_t GtkHost::frame_backlog(std::string_view window, std::uint32_t id) {
    std::lock_guard lock(m_channels_mutex);
    auto it = m_channels.find({std::string(window), id});
    return it == m_channels.end() ? 0 : it->second->queued_bytes;
}

void GtkHost::discard_frames(std::string_view window, std::uint32_t id, FrameFilter stale) {
    std::lock_guard lock(m_channels_mutex);
    auto it = m_channels.find({std::string(window), id});
    if (it == m_channels.end()) return;
    auto& ch = *it->second;
    std::erase_if(ch.messages, [&](const std::string& m) {
        if (!stale(std::span(reinterpret_cast<const std::uint8_t*>(m.data()), m.size()))) return false;
        ch.queued_bytes -= m.size();
        return true;
    });
}

void GtkHost::close_frame_channel(std::string_view window, std::uint32_t id) {
    {
        std::lock_guard lock(m_channels_mutex);
        auto& ch = m_channels[{std::string(window), id}];
        if (!ch) ch = std::make_unique<Channel>();
        ch->closed = true;
    }
    post_main([this, label = std::string(window), id] { flush_channel(label, id); });
}

// ---- Window lifecycle ----------------------------------------------------------

void GtkHost::on_close_request(Window& w) {
    if (w.destroying) return;
    if (w.label == "main" && host::handle_close_request(*m_app, w.label) == host::CloseOutcome::Hidden) return;
    if (w.intercept_close) {
        notify(w, host::kEventCloseRequested, Json{{"label", w.label}});
        return;
    }
    destroy(w.label);
}

void GtkHost::on_destroyed(Window& w) {
    w.destroying = true;
    w.lane.clear();  // its sessions' output is delivered as far as this window goes
    std::string label = w.label;
    if (m_capture && m_capture->label == label) {
        auto capture = std::move(m_capture);
        gdk_seat_ungrab(capture->seat);
        if (capture->broken) capture->broken();
    }
    std::vector<WebKitURISchemeRequest*> pending;
    {
        std::lock_guard lock(m_channels_mutex);
        for (auto it = m_channels.begin(); it != m_channels.end();) {
            if (it->first.first == label) {
                if (it->second->pending) pending.push_back(it->second->pending);
                it = m_channels.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto* r : pending) {
        finish_bytes(r, 204, "", "application/octet-stream");
        g_object_unref(r);
    }
    host::forget_window_listeners(label);
    auto it = m_windows.find(label);
    if (it != m_windows.end() && it->second.get() == &w) {
        // The Window is referenced by signal handlers still unwinding; free it later.
        Window* raw = it->second.release();
        m_windows.erase(it);
        g_idle_add([](gpointer p) -> gboolean { delete static_cast<Window*>(p); return G_SOURCE_REMOVE; }, raw);
    }
    emit(host::kEventWindowDestroyed, Json{{"label", label}});
    // The program ends with its last window, as a desktop program does.
    bool any = false;
    for (auto& [l, win] : m_windows) any = any || !win->destroying;
    if (!any) quit(0);
}

std::vector<std::string> GtkHost::window_labels() {
    return on_main<std::vector<std::string>>(
        [this] {
            std::vector<std::string> out;
            for (auto& [label, w] : m_windows)
                if (!w->destroying) out.push_back(label);
            return out;
        },
        {});
}

Result<Unit> GtkHost::create_window(const host::WindowOptions& options) {
    return on_main<Result<Unit>>(
        [this, options]() -> Result<Unit> {
            if (find(options.label)) return fail(fmt::format("окно {} уже открыто", options.label));
            if (!host::app_relative_url(options.url, kAppOrigin))
                return fail(fmt::format("окно может показывать только страницы программы: {}", options.url));
            host::WindowOptions o = options;
            open_window(o, true);
            emit(host::kEventWindowCreated, Json{{"label", o.label}});
            return Unit{};
        },
        fail("окно не создано: главный цикл занят"));
}

namespace {
template <typename T, typename F>
std::optional<T> with_window(GtkHost& h, std::string_view label, F f) {
    return on_main<std::optional<T>>(
        [&h, label = std::string(label), f]() -> std::optional<T> {
            Window* w = h.find(label);
            if (!w) return std::nullopt;
            return f(*w);
        },
        std::nullopt);
}

void act(GtkHost& h, std::string_view label, std::function<void(Window&)> f) {
    post_main([&h, label = std::string(label), f = std::move(f)] {
        if (Window* w = h.find(label)) f(*w);
    });
}

int scale_of(Window& w) { return gtk_widget_get_scale_factor(w.window); }
int border_of(Window& w) { return w.maximized ? 0 : kResizeBorder; }
}  // namespace

std::optional<host::Point> GtkHost::outer_position(std::string_view label) {
    return with_window<host::Point>(*this, label, [](Window& w) {
        int x = 0, y = 0;
        gtk_window_get_position(GTK_WINDOW(w.window), &x, &y);
        int s = scale_of(w);
        return host::Point{x * s, y * s};
    });
}

std::optional<host::Point> GtkHost::inner_position(std::string_view label) {
    return with_window<host::Point>(*this, label, [](Window& w) {
        int x = 0, y = 0;
        gtk_window_get_position(GTK_WINDOW(w.window), &x, &y);
        int s = scale_of(w), b = border_of(w);
        return host::Point{(x + b) * s, (y + b) * s};
    });
}

std::optional<host::Size> GtkHost::inner_size(std::string_view label) {
    return with_window<host::Size>(*this, label, [](Window& w) {
        int width = 0, height = 0;
        gtk_window_get_size(GTK_WINDOW(w.window), &width, &height);
        int s = scale_of(w), b = border_of(w);
        return host::Size{static_cast<std::uint32_t>(std::max(0, width - 2 * b) * s),
                          static_cast<std::uint32_t>(std::max(0, height - 2 * b) * s)};
    });
}

std::optional<host::Size> GtkHost::outer_size(std::string_view label) {
    return with_window<host::Size>(*this, label, [](Window& w) {
        int width = 0, height = 0;
        gtk_window_get_size(GTK_WINDOW(w.window), &width, &height);
        int s = scale_of(w);
        return host::Size{static_cast<std::uint32_t>(width * s), static_cast<std::uint32_t>(height * s)};
    });
}

std::optional<double> GtkHost::scale_factor(std::string_view label) {
    return with_window<double>(*this, label, [](Window& w) { return static_cast<double>(scale_of(w)); });
}
std::optional<bool> GtkHost::is_minimized(std::string_view label) {
    return with_window<bool>(*this, label, [](Window& w) { return w.minimized; });
}
std::optional<bool> GtkHost::is_maximized(std::string_view label) {
    return with_window<bool>(*this, label, [](Window& w) { return w.maximized; });
}
std::optional<bool> GtkHost::is_focused(std::string_view label) {
    return with_window<bool>(*this, label, [](Window& w) { return static_cast<bool>(gtk_window_is_active(GTK_WINDOW(w.window))); });
}
std::optional<bool> GtkHost::is_visible(std::string_view label) {
    return with_window<bool>(*this, label, [](Window& w) { return static_cast<bool>(gtk_widget_get_visible(w.window)); });
}

bool GtkHost::move_window(std::string_view label, host::Point outer) {
    return with_window<bool>(*this, label, [outer](Window& w) {
               int s = scale_of(w);
               gtk_window_move(GTK_WINDOW(w.window), outer.x / s, outer.y / s);
               return true;
           })
        .value_or(false);
}

bool GtkHost::resize_window(std::string_view label, host::Size inner) {
    return with_window<bool>(*this, label, [inner](Window& w) {
               int s = scale_of(w), b = border_of(w);
               gtk_window_resize(GTK_WINDOW(w.window), static_cast<int>(inner.width) / s + 2 * b,
                                 static_cast<int>(inner.height) / s + 2 * b);
               return true;
           })
        .value_or(false);
}

void GtkHost::minimize(std::string_view label) {
    act(*this, label, [](Window& w) { gtk_window_iconify(GTK_WINDOW(w.window)); });
}
void GtkHost::toggle_maximize(std::string_view label) {
    act(*this, label, [](Window& w) {
        if (!w.resizable) return;
        if (gtk_window_is_maximized(GTK_WINDOW(w.window))) gtk_window_unmaximize(GTK_WINDOW(w.window));
        else gtk_window_maximize(GTK_WINDOW(w.window));
    });
}
void GtkHost::restore(std::string_view label) {
    act(*this, label, [](Window& w) {
        gtk_window_deiconify(GTK_WINDOW(w.window));
        w.minimized = false;
    });
}
void GtkHost::show(std::string_view label) {
    act(*this, label, [](Window& w) { gtk_widget_show(w.window); });
}
void GtkHost::hide(std::string_view label) {
    act(*this, label, [](Window& w) { gtk_widget_hide(w.window); });
}
void GtkHost::focus(std::string_view label) {
    act(*this, label, [](Window& w) { gtk_window_present(GTK_WINDOW(w.window)); });
}
void GtkHost::raise(std::string_view label, bool activate) {
    act(*this, label, [activate](Window& w) {
        if (activate) {
            gtk_window_present(GTK_WINDOW(w.window));
        } else if (GdkWindow* g = gtk_widget_get_window(w.window)) {
            gdk_window_raise(g);
        }
    });
}
void GtkHost::request_close(std::string_view label) {
    act(*this, label, [this](Window& w) { on_close_request(w); });
}
void GtkHost::destroy(std::string_view label) {
    act(*this, label, [](Window& w) { gtk_widget_destroy(w.window); });
}
void GtkHost::start_dragging(std::string_view label) {
    act(*this, label, [](Window& w) {
        if (!w.pointer_down || w.press_button == 0) return;
        w.pointer_down = false;  // the move takes the pointer; its release goes to the window manager
        gtk_window_begin_move_drag(GTK_WINDOW(w.window), static_cast<gint>(w.press_button), w.press_x, w.press_y,
                                   w.press_time);
    });
}
void GtkHost::set_close_interception(std::string_view label, bool on) {
    act(*this, label, [on](Window& w) { w.intercept_close = on; });
}

// ---- Dialogs ---------------------------------------------------------------------

void GtkHost::show_message(const host::MessageDialog& d, std::function<void(bool)> done) {
    post_main([this, d, done = std::move(done)]() mutable {
        GtkMessageType type = d.kind == host::MessageKind::Error     ? GTK_MESSAGE_ERROR
                              : d.kind == host::MessageKind::Warning ? GTK_MESSAGE_WARNING
                              : d.question                           ? GTK_MESSAGE_QUESTION
                                                                     : GTK_MESSAGE_INFO;
        GtkWidget* dialog = gtk_message_dialog_new(parent_of(*this, d.window), GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE,
                                                   "%s", d.text.c_str());
        gtk_window_set_title(GTK_WINDOW(dialog), d.title.c_str());
        std::string ok = d.ok_label.empty() ? (d.question ? "Да" : "OK") : d.ok_label;
        std::string cancel = d.cancel_label.empty() && d.question ? "Нет" : d.cancel_label;
        if (!cancel.empty()) gtk_dialog_add_button(GTK_DIALOG(dialog), cancel.c_str(), GTK_RESPONSE_CANCEL);
        gtk_dialog_add_button(GTK_DIALOG(dialog), ok.c_str(), GTK_RESPONSE_OK);
        gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
        auto* box = new std::function<void(bool)>(std::move(done));
        g_signal_connect_data(
            dialog, "response", G_CALLBACK(+[](GtkDialog* dlg, gint response, gpointer p) {
                auto* f = static_cast<std::function<void(bool)>*>(p);
                auto cb = std::move(*f);
                *f = nullptr;
                gtk_widget_destroy(GTK_WIDGET(dlg));
                if (cb) cb(response == GTK_RESPONSE_OK);
            }),
            box, [](gpointer p, GClosure*) { delete static_cast<std::function<void(bool)>*>(p); }, GConnectFlags(0));
        gtk_widget_show_all(dialog);
    });
}

void GtkHost::show_file_dialog(const host::FileDialog& d, std::function<void(std::optional<std::vector<std::string>>)> done) {
    post_main([this, d, done = std::move(done)]() mutable {
        GtkFileChooserAction action = d.kind == host::FileDialogKind::Save ? GTK_FILE_CHOOSER_ACTION_SAVE
                                      : d.directory                        ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                                           : GTK_FILE_CHOOSER_ACTION_OPEN;
        const char* accept = d.kind == host::FileDialogKind::Save ? "_Сохранить" : "_Выбрать";
        GtkFileChooserNative* chooser =
            gtk_file_chooser_native_new(d.title.empty() ? nullptr : d.title.c_str(), parent_of(*this, d.window), action,
                                        accept, "_Отмена");
        GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
        gtk_file_chooser_set_select_multiple(fc, d.multiple && !d.directory);
        if (d.kind == host::FileDialogKind::Save) gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
        for (const auto& f : d.filters) {
            GtkFileFilter* filter = gtk_file_filter_new();
            gtk_file_filter_set_name(filter, f.name.c_str());
            for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, fmt::format("*.{}", ext).c_str());
            gtk_file_chooser_add_filter(fc, filter);
        }
        if (!d.default_path.empty()) {
            fs::path p(d.default_path);
            std::error_code ec;
            if (p.has_parent_path() && fs::is_directory(p.parent_path(), ec))
                gtk_file_chooser_set_current_folder(fc, p.parent_path().c_str());
            if (d.kind == host::FileDialogKind::Save && p.has_filename())
                gtk_file_chooser_set_current_name(fc, p.filename().c_str());
            else if (fs::is_directory(p, ec))
                gtk_file_chooser_set_current_folder(fc, p.c_str());
        }
        using Done = std::function<void(std::optional<std::vector<std::string>>)>;
        auto* box = new Done(std::move(done));
        g_signal_connect_data(
            chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dlg, gint response, gpointer p) {
                auto* f = static_cast<Done*>(p);
                std::optional<std::vector<std::string>> paths;
                if (response == GTK_RESPONSE_ACCEPT) {
                    paths.emplace();
                    GSList* list = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dlg));
                    for (GSList* it = list; it; it = it->next) {
                        paths->push_back(utf8_lossy(static_cast<char*>(it->data)));
                        g_free(it->data);
                    }
                    g_slist_free(list);
                }
                auto cb = std::move(*f);
                *f = nullptr;
                g_object_unref(dlg);
                if (cb) cb(std::move(paths));
            }),
            box, [](gpointer p, GClosure*) { delete static_cast<Done*>(p); }, GConnectFlags(0));
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
    });
}

// ---- Clipboard -------------------------------------------------------------------

Result<std::string> GtkHost::clipboard_read() {
    return on_main<Result<std::string>>(
        [this]() -> Result<std::string> {
            // Waiting for the clipboard's owner spins a nested main loop, in which
            // the page may call again; a second read waits for nobody.
            if (m_in_clipboard_read) return fail("буфер обмена уже читается");
            m_in_clipboard_read = true;
            gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
            m_in_clipboard_read = false;
            if (!text) return fail("в буфере обмена нет текста");
            std::string out = text;
            g_free(text);
            return out;
        },
        fail("буфер обмена недоступен: главный цикл занят"));
}

Result<Unit> GtkHost::clipboard_write(std::string_view text) {
    return on_main<Result<Unit>>(
        [text = std::string(text)]() -> Result<Unit> {
            GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
            gtk_clipboard_set_text(cb, text.data(), static_cast<gint>(text.size()));
            gtk_clipboard_set_can_store(cb, nullptr, 0);  // a clipboard manager keeps it after we exit
            return Unit{};
        },
        fail("буфер обмена недоступен: главный цикл занят"));
}

}  // namespace vornik::gtkhost
