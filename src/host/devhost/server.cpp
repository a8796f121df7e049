// HTTP and WebSocket serving of the dev host. Everything network-side runs on the
// one io_context thread, which is also where synchronous commands run.
#include <cstdio>
#include <deque>
#include <atomic>
#include <map>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>
#include <openssl/crypto.h>

#include "core/random.hpp"
#include "host/invoke_message.hpp"
#include "host/csp.hpp"
#include "host/data_lane.hpp"
#include "host/devhost/dev_host.hpp"
#include "host/framework.hpp"

namespace vornik::devhost {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

struct Shared {
    const host::AppContext& ctx;
    app::App& app;
    DevHost& host;
    const app::CommandTable& table;
    std::string token;
    std::uint16_t port = 0;
    std::string origin() const { return fmt::format("http://127.0.0.1:{}", port); }
};

bool same_secret(std::string_view a, std::string_view b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The value of `name` in a query string, percent-decoded.
std::optional<std::string> query_param(std::string_view query, std::string_view name) {
    std::size_t start = 0;
    while (start <= query.size()) {
        auto amp = query.find('&', start);
        std::string_view kv = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
        auto eq = kv.find('=');
        if (kv.substr(0, eq) == name) return host::percent_decode_lossy(eq == std::string_view::npos ? "" : kv.substr(eq + 1));
        if (amp == std::string_view::npos) break;
        start = amp + 1;
    }
    return std::nullopt;
}

std::optional<std::string> cookie(std::string_view header, std::string_view name) {
    std::size_t start = 0;
    while (start < header.size()) {
        auto semi = header.find(';', start);
        std::string_view kv = header.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start);
        while (!kv.empty() && kv.front() == ' ') kv.remove_prefix(1);
        auto eq = kv.find('=');
        if (eq != std::string_view::npos && kv.substr(0, eq) == name) return std::string(kv.substr(eq + 1));
        if (semi == std::string_view::npos) break;
        start = semi + 1;
    }
    return std::nullopt;
}

struct TokenCheck {
    bool valid = false;
    bool from_query = false;
};

// Pages and files take the token from the query or the cookie the first page load
// set; the WebSocket only from its query, so a page of another local server (which
// the browser sends the same cookie) cannot open it.
template <typename Req>
TokenCheck check_token(const Req& req, const Shared& s, bool cookie_allowed = true) {
    std::string_view target(req.target().data(), req.target().size());
    auto q = target.find('?');
    std::string_view query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
    if (auto t = query_param(query, "token"); t && same_secret(*t, s.token)) return {true, true};
    auto c = req.find(http::field::cookie);
    if (cookie_allowed && c != req.end())
        if (auto t = cookie(std::string_view(c->value().data(), c->value().size()), "vornik_token"); t && same_secret(*t, s.token))
            return {true, false};
    return {};
}

http::response<http::string_body> plain(http::status status, std::string body, unsigned version) {
    http::response<http::string_body> res{status, version};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.set(http::field::cache_control, "no-store");
    res.body() = std::move(body);
    res.prepare_payload();
    return res;
}

// Only requests for this server's own address: a name that resolves to 127.0.0.1
// (DNS rebinding) gives a foreign page no way in.
template <typename Req>
bool host_ok(const Req& req, const Shared& s) {
    auto h = req.find(http::field::host);
    return h != req.end() && std::string_view(h->value().data(), h->value().size()) == fmt::format("127.0.0.1:{}", s.port);
}

// The page learns the token from its own document, so a window opened without
// ?token (the cookie let it in) can still pass it on the WebSocket.
void add_token_meta(std::string& html, const std::string& token) {
    auto head = html.find("<head>");
    std::string meta = fmt::format(R"(<meta name="vornik-token" content="{}">)", token);
    if (head == std::string::npos) html.insert(0, meta);
    else html.insert(head + 6, meta);
}

http::response<http::string_body> serve_http(const http::request<http::string_body>& req, const Shared& s) {
    if (req.method() != http::verb::get && req.method() != http::verb::head)
        return plain(http::status::method_not_allowed, "method not allowed\n", req.version());
    if (!host_ok(req, s)) return plain(http::status::forbidden, "forbidden\n", req.version());
    auto token = check_token(req, s);
    if (!token.valid) return plain(http::status::forbidden, "forbidden\n", req.version());
    std::string_view target(req.target().data(), req.target().size());
    std::string_view path = target.substr(0, target.find_first_of("?#"));
    auto asset = host::serve_asset(*s.ctx.assets, path);
    if (!asset) return plain(http::status::internal_server_error, "the embedded interface is damaged\n", req.version());
    http::response<http::string_body> res{http::status::ok, req.version()};
    res.set(http::field::content_type, asset->content_type);
    res.set(http::field::cache_control, "no-store");
    res.set("X-Content-Type-Options", "nosniff");
    if (asset->content_type == "text/html") {
        auto additions = host::page_csp_additions(*s.ctx.assets, asset->key);
        additions.connect_sources = {"'self'", fmt::format("ws://127.0.0.1:{}", s.port)};
        res.set("Content-Security-Policy", host::assemble_csp(s.ctx.config.security.csp, additions));
        add_token_meta(asset->bytes, s.token);
    }
    if (token.from_query)
        res.set(http::field::set_cookie, fmt::format("vornik_token={}; HttpOnly; SameSite=Strict; Path=/", s.token));
    if (req.method() == http::verb::head) {
        res.content_length(asset->bytes.size());
        return res;
    }
    res.body() = std::move(asset->bytes);
    res.prepare_payload();
    return res;
}

}  // namespace

// One window: a WebSocket connection with two write lanes. Answers, events and frames
// go in order on the first; session output waits on the second, one queue per session
// shared out fairly by bytes, so neither an answer nor another tab's echo stands behind
// a flood.
class WsSession : public std::enable_shared_from_this<WsSession> {
public:
    WsSession(websocket::stream<beast::tcp_stream> ws, Shared& shared) : m_ws(std::move(ws)), m_shared(shared) {}

    std::string label() const {
        std::lock_guard lock(m_mutex);
        return m_label;
    }

    // Frame bytes handed to this window and not yet written to its connection.
    std::size_t frame_backlog() const { return m_frame_bytes.load(); }

    // Safe from any thread: the write happens on the connection's executor, in order.
    void send(bool binary, std::string data) {
        if (binary) m_frame_bytes += data.size();
        asio::post(m_ws.get_executor(), [self = shared_from_this(), binary, data = std::move(data)]() mutable {
            if (self->m_closed) {
                if (binary) self->m_frame_bytes -= data.size();
                return;
            }
            self->m_control.push_back({binary, std::move(data)});
            self->write_next();
        });
    }

    // Frames of channel `id` still queued (not the one being written) that `stale`
    // picks are let go. Posted like a send, so a message sent after the call stays.
    void discard_frames(std::uint32_t id, host::Host::FrameFilter stale) {
        asio::post(m_ws.get_executor(), [self = shared_from_this(), id, stale = std::move(stale)] {
            if (self->m_closed) return;
            std::erase_if(self->m_control, [&](const Out& o) {
                if (!o.binary || o.data.size() < 4) return false;
                const auto* b = reinterpret_cast<const std::uint8_t*>(o.data.data());
                const std::uint32_t channel = (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) | (std::uint32_t(b[2]) << 8) | b[3];
                if (channel != id || !stale(std::span(b + 4, o.data.size() - 4))) return false;
                self->m_frame_bytes -= o.data.size();
                return true;
            });
        });
    }

    // Session output of `stream`; `ack` is let go once the write completes (or the
    // window is gone), which is this window's part of the delivery. A page that said
    // in its hello that it acknowledges output keeps it until the page has handled
    // the message: the socket's and the browser's buffers then count as in flight too,
    // and no more than `kPageUnackedBudget` of them is written ahead of the page (with
    // several streams busy, `kPageSharedBudget` shared among them down to
    // `kPageCrowdedBudget`), except
    // a message that found its stream idle (a quiet tab's echo).
    void send_data(std::string stream, std::string data, std::shared_ptr<void> ack, bool binary) {
        asio::post(m_ws.get_executor(), [self = shared_from_this(), stream = std::move(stream), data = std::move(data),
                                         ack = std::move(ack), binary]() mutable {
            if (self->m_closed) return;
            self->m_lane.push(stream, std::move(data), std::move(ack), binary);
            self->write_next();
        });
    }

    // Whether the page said in its hello that it reads session output's text raw, in
    // binary messages.
    bool takes_raw_text() const { return m_raw_text.load(); }

    void close() {
        asio::post(m_ws.get_executor(), [self = shared_from_this()] {
            if (self->m_closed) return;
            self->m_ws.async_close(websocket::close_code::normal, [self](beast::error_code) {});
        });
    }

    asio::awaitable<void> run() {
        auto self = shared_from_this();
        m_shared.host.add_session(self);
        // A message is read piece by piece: one larger than a call may be is skipped as
        // it comes, keeping only its head for the call's number, and answered, so one
        // oversized call never costs the window its connection.
        beast::flat_buffer buffer;
        std::string head;
        std::size_t skipped = 0;
        for (;;) {
            auto [ec, n] = co_await m_ws.async_read_some(buffer, 1024 * 1024, asio::as_tuple(asio::use_awaitable));
            if (ec) break;
            if (skipped == 0 && buffer.size() > host::kMaxCallBytes) {
                head = beast::buffers_to_string(buffer.data()).substr(0, host::kCallHeadBytes);
                skipped = buffer.size();
                buffer.consume(buffer.size());
            } else if (skipped != 0) {
                skipped += buffer.size();
                buffer.consume(buffer.size());
            }
            if (!m_ws.is_message_done()) continue;
            if (skipped != 0) refuse_oversized(head, std::exchange(skipped, 0));
            else if (m_ws.got_text()) handle(beast::buffers_to_string(buffer.data()));
            buffer.consume(buffer.size());
            head.clear();
        }
        drop_queues();
        m_shared.host.remove_session(this);
        host::forget_window_listeners(label());
        m_shared.host.emit(host::kEventWindowDestroyed, Json{{"label", label()}});
    }

private:
    struct Out {
        bool binary;
        std::string data;
    };
    void drop_queues() {
        m_closed = true;
        for (const auto& o : m_control)
            if (o.binary) m_frame_bytes -= o.data.size();
        m_control.clear();
        m_lane.clear();
    }

    void write_next() {
        if (m_writing || m_closed) return;
        if (!m_control.empty()) {
            m_current = std::move(m_control.front());
            m_control.pop_front();
        } else if (auto next = m_lane.next()) {
            m_current = {next->binary, std::move(next->data)};
            m_current_data = true;
        } else {
            // Nothing waits, or the page is behind on every stream waiting: its next
            // acknowledgement writes on.
            return;
        }
        m_writing = true;
        m_ws.binary(m_current.binary);
        m_ws.async_write(asio::buffer(m_current.data), [self = shared_from_this()](beast::error_code ec, std::size_t) {
            self->m_writing = false;
            if (self->m_current.binary && !self->m_current_data) self->m_frame_bytes -= self->m_current.data.size();
            self->m_current.data = std::string();
            if (std::exchange(self->m_current_data, false)) self->m_lane.written();
            if (ec) {
                self->drop_queues();
                return;
            }
            self->write_next();
        });
    }

    // A message that cannot be read as a call still gets its answer when its id can
    // be found, so the page's call settles; without one the page is told why the
    // connection ends.
    void refuse_unreadable(const std::string& text, const std::string& why) {
        if (auto id = host::salvage_invoke_id(text)) {
            reply(*id, false, to_compact_json(Json(fmt::format("Сообщение окна не разобрано: {}", why))));
            return;
        }
        asio::post(m_ws.get_executor(), [self = shared_from_this()] {
            if (self->m_closed) return;
            self->drop_queues();
            self->m_ws.async_close(websocket::close_reason(websocket::close_code::bad_payload, "сообщение окна не разобрано"),
                                   [self](beast::error_code) {});
        });
    }

    void refuse_oversized(const std::string& head, std::size_t bytes) {
        if (auto id = host::salvage_invoke_id(head)) {
            reply(*id, false, to_compact_json(Json(host::oversized_call_text(bytes))));
            return;
        }
        std::fputs(fmt::format("vornik: a message of {} bytes from window {} was ignored\n", bytes, label()).c_str(), stderr);
    }

    void reply(std::uint64_t id, bool ok, const std::string& json_text) {
        send(false, fmt::format(R"({{"type":"reply","id":{},"ok":{},"value":{}}})", id, ok ? "true" : "false", json_text));
    }

    void handle(const std::string& text) {
        auto msg = parse_json(text);
        if (!msg) return refuse_unreadable(text, msg.error().description);
        if (!msg->is_object()) return refuse_unreadable(text, "не объект");
        std::string type = member_string(*msg, "type").value_or("");
        if (type == "hello") {
            std::string label = member_string(*msg, "window").value_or("main");
            if (!host::valid_window_label(label)) label = "main";
            {
                std::lock_guard lock(m_mutex);
                m_label = label;
            }
            m_shared.host.emit(host::kEventWindowCreated, Json{{"label", label}});
            if (const Json* a = find_member(*msg, "acks"); a && a->is_boolean()) m_lane.set_acks(a->get<bool>());
            if (const Json* b = find_member(*msg, "binary"); b && b->is_boolean()) m_raw_text = b->get<bool>();
            return;
        }
        if (type == "ack") {
            // The page handled this many more session output messages, oldest first.
            const Json* n = find_member(*msg, "n");
            m_lane.acknowledge(n && n->is_number_unsigned() ? n->get<std::size_t>() : 1);
            write_next();
            return;
        }
        if (type == "dialog-script") {
            if (const Json* a = find_member(*msg, "answers")) m_shared.host.queue_dialog_answers(*a);
            return;
        }
        if (type != "invoke") return;
        auto call = host::parse_invoke(*msg);
        if (!call) return refuse_unreadable(text, "нет номера вызова");
        std::uint64_t id = call->id;
        std::string cmd = call->cmd;
        std::weak_ptr<WsSession> weak = weak_from_this();
        app::CommandRequest req{cmd, std::move(call->args), app::WindowRef{label()},
                                app::CommandReply([weak, id](bool ok, std::string json_text) {
                                    if (auto s = weak.lock()) s->reply(id, ok, json_text);
                                })};
        host::CallOrigin origin{label(), label(), true};
        host::route_request(m_shared.table, m_shared.ctx, m_shared.app, std::move(req), origin);
    }

    websocket::stream<beast::tcp_stream> m_ws;
    Shared& m_shared;
    // Only touched on the connection's executor.
    std::deque<Out> m_control;
    // Session output; acknowledged once the page says so in its hello.
    host::DataLane m_lane{false, host::kPageUnackedBudget, host::kPageCrowdedBudget, host::kPageSharedBudget};
    Out m_current{false, {}};
    bool m_current_data = false;  // m_current came from the lane
    bool m_writing = false;
    bool m_closed = false;
    std::atomic<std::size_t> m_frame_bytes{0};
    std::atomic<bool> m_raw_text{false};
    mutable std::mutex m_mutex;  // guards m_label
    std::string m_label = "main";
};

namespace {

asio::awaitable<void> serve_connection(tcp::socket socket, Shared& s) {
    // A small send buffer keeps what the kernel holds for a window short, so the
    // write completions the sessions' flow control waits for follow the page's pace.
    beast::error_code opt_ec;
    socket.set_option(asio::socket_base::send_buffer_size(256 * 1024), opt_ec);
    // An echo is one small message: it goes at once, not after the page's TCP
    // acknowledgement of the message before it (browsers set the same on their side).
    socket.set_option(tcp::no_delay(true), opt_ec);
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    for (;;) {
        http::request<http::string_body> req;
        stream.expires_after(60s);
        auto [ec, n] = co_await http::async_read(stream, buffer, req, asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        if (websocket::is_upgrade(req)) {
            std::string_view target(req.target().data(), req.target().size());
            bool ws_path = target.substr(0, target.find('?')) == "/ws";
            auto origin = req.find(http::field::origin);
            // A browser always names the page's origin: it must be this server's. A
            // client without one (a script) has the token from the ready line.
            bool origin_ok = origin == req.end() || std::string_view(origin->value().data(), origin->value().size()) == s.origin();
            if (!ws_path || !origin_ok || !host_ok(req, s) || !check_token(req, s, false).valid) {
                auto res = plain(http::status::forbidden, "forbidden\n", req.version());
                res.keep_alive(false);
                co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
                co_return;
            }
            stream.expires_never();
            websocket::stream<beast::tcp_stream> ws(std::move(stream));
            ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
            // No limit of the library's: the session's reader skips oversized calls itself.
            ws.read_message_max(0);
            // A message goes out as one frame in one write: cut into the library's
            // default 4 KiB frames, a desktop's pictures reached the page at about two
            // thirds of the rate.
            ws.auto_fragment(false);
            auto [aec] = co_await ws.async_accept(req, asio::as_tuple(asio::use_awaitable));
            if (aec) co_return;
            auto session = std::make_shared<WsSession>(std::move(ws), s);
            co_await session->run();
            co_return;
        }
        auto res = serve_http(req, s);
        res.keep_alive(req.keep_alive());
        auto [wec, wn] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
        if (wec || !req.keep_alive()) co_return;
    }
}

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, Shared& s) {
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
        if (ec) {
            if (ec == asio::error::operation_aborted) co_return;
            continue;
        }
        asio::co_spawn(acceptor.get_executor(), serve_connection(std::move(socket), s), asio::detached);
    }
}

}  // namespace

int run_server(const ServerConfig& config, const host::AppContext& ctx, app::App& app, DevHost& host,
               const app::CommandTable& table, asio::io_context& ioc) {
    // Only the loopback address: the token keeps other local users' pages out, the
    // address keeps every other machine out.
    tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), config.port));
    unsigned char secret[32];
    random_bytes(secret);
    Shared shared{ctx, app, host, table, to_hex(secret), acceptor.local_endpoint().port()};
    asio::signal_set signals(ioc, SIGINT, SIGTERM);
    signals.async_wait([&](beast::error_code ec, int) {
        if (!ec) host.request_exit(0);
    });
    asio::co_spawn(ioc, accept_loop(acceptor, shared), asio::detached);
    std::printf("VORNIK_DEVHOST http://127.0.0.1:%u/?token=%s\n", static_cast<unsigned>(shared.port), shared.token.c_str());
    std::fflush(stdout);
    ioc.run();
    return host.exit_code().value_or(0);
}

}  // namespace vornik::devhost

namespace vornik::devhost {
std::string session_label(const WsSession& s) { return s.label(); }
void session_send(WsSession& s, bool binary, std::string data) { s.send(binary, std::move(data)); }
void session_send_data(WsSession& s, std::string stream, std::string data, std::shared_ptr<void> ack, bool binary) {
    s.send_data(std::move(stream), std::move(data), std::move(ack), binary);
}
bool session_takes_raw_text(const WsSession& s) { return s.takes_raw_text(); }
void session_close(WsSession& s) { s.close(); }
std::size_t session_frame_backlog(const WsSession& s) { return s.frame_backlog(); }
void session_discard_frames(WsSession& s, std::uint32_t id, host::Host::FrameFilter stale) { s.discard_frames(id, std::move(stale)); }
}  // namespace vornik::devhost
