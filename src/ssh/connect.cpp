#include "ssh/connect.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cctype>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "core/base64.hpp"
#include "core/runtime.hpp"
#include "ssh/agent.hpp"
#include "ssh/config.hpp"
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>


namespace vornik::ssh {

using namespace boost::asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

namespace {

std::string trim(std::string_view s) {
    auto b = s.find_first_not_of(" \t\r\n\v\f");
    if (b == std::string_view::npos) return {};
    auto e = s.find_last_not_of(" \t\r\n\v\f");
    return std::string(s.substr(b, e - b + 1));
}

// Waits until the pause-aware deadline has passed: its completion is the timeout.
asio::awaitable<void> deadline_passes(const PausedDeadline& deadline_ref) {
    PausedDeadline deadline = deadline_ref;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!deadline.expired()) {
        timer.expires_after(std::max(deadline.remaining(), 1ms));
        co_await timer.async_wait(asio::use_awaitable);
    }
}

struct Handshake {
    bool timed_out = false;
    std::string error;
    std::string key_base64;
};

asio::awaitable<Handshake> handshake(const std::shared_ptr<SshLoop>& loop_ref, const ConnectParams& hop_ref, const ClientConfig& cfg_ref,
                                     const PausedDeadline& deadline_ref) {
    // A plain function handing the op to the loop: no coroutine frame keeps copies.
    auto loop = loop_ref;
    ConnectParams hop = hop_ref;
    ClientConfig cfg = cfg_ref;
    PausedDeadline deadline = deadline_ref;
    auto started = std::make_shared<bool>(false);
    return loop->call<Handshake>([=](SshLoop& l, bool cancelled) -> std::optional<Handshake> {
        if (cancelled) return Handshake{false, "отменено", {}};
        ssh_session s = l.session();
        if (!*started) {
            *started = true;
            int no = 0;
            ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no);
            ssh_options_set(s, SSH_OPTIONS_HOST, hop.host.empty() ? "-" : hop.host.c_str());
            ssh_options_set(s, SSH_OPTIONS_USER, hop.user.c_str());
            if (auto r = apply_client_config(s, cfg); !r) return Handshake{false, r.error().message(), {}};
        }
        int rc = ssh_connect(s);
        if (rc == SSH_AGAIN) {
            if (deadline.expired()) return Handshake{true, {}, {}};
            return std::nullopt;
        }
        if (rc != SSH_OK) {
            // A server that closes the connection before its greeting refused the
            // start-up itself: sshd does so when more logins are under way at once
            // than its MaxStartups admits. Said plainly, since a retry soon succeeds.
            // libssh words that end of stream as "Socket error: disconnected", or as
            // the errno of a read that simply found the end ("Success"). When our own
            // greeting reached the server before it closed, its kernel answers the
            // unread greeting with a reset instead: the same refusal.
            const std::string_view why = ssh_get_error(s);
            if (ssh_get_serverbanner(s) == nullptr &&
                (why.find("disconnected") != std::string_view::npos || why.find("reset by peer") != std::string_view::npos ||
                 why == "Success" || why.empty()))
                return Handshake{false, std::string(kStartupRefused), {}};
            return Handshake{false, ssh_get_error(s), {}};
        }
        ssh_key key = nullptr;
        if (ssh_get_server_publickey(s, &key) != SSH_OK) return Handshake{false, ssh_get_error(s), {}};
        char* b64 = nullptr;
        ssh_pki_export_pubkey_base64(key, &b64);
        ssh_key_free(key);
        Handshake h;
        h.key_base64 = b64 ? b64 : "";
        ssh_string_free_char(b64);
        l.mark_connected();
        return h;
    });
}

// The handshake and the host-key check together, as one step that either fails with
// the library's text (or our refusal) or leaves a connection ready for login.
struct StepOutcome {
    bool timed_out = false;
    std::string error;
};

asio::awaitable<StepOutcome> handshake_and_check(const std::shared_ptr<SshLoop>& loop, const ConnectParams& hop, ConnectContext& ctx) {
    auto cfg = build_client_config(hop.compression, hop.legacy_algorithms,
                                   hop.legacy_algorithms && ctx.policy.legacy_algorithms_forbidden());
    PausedDeadline deadline(ctx.clock, std::chrono::duration_cast<std::chrono::milliseconds>(hop.connect_timeout));
    auto h = co_await handshake(loop, hop, cfg, deadline);
    if (h.timed_out) co_return StepOutcome{true, {}};
    if (!h.error.empty()) co_return StepOutcome{false, h.error};
    HostKeyCheck check{known_hosts_key(hop), ctx.known_hosts, ctx.host_key_ask, ctx.clock, ctx.diagnostic};
    if (!co_await check_host_key(check, h.key_base64)) co_return StepOutcome{false, "ключ сервера не принят"};
    co_return StepOutcome{};
}

bool proxy_host_ok(const std::string& h) {
    if (h.empty() || h.size() > 255) return false;
    for (unsigned char c : h)
        if (!std::isalnum(c) && c != '-' && c != '.' && c != ':' && c != '[' && c != ']' && c != '_') return false;
    return true;
}

bool proxy_user_ok(const std::string& u) {
    if (u.empty() || u.size() > 255) return false;
    for (unsigned char c : u)
        if (!std::isalnum(c) && c != '-' && c != '.' && c != '@' && c != '_') return false;
    return true;
}

}  // namespace

SshError auth_rejected_error(const ConnectParams& hop) { return SshError::auth(hop_label(hop), hop.auth_type_text); }

Result<std::string> substitute_proxy_command(const std::string& command, const std::string& host, std::uint16_t port,
                                             const std::string& user) {
    // A value that begins with "-" would reach the command as an option of its own
    // (ssh -W %h:%p ... with host "-oProxyCommand=..."): refuse it before substituting.
    if (!proxy_host_ok(host) || host.starts_with("-"))
        return fail("Host содержит символы, небезопасные для подстановки %h в ProxyCommand");
    if (!proxy_user_ok(user) || user.starts_with("-"))
        return fail("Имя пользователя содержит символы, небезопасные для подстановки %r в ProxyCommand");
    std::string out;
    for (std::size_t i = 0; i < command.size(); ++i) {
        char c = command[i];
        if (c == '%' && i + 1 < command.size()) {
            char n = command[i + 1];
            if (n == 'h') { out += host; ++i; continue; }
            if (n == 'p') { out += std::to_string(port); ++i; continue; }
            if (n == 'r') { out += user; ++i; continue; }
            if (n == '%') { out += '%'; ++i; continue; }
        }
        out += c;
    }
    if (trim(out).empty()) return fail("Пустая команда прокси");
    std::istringstream words(out);
    std::string w;
    while (words >> w) {
        auto b = w.find_first_not_of("'\"");
        auto e = w.find_last_not_of("'\"");
        std::string piece = b == std::string::npos ? std::string() : w.substr(b, e - b + 1);
        // On this system the foreign paths are Windows ones: a drive letter or "\\".
        // (A drive needs a separator after the colon, so "host:port" is not one.)
        bool drive = piece.size() >= 3 && std::isalpha(static_cast<unsigned char>(piece[0])) && piece[1] == ':' &&
                     (piece[2] == '\\' || piece[2] == '/');
        if (drive || piece.starts_with("\\"))
            return fail(fmt::format("Команда-посредник указывает на путь другой системы: {}. Профиль перенесён с другой ОС - "
                                    "поправьте ProxyCommand в настройках сервера", piece));
    }
    return out;
}

asio::awaitable<SshResult<std::shared_ptr<SshClient>>> connect_first_hop(const ConnectParams& hop, ConnectContext& ctx) {
    if (!hop.has_host) co_return std::unexpected(SshError::config("Не задан host"));
    auto label = hop_address(hop);
    auto limit_secs = static_cast<std::uint64_t>(hop.connect_timeout.count());
    bool via_proxy = !trim(hop.proxy_command).empty();
    if (via_proxy) {
        auto created = SshLoop::create(ctx.keepalive);
        if (!created) co_return std::unexpected(SshError::other(created.error().message()));
        auto loop = *created;
        auto client = std::make_shared<SshClient>(loop);
        client->channel_open_limit = ctx.channel_open_limit;
        if (ctx.handler) install_connection_handler(*loop, ctx.handler);
        auto transport_end = std::make_shared<Fd>(loop->take_transport_end());
        auto cmd = substitute_proxy_command(trim(hop.proxy_command), hop.host, hop.port, hop.user);
        if (!cmd) co_return std::unexpected(SshError::config(cmd.error().message()));
        SpawnOptions opts;
        opts.in = Stdio::Pipe;
        opts.out = Stdio::Pipe;
        opts.err = Stdio::Inherit;
        opts.group = ProcessGroup::New;
        auto child = Child::spawn({"/bin/sh", "-c", *cmd}, opts);
        if (!child) co_return std::unexpected(SshError::config(fmt::format("Не удалось запустить прокси-команду: {}", child.error().message())));
        if (!child->stdin_pipe()) co_return std::unexpected(SshError::config("Прокси-команда не дала stdin"));
        if (!child->stdout_pipe()) co_return std::unexpected(SshError::config("Прокси-команда не дала stdout"));
        auto in = std::make_shared<Fd>(std::move(child->stdin_pipe()));
        auto out = std::make_shared<Fd>(std::move(child->stdout_pipe()));
        auto hold = std::make_unique<TransportHold>();
        hold->proxy.emplace(std::move(*child));
        auto holdp = std::make_shared<std::unique_ptr<TransportHold>>(std::move(hold));
        loop->post([=](SshLoop& l, bool stopping) {
            if (stopping) return true;
            int b = transport_end->get(), r = out->get(), w = in->get();
            std::vector<Fd> owned;
            owned.push_back(std::move(*transport_end));
            owned.push_back(std::move(*in));
            owned.push_back(std::move(*out));
            l.add_bridge({b, b, -1}, {r, w, -1}, std::move(owned), l.rx_stamp());
            l.hold_transport(std::move(*holdp));
            return true;
        });
        auto step = co_await handshake_and_check(loop, hop, ctx);
        if (step.timed_out) co_return std::unexpected(SshError::connect_timeout(label, limit_secs));
        if (!step.error.empty())
            co_return std::unexpected(SshError::connect(label, fmt::format("через прокси-команду: {}", step.error), ConnectStage::Connect));
        co_return client;
    }

    // TCP: resolution and connection count against the hop's limit too.
    PausedDeadline deadline(ctx.clock, std::chrono::duration_cast<std::chrono::milliseconds>(hop.connect_timeout));
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::resolver resolver(ex);
    asio::ip::tcp::socket socket(ex);
    auto tcp = [&]() -> asio::awaitable<std::string> {
        try {
            auto results = co_await resolver.async_resolve(hop.host, std::to_string(hop.port), asio::use_awaitable);
            co_await asio::async_connect(socket, results, asio::use_awaitable);
        } catch (const boost::system::system_error& e) {
            co_return e.code().message();
        }
        co_return std::string();
    };
    auto raced = co_await (tcp() || deadline_passes(deadline));
    if (raced.index() == 1) co_return std::unexpected(SshError::connect_timeout(label, limit_secs));
    if (auto err = std::get<0>(raced); !err.empty())
        co_return std::unexpected(SshError::connect(label, err, ConnectStage::Connect));
    int one = 1;
    ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // No bridge: libssh reads and writes the socket itself.
    auto created = SshLoop::create(ctx.keepalive, Fd(socket.release()));
    if (!created) co_return std::unexpected(SshError::other(created.error().message()));
    auto loop = *created;
    auto client = std::make_shared<SshClient>(loop);
    client->channel_open_limit = ctx.channel_open_limit;
    if (ctx.handler) install_connection_handler(*loop, ctx.handler);
    auto step = co_await (handshake_and_check(loop, hop, ctx) || deadline_passes(deadline));
    if (step.index() == 1 || std::get<0>(step).timed_out) co_return std::unexpected(SshError::connect_timeout(label, limit_secs));
    if (auto& s = std::get<0>(step); !s.error.empty()) co_return std::unexpected(SshError::connect(label, s.error, ConnectStage::Connect));
    co_return client;
}

asio::awaitable<SshResult<std::shared_ptr<SshClient>>> connect_via_jump(const ConnectParams& hop, const std::shared_ptr<SshClient>& previous,
                                                                       ConnectContext& ctx) {
    if (!hop.has_host) co_return std::unexpected(SshError::config("Не задан host промежуточного хоста"));
    auto label = fmt::format("канал до {}", hop.host);
    auto channel = co_await open_direct_tcpip_labelled(*previous, label, hop.host, hop.port);
    if (!channel) co_return std::unexpected(SshError::proxy_jump(jump_label(hop), channel.error().message()));
    auto created = SshLoop::create(ctx.keepalive);
    if (!created) co_return std::unexpected(SshError::other(created.error().message()));
    auto loop = *created;
    auto client = std::make_shared<SshClient>(loop);
    client->channel_open_limit = ctx.channel_open_limit;
    if (ctx.handler) install_connection_handler(*loop, ctx.handler);
    // The channel now belongs to the bridge on the previous hop's loop; the new loop
    // keeps that loop alive and closes the channel when it ends.
    int ch = (*channel)->id();
    auto prev_loop = previous->loop();
    auto hold = std::make_unique<TransportHold>();
    hold->previous = prev_loop;
    hold->previous_channel = ch;
    loop->hold_transport(std::move(hold));
    auto transport_end = std::make_shared<Fd>(loop->take_transport_end());
    auto rx = loop->rx_stamp();
    prev_loop->post([=](SshLoop& l, bool stopping) {
        if (stopping) return true;
        int b = transport_end->get();
        std::vector<Fd> owned;
        owned.push_back(std::move(*transport_end));
        l.add_bridge({b, b, -1}, {-1, -1, ch}, std::move(owned), rx);
        return true;
    });
    // The stream handle must not close the channel: the bridge owns it from here.
    (*channel)->detach();
    auto step = co_await handshake_and_check(loop, hop, ctx);
    if (step.timed_out)
        co_return std::unexpected(SshError::proxy_jump(jump_label(hop), fmt::format("сервер не ответил за {} с", hop.connect_timeout.count())));
    if (!step.error.empty()) co_return std::unexpected(SshError::proxy_jump(jump_label(hop), step.error));
    co_return client;
}

}  // namespace vornik::ssh
