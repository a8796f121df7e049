#include "tunnel/tunnels.hpp"

#include <fmt/format.h>

#include "core/runtime.hpp"
#include "core/sys_error.hpp"
#include "policy/allow_list.hpp"
#include "policy/session_actions.hpp"
#include "store/servers.hpp"
#include "term/hooks.hpp"
#include "term/session.hpp"
#include "tunnel/forward_request.hpp"
#include "ssh/relay.hpp"
#include "tunnel/socks5.hpp"
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vornik::tunnel {

namespace asio = boost::asio;
using ssh::until_done;
using asio::ip::tcp;
using namespace boost::asio::experimental::awaitable_operators;

TunnelSettings& tunnel_settings() {
    static TunnelSettings settings;
    return settings;
}

namespace {

enum class Kind { Local, Remote, Dynamic };

// A port as configured: a JSON integer of zero or more; anything else counts as absent.
std::optional<std::uint64_t> port_value(const Json& config, const char* key) {
    auto it = config.find(key);
    if (it == config.end()) return std::nullopt;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
    return std::nullopt;
}

std::string text_value(const Json& config, const char* key) {
    auto it = config.find(key);
    return it != config.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Json copied(const Json& config, const char* key) {
    auto it = config.find(key);
    return it == config.end() ? Json(nullptr) : *it;
}

// Ports beyond the 16-bit range are refused rather than wrapped onto another port.
std::optional<std::string> port_refusal(std::uint64_t port) {
    if (port <= 65535) return std::nullopt;
    return fmt::format("Порт {} вне допустимого диапазона 0-65535", port);
}

void put_entry(app::AppState& state, std::string_view session_id, std::string_view tunnel_id, TunnelState entry) {
    std::optional<TunnelState> replaced;
    {
        auto g = state.tunnels.lock_or_recover();
        auto it = g->find(session_id);
        if (it == g->end()) it = g->emplace(std::string(session_id), std::make_shared<ssh::Tunnel>()).first;
        auto& entries = it->second->entries;
        auto e = entries.find(tunnel_id);
        if (e != entries.end()) {
            replaced = std::move(e->second);
            e->second = std::move(entry);
        } else {
            entries.emplace(std::string(tunnel_id), std::move(entry));
        }
    }
    // Dropped outside the lock: dropping the cancel wakes whatever waited on it.
}

void set_tunnel_error(app::AppState& state, std::string_view session_id, std::string_view tunnel_id, const std::string& text) {
    put_entry(state, session_id, tunnel_id, TunnelState{std::nullopt, text, false});
}

bool mark_tunnel_active(app::AppState& state, std::string_view session_id, std::string_view tunnel_id,
                        std::uint16_t listening_port = 0) {
    auto g = state.tunnels.lock_or_recover();
    auto it = g->find(session_id);
    if (it == g->end()) return false;
    auto e = it->second->entries.find(tunnel_id);
    if (e == it->second->entries.end()) return false;
    e->second.active = true;
    e->second.listening_port = listening_port;
    return true;
}

void drop_forward(ssh::RemoteForwards& forwards, std::uint32_t port) { forwards.remove(port); }

// ---- running tunnels ------------------------------------------------------------

struct Connection {
    tcp::socket socket;
    std::shared_ptr<ssh::SshClient> client;
    std::string host;
    std::uint16_t port = 0;
    bool dynamic = false;
    CancelWatch closed;
};

asio::awaitable<void> serve_connection(Connection& c) {
    if (c.dynamic) {
        Socks5Limits limits{tunnel_settings().socks_handshake};
        co_await serve_socks5(c.socket, c.client, c.closed, limits);
        co_return;
    }
    auto opened = co_await ssh::open_direct_tcpip(*c.client, c.host, c.port);
    if (!opened) {
        boost::system::error_code ec;
        c.socket.close(ec);
        co_return;
    }
    auto channel = std::move(*opened);
    boost::system::error_code ec;
    Fd socket(c.socket.release(ec));
    if (ec || !socket) {
        c.socket.close(ec);
        co_return;
    }
    co_await ssh::relay_on_loop(socket, channel, c.closed);
}

struct Listener {
    tcp::acceptor acceptor;
    std::shared_ptr<ssh::SshClient> client;
    std::string host;
    std::uint16_t port = 0;
    bool dynamic = false;
    CancelWatch cancel;
    CancelWatch closed;
    std::uint16_t local_port = 0;
    std::atomic<bool> released{false};  // the acceptor is closed
    AsyncNotify on_released;
};

// Listeners by local port. A stopped listener closes its socket on its own strand a
// moment after the stop; reopening the same port waits for that instead of failing.
app::Guarded<std::map<std::uint16_t, std::weak_ptr<Listener>>> g_listeners;

void register_listener(const std::shared_ptr<Listener>& l) {
    if (l->local_port == 0) return;
    auto g = g_listeners.lock_or_recover();
    (*g)[l->local_port] = l;
}

void release_listener(Listener& l) {
    l.released = true;
    l.on_released.notify_all();
    if (l.local_port == 0) return;
    auto g = g_listeners.lock_or_recover();
    auto it = g->find(l.local_port);
    if (it != g->end()) {
        auto held = it->second.lock();
        if (!held || held.get() == &l) g->erase(it);
    }
}

asio::awaitable<void> wait_released(Listener& l) {
    while (true) {
        auto gen = l.on_released.generation();
        if (l.released) co_return;
        co_await l.on_released.async_wait(gen, asio::use_awaitable);
    }
}

asio::awaitable<void> sleep_ms(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    boost::system::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// Waits (briefly) for a stopped listener of ours that still holds `port`.
asio::awaitable<void> wait_port_released(std::uint16_t port) {
    if (port == 0) co_return;
    std::shared_ptr<Listener> previous;
    {
        auto g = g_listeners.lock_or_recover();
        auto it = g->find(port);
        if (it != g->end()) previous = it->second.lock();
    }
    if (!previous || !(previous->cancel.done() || previous->closed.done())) co_return;
    co_await (wait_released(*previous) || sleep_ms(std::chrono::milliseconds(2000)));
}

asio::awaitable<void> run_tunnel_listener(Listener& l) {
    auto& io = Runtime::instance().io();
    while (true) {
        // Each connection gets a strand of its own: its two copy directions never run
        // at once on the socket.
        auto strand = asio::make_strand(io);
        boost::system::error_code ec;
        auto got = co_await (l.acceptor.async_accept(strand, asio::redirect_error(asio::use_awaitable, ec)) ||
                             until_done(l.cancel) || until_done(l.closed));
        if (got.index() != 0 || ec) break;
        auto conn = std::make_shared<Connection>(
            Connection{std::move(std::get<0>(got)), l.client, l.host, l.port, l.dynamic, l.closed});
        asio::co_spawn(strand, [conn]() { return serve_connection(*conn); }, asio::detached);
    }
    boost::system::error_code ec;
    l.acceptor.close(ec);
    release_listener(l);
}

struct Watcher {
    std::shared_ptr<ssh::SshClient> client;
    std::shared_ptr<ssh::RemoteForwards> forwards;
    std::uint32_t port = 0;
    CancelWatch cancel;
    CancelWatch closed;
};

asio::awaitable<void> watch_remote_forward(Watcher& w) {
    co_await (until_done(w.cancel) || until_done(w.closed));
    co_await forward_request(w.client, true, w.port);
    drop_forward(*w.forwards, w.port);
}

// ---- opening --------------------------------------------------------------------

Json action_detail(const Json& config) {
    return Json{{"tunnel", copied(config, "id")},
                {"type", copied(config, "type")},
                {"localPort", copied(config, "localPort")},
                {"remoteHost", copied(config, "remoteHost")},
                {"remotePort", copied(config, "remotePort")}};
}

asio::awaitable<std::optional<std::string>> open_steps(app::App& app, app::AppState& state, const std::string& session_id,
                                                       const std::string& tunnel_id, const SessionLink& link,
                                                       const Json& config, const CancelWatch& cancel) {
    auto failed = [&](const std::string& text) -> std::optional<std::string> {
        set_tunnel_error(state, session_id, tunnel_id, text);
        emit_tunnel_status(app, session_id, tunnel_id, false, text);
        return text;
    };
    const std::optional<std::string> cancelled{std::string(kCancelled)};

    Kind kind = Kind::Local;
    auto type = config.find("type");
    if (type != config.end() && !type->is_null()) {
        if (*type == "local") kind = Kind::Local;
        else if (*type == "remote") kind = Kind::Remote;
        else if (*type == "dynamic") kind = Kind::Dynamic;
        else co_return failed(fmt::format("неизвестный тип туннеля: {}", to_compact_json(*type)));
    }
    auto local_port_raw = port_value(config, "localPort").value_or(0);
    auto remote_port_raw = port_value(config, "remotePort").value_or(0);
    if (auto r = port_refusal(local_port_raw)) co_return failed(*r);
    if (kind != Kind::Dynamic)
        if (auto r = port_refusal(remote_port_raw)) co_return failed(*r);
    const auto local_port = static_cast<std::uint16_t>(local_port_raw);
    const auto remote_port = static_cast<std::uint32_t>(remote_port_raw);
    const std::string host = text_value(config, "remoteHost");

    if (kind == Kind::Local) {
        if (auto refusal = policy::check_host_allowed(host, "туннель")) co_return failed(*refusal);
    }

    if (kind == Kind::Local || kind == Kind::Dynamic) {
        co_await wait_port_released(local_port);
        if (cancel.done() || link.closed.done()) co_return cancelled;
        auto listener = std::make_shared<Listener>(tcp::acceptor(asio::make_strand(Runtime::instance().io())), link.client,
                                                   host, static_cast<std::uint16_t>(remote_port), kind == Kind::Dynamic,
                                                   cancel, link.closed, local_port);
        boost::system::error_code ec;
        tcp::endpoint at(asio::ip::address_v4::loopback(), local_port);
        listener->acceptor.open(at.protocol(), ec);
        if (!ec) listener->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
        if (!ec) listener->acceptor.bind(at, ec);
        if (!ec) listener->acceptor.listen(asio::socket_base::max_listen_connections, ec);
        if (ec) co_return failed(fmt::format("Не удалось занять порт {}: {}", local_port, os_error_text(ec.value())));
        if (!mark_tunnel_active(state, session_id, tunnel_id, local_port)) co_return cancelled;
        register_listener(listener);
        emit_tunnel_status(app, session_id, tunnel_id, true, std::nullopt);
        auto ex = listener->acceptor.get_executor();
        asio::co_spawn(ex, [listener]() { return run_tunnel_listener(*listener); }, asio::detached);
        co_return std::nullopt;
    }

    // Remote: the mapping goes in before the request leaves, so channels the server
    // forwards right after its answer are routed.
    link.remote_forwards->add(remote_port, local_port);
    auto request = ForwardRequest::start(link.client, false, remote_port);
    auto outcome = co_await (request->wait() || until_done(cancel) || until_done(link.closed));
    if (outcome.index() != 0) {
        drop_forward(*link.remote_forwards, remote_port);
        // The forward may have reached the server: withdraw it, whatever it answers.
        co_await forward_request(link.client, true, remote_port);
        co_return cancelled;
    }
    auto& answer = std::get<0>(outcome);
    if (!answer) {
        drop_forward(*link.remote_forwards, remote_port);
        co_return failed(fmt::format("Remote-форвард не удался: {}", answer.error().message()));
    }
    if (!mark_tunnel_active(state, session_id, tunnel_id)) {
        drop_forward(*link.remote_forwards, remote_port);
        co_await forward_request(link.client, true, remote_port);
        co_return cancelled;
    }
    emit_tunnel_status(app, session_id, tunnel_id, true, std::nullopt);
    auto watcher = std::make_shared<Watcher>(Watcher{link.client, link.remote_forwards, remote_port, cancel, link.closed});
    Runtime::instance().spawn([watcher]() { return watch_remote_forward(*watcher); });
    co_return std::nullopt;
}

}  // namespace

Json tunnel_status_record(std::string_view session_id, std::string_view tunnel_id, bool active,
                          const std::optional<std::string>& error) {
    return Json{{"sessionId", std::string(session_id)},
                {"tunnelId", std::string(tunnel_id)},
                {"active", active},
                {"error", error ? Json(*error) : Json(nullptr)}};
}

void emit_tunnel_status(app::App& app, std::string_view session_id, std::string_view tunnel_id, bool active,
                        const std::optional<std::string>& error) {
    try {
        app.emit(kStatusEvent, tunnel_status_record(session_id, tunnel_id, active, error));
    } catch (const std::exception&) {
        // A status that cannot be sent changes nothing.
    }
}

namespace {

// Removes and cancels the tunnel's entry; the port it listened on, if any.
std::uint16_t cancel_tunnel(app::AppState& state, std::string_view session_id, std::string_view tunnel_id) {
    std::optional<TunnelState> removed;
    {
        auto g = state.tunnels.lock_or_recover();
        auto it = g->find(session_id);
        if (it != g->end()) {
            auto e = it->second->entries.find(tunnel_id);
            if (e != it->second->entries.end()) {
                removed = std::move(e->second);
                it->second->entries.erase(e);
                if (removed->cancel) removed->cancel->cancel();
            }
        }
    }
    return removed ? removed->listening_port : 0;
}

}  // namespace

void stop_tunnel(app::App& app, app::AppState& state, std::string_view session_id, std::string_view tunnel_id) {
    cancel_tunnel(state, session_id, tunnel_id);
    emit_tunnel_status(app, session_id, tunnel_id, false, std::nullopt);
}

asio::awaitable<void> close_tunnel(app::App& app, app::AppState& state, std::string session_id, std::string tunnel_id) {
    // The listener closes its socket on its own strand after the cancel.
    if (auto port = cancel_tunnel(state, session_id, tunnel_id)) co_await wait_port_released(port);
    emit_tunnel_status(app, session_id, tunnel_id, false, std::nullopt);
}

asio::awaitable<std::optional<std::string>> open_tunnel(app::App& app, app::AppState& state, const std::string& session_id_ref,
                                                       const SessionLink& link_ref, const Json& config_ref) {
    // Copies before the first suspension: the references may be to the caller's temporaries.
    const std::string session_id = session_id_ref;
    const SessionLink link = link_ref;
    const Json config = config_ref.is_object() ? config_ref : Json::object();
    Json detail = action_detail(config);
    const std::string tunnel_id = text_value(config, "id");

    stop_tunnel(app, state, session_id, tunnel_id);
    auto [signal, watch] = CancelSignal::create();
    put_entry(state, session_id, tunnel_id, TunnelState{std::move(signal), std::nullopt, false});

    auto result = co_await open_steps(app, state, session_id, tunnel_id, link, config, watch);
    policy::record_session_action(session_id, "tunnel.open", std::move(detail), result);
    co_return result;
}

asio::awaitable<Result<Json>> tunnel_open(app::App& app, app::AppState& state, const std::string& session_id_ref,
                                         const std::string& tunnel_id_ref) {
    const std::string session_id = session_id_ref;
    const std::string tunnel_id = tunnel_id_ref;
    auto link = find_session_link(state, session_id);
    if (!link) co_return fail("Сессия не подключена");
    auto profile = store::load_server_with_secrets(link->server_id);
    if (!profile) co_return fail("Сервер не найден");
    std::optional<Json> config;
    if (auto t = profile->find("tunnels"); t != profile->end() && t->is_array()) {
        for (const auto& e : *t) {
            if (!e.is_object()) continue;
            auto id = e.find("id");
            if (id != e.end() && id->is_string() && id->get<std::string>() == tunnel_id) {
                config = e;
                break;
            }
        }
    }
    profile.reset();  // the profile carries secrets; only the tunnel's element is kept
    if (!config) co_return fail("Конфиг туннеля не найден");
    auto r = co_await open_tunnel(app, state, session_id, *link, *config);
    if (r) co_return fail(*r);
    co_return Json(nullptr);
}

Json tunnel_list_status(app::AppState& state, std::string_view session_id) {
    Json out = Json::array();
    auto g = state.tunnels.lock_or_recover();
    auto it = g->find(session_id);
    if (it == g->end()) return out;
    for (const auto& [id, e] : it->second->entries) out.push_back(tunnel_status_record(session_id, id, e.active, e.error));
    return out;
}

asio::awaitable<void> open_profile_tunnels(app::App& app, app::AppState& state, const std::string& session_id_ref,
                                           const SessionLink& link_ref, const Json& tunnels) {
    const std::string session_id = session_id_ref;
    const SessionLink link = link_ref;
    std::vector<Json> configs;
    if (tunnels.is_array())
        for (const auto& e : tunnels) configs.push_back(e);
    for (const auto& c : configs) co_await open_tunnel(app, state, session_id, link, c);
}

void close_session_tunnels(app::App& app, app::AppState& state, std::string_view session_id) {
    std::shared_ptr<ssh::Tunnel> removed;
    {
        auto g = state.tunnels.lock_or_recover();
        auto it = g->find(session_id);
        if (it == g->end()) return;
        removed = std::move(it->second);
        g->erase(it);
        for (auto& [id, e] : removed->entries)
            if (e.cancel) e.cancel->cancel();
    }
    for (const auto& [id, e] : removed->entries) emit_tunnel_status(app, session_id, id, false, std::nullopt);
}

namespace {

asio::awaitable<void> open_at_session_start(app::App& app, const std::shared_ptr<app::AppState>& state,
                                            const std::string& session_id,
                                            const std::shared_ptr<ssh::SshConnection>& connection, const Json& tunnels) {
    // The session is registered only after its tunnels are open, so the connection
    // comes from the caller; the registry is the fallback.
    std::optional<SessionLink> link = connection ? std::optional<SessionLink>(link_of(*connection))
                                                 : find_session_link(*state, session_id);
    if (!link) co_return;
    co_await open_profile_tunnels(app, *state, session_id, *link, tunnels);
}

}  // namespace

void install_tunnel_hooks() {
    link_hooks().find_ssh_connection = [](app::AppState& state, std::string_view id) -> std::optional<SessionLink> {
        auto connection = term::find_ssh_connection(state, id);
        if (!connection) return std::nullopt;
        return link_of(*connection);
    };
    auto& hooks = term::term_hooks();
    // By-value parameters: the call's arguments are gone once the coroutine first waits.
    hooks.open_profile_tunnels = [](app::App& app, std::shared_ptr<app::AppState> state, std::string session_id,
                                    std::shared_ptr<ssh::SshConnection> connection,
                                    Json tunnels) -> asio::awaitable<void> {
        co_await open_at_session_start(app, state, session_id, connection, tunnels);
    };
    hooks.close_session_tunnels = [](app::App& app, app::AppState& state, std::string_view session_id) {
        close_session_tunnels(app, state, session_id);
    };
}

}  // namespace vornik::tunnel
