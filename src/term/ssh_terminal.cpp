#include "term/ssh_terminal.hpp"

#include <libssh/libssh.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/app.hpp"
#include "core/runtime.hpp"
#include "policy/action_log.hpp"
#include "policy/session_actions.hpp"
#include "ssh/chain.hpp"
#include "ssh/client.hpp"
#include "ssh/connect.hpp"
#include "ssh/connection.hpp"
#include "ssh/handler.hpp"
#include "ssh/prompts.hpp"
#include "store/servers.hpp"
#include "term/hooks.hpp"
#include "term/output.hpp"
#include "term/teardown.hpp"

namespace vornik::term {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// A request on the terminal channel, run on the connection's loop.
template <typename F>
asio::awaitable<Result<Unit>> channel_request(ssh::Channel& channel, F request) {
    int id = channel.id();
    auto op = [id, request](ssh::SshLoop& l, bool cancelled) -> std::optional<Result<Unit>> {
        if (cancelled || l.dead()) return fail(l.death_reason());
        ssh_channel ch = l.channel(id);
        if (!ch) return fail("канал закрыт");
        int rc = request(ch);
        if (rc == SSH_AGAIN) return std::nullopt;
        if (rc != SSH_OK) return fail(ssh_get_error(l.session()));
        return Unit{};
    };
    co_return co_await channel.loop()->template call<Result<Unit>>(std::move(op));
}

// The channel's data into the session's output pipe, on the connection's loop.
struct PipeSink final : ssh::ChannelState::Sink {
    explicit PipeSink(SessionOutput o) : out(std::move(o)) {}
    std::size_t room() override { return claim_session_output_room(out); }
    void take(std::string_view bytes) override { push_session_output(out, bytes); }
    SessionOutput out;
};

struct PumpState {
    app::App* app;
    std::string id;
    std::unique_ptr<ssh::Channel> channel;
    std::shared_ptr<ShellInputQueue> input;
    SessionOutput out;
    std::shared_ptr<std::atomic<bool>> closed_by_user;
    std::string taken;  // the last take from the channel, kept for its capacity
};

asio::awaitable<void> run_shell_pump(std::shared_ptr<PumpState> ps) {
    auto& st = *ps->channel->state();
    bool ended = false;
    // The output goes from the connection's loop straight into the pipe (the channel's
    // sink), so no task is woken for each packet of a flood; while the pipe is backed
    // up (its window is behind) the channel's bytes stay where they are, however long
    // that lasts, and the SSH window holds the shell back instead of the pipe dropping
    // output. This task writes the input and waits for the end.
    while (!ended) {
        auto g_chan = st.notify.generation();
        auto g_in = ps->input->generation();
        {
            std::lock_guard l(st.mutex);
            if (st.dead && (!st.out.empty() || !st.err.empty())) {
                // The loop is gone: what it still held for the pipe goes from here.
                ps->taken = std::move(st.out);
                ps->taken += st.err;
                st.out.clear();
                st.err.clear();
            }
            ended = (st.eof || st.closed || st.dead) && st.out.empty() && st.err.empty();
        }
        if (!ps->taken.empty()) push_session_output(ps->out, ps->taken);
        if (ended) break;
        bool worked = false;
        while (auto msg = ps->input->try_receive()) {
            worked = true;
            if (auto* d = std::get_if<ShellData>(&*msg)) {
                // Written whole before anything else is taken up, so input keeps its order.
                auto w = co_await ps->channel->write_all(d->bytes);
                (void)w;
            } else if (auto* r = std::get_if<ShellResize>(&*msg)) {
                int cols = static_cast<int>(r->cols), rows = static_cast<int>(r->rows);
                auto rr = co_await channel_request(*ps->channel, [cols, rows](ssh_channel ch) {
                    return ssh_channel_change_pty_size(ch, cols, rows);
                });
                (void)rr;
            } else {
                ended = true;
                break;
            }
        }
        if (ended) break;
        if (ps->input->closed()) break;
        if (worked) continue;
        // As tuples, the cancelled side of each race ends as a value rather than an
        // exception.
        co_await (st.notify.async_wait(g_chan, asio::as_tuple(asio::use_awaitable)) ||
                  ps->input->wake().async_wait(g_in, asio::as_tuple(asio::use_awaitable)));
    }
    ps->input->close();
    close_session_output(ps->out);
    co_await wait_session_output_drained_async(ps->out);
    ps->channel.reset();  // closes the terminal channel
    bool by_user = ps->closed_by_user->load();
    ps->app->emit("session-exit", Json{{"id", ps->id},
                                       {"code", 0},
                                       {"signal", nullptr},
                                       {"reason", by_user ? "user" : "drop"},
                                       {"phase", "shell"},
                                       {"error", by_user ? Json(nullptr) : Json("Соединение разорвано сервером")}});
    if (auto state = ps->app->state()) close_ssh_session(*ps->app, *state, ps->id, by_user);
}

// The teardown's part for an SSH session, on its connection.
void stop_ssh(const std::shared_ptr<ssh::SshConnection>& conn, const std::shared_ptr<ShellInputQueue>& input,
              bool closed_by_user) {
    if (closed_by_user) conn->closed_by_user->store(true);
    conn->alive->store(false);
    conn->raise_close_signal();
    for (auto& [remote, local] : conn->remote_forwards->snapshot()) conn->remote_forwards->remove(remote);
    if (input && !input->closed()) input->send(ShellClose{});
    // The disconnect waits for each connection's thread: off the caller's thread, the
    // target first, then each hop from the one nearest the target outwards, so every
    // inner hop still has its carrier when it says goodbye.
    auto hops = conn->hops;
    auto client = conn->client;
    asio::post(Runtime::instance().blocking_pool(), [hops, client] { ssh::disconnect_connection(hops, client); });
}

std::uint32_t cells_of(const Json& p, const char* key, std::uint32_t lo, std::uint32_t hi, std::uint32_t dflt) {
    auto it = p.find(key);
    return clamp_cells(it == p.end() ? nullptr : &*it, lo, hi, dflt);
}

Error refusal(const std::string& message, const Json& phase) {
    return Error::with_value(message, Json{{"message", message}, {"phase", phase}});
}

}  // namespace

asio::awaitable<ssh::SshResult<std::shared_ptr<SshShell>>> connect_ssh_terminal(app::App& app, const std::string& session_id,
                                                                                const std::vector<Json>& chain,
                                                                                std::uint32_t cols, std::uint32_t rows) {
    if (chain.empty()) co_return std::unexpected(ssh::SshError::empty_chain());
    const Json& target_profile = chain.front();
    std::string server_id = target_profile.is_object() && target_profile.contains("id") && target_profile["id"].is_string()
                                ? target_profile["id"].get<std::string>()
                                : std::string();
    auto conn = ssh::SshConnection::create(server_id, {}, nullptr);
    auto ctx = ssh::interactive_connect_context(app, session_id);
    auto handler = std::make_shared<ssh::ConnectionHandler>();
    handler->remote_forwards = conn->remote_forwards;
    handler->close_watch.emplace(conn->close_watch());
    ctx.handler = handler;

    ssh::ConnectParams target = ssh::chain_params(chain);
    conn->known_hosts_key = ssh::known_hosts_key(target);
    std::vector<const ssh::ConnectParams*> walk;
    for (auto it = target.jumps.rbegin(); it != target.jumps.rend(); ++it) walk.push_back(&*it);
    walk.push_back(&target);
    std::shared_ptr<ssh::SshClient> current;
    std::vector<std::shared_ptr<ssh::SshClient>> hops;
    for (std::size_t i = 0; i < walk.size(); ++i) {
        const auto& hop = *walk[i];
        bool is_target = i + 1 == walk.size();
        ssh::SshResult<std::shared_ptr<ssh::SshClient>> made = std::unexpected(ssh::SshError::empty_chain());
        if (current) made = co_await ssh::connect_via_jump(hop, current, ctx);
        else made = co_await ssh::connect_first_hop(hop, ctx);
        if (!made) co_return std::unexpected(made.error());
        auto logged = co_await ssh::authenticate_with_timeout(**made, hop, ctx, is_target);
        if (!logged) co_return std::unexpected(logged.error());
        if (!*logged) co_return std::unexpected(ssh::auth_rejected_error(hop));
        if (current) hops.push_back(current);
        current = *made;
    }
    conn->hops = hops;
    conn->client = current;

    const std::string label = ssh::hop_label(target);
    static const std::string kChannelLabel = "канал терминала";
    auto opened = co_await ssh::open_session_channel_labelled(*current, kChannelLabel);
    if (!opened) co_return std::unexpected(ssh::SshError::connect(label, opened.error().message(), ssh::ConnectStage::Shell));
    std::unique_ptr<ssh::Channel> channel = std::move(*opened);
    // The pipe waits for the window and the loop waits for the pipe: the loop hands
    // the pipe what it has room for and holds the rest, so a window that falls behind
    // stops the shell with about one libssh window held at each step.
    channel->set_read_buffer(kLoopHold);

    int c = static_cast<int>(cols), r = static_cast<int>(rows);
    // A refused pseudo-terminal or agent request leaves a usable shell, as with OpenSSH;
    // only a shell that cannot start fails the open.
    auto pty = co_await channel_request(*channel, [c, r](ssh_channel ch) {
        return ssh_channel_request_pty_size(ch, "xterm-256color", c, r);
    });
    if (!pty && current->loop()->dead())
        co_return std::unexpected(ssh::SshError::connect(label, pty.error().message(), ssh::ConnectStage::Shell));
    if (target_profile.is_object() && target_profile.value("agentForward", Json(false)) == Json(true)) {
        handler->agent_forward->store(true);
        auto fwd = co_await ssh::request_agent_forwarding(*channel);
        (void)fwd;
    }
    auto shell = co_await channel_request(*channel, [](ssh_channel ch) { return ssh_channel_request_shell(ch); });
    if (!shell) co_return std::unexpected(ssh::SshError::connect(label, shell.error().message(), ssh::ConnectStage::Shell));

    auto input = std::make_shared<ShellInputQueue>();
    conn->set_shell_input([input](ssh::ShellInput in) {
        switch (in.kind) {
        case ssh::ShellInput::Kind::Data: return input->send(ShellData{std::move(in.data)});
        case ssh::ShellInput::Kind::Resize: return input->send(ShellResize{in.cols, in.rows});
        case ssh::ShellInput::Kind::Close: return input->send(ShellClose{});
        }
        return false;
    });
    SessionOutput out = start_session_output(app, session_id);
    set_session_output_room_wake(out, [loop = std::weak_ptr<ssh::SshLoop>(channel->loop())] {
        if (auto l = loop.lock()) l->wake();
    });
    channel->set_sink(std::make_shared<PipeSink>(out));
    auto ps = std::make_shared<PumpState>(PumpState{&app, session_id, std::move(channel), input, out, conn->closed_by_user});
    Runtime::instance().spawn([ps]() -> asio::awaitable<void> { co_await run_shell_pump(ps); });

    auto payload = std::make_shared<SshShell>();
    payload->connection = conn;
    payload->input = input;
    payload->stop = [conn, input](bool by_user) { stop_ssh(conn, input, by_user); };
    co_return payload;
}

asio::awaitable<Result<Json>> session_open_ssh(app::App& app, const std::shared_ptr<app::AppState>& state,
                                               const std::string& window_label_ref, const Json& p_ref) {
    const std::string window_label = window_label_ref;
    const Json p = p_ref;
    if (!p.is_object() || !p.contains("serverId") || !p["serverId"].is_string())
        co_return std::unexpected(refusal("Не задан serverId", nullptr));
    const std::string server_id = p["serverId"].get<std::string>();
    auto chain = ssh::resolve_connection_chain(server_id);
    if (!chain) {
        if (policy::action_log_enabled())
            policy::append_action_log(server_id, std::nullopt, "ssh.connect", Json::object(), chain.error().message());
        co_return std::unexpected(refusal(chain.error().message(), nullptr));
    }
    std::uint32_t cols = cells_of(p, "cols", 20, 500, 80);
    std::uint32_t rows = cells_of(p, "rows", 5, 200, 24);
    const std::string id = new_session_id();
    auto connected = co_await connect_ssh_terminal(app, id, *chain, cols, rows);
    if (!connected) {
        const auto& e = connected.error();
        if (policy::action_log_enabled())
            policy::append_action_log(server_id, std::nullopt, "ssh.connect", Json::object(), e.text());
        auto phase = e.phase();
        co_return std::unexpected(refusal(e.text(), phase ? Json(*phase) : Json(nullptr)));
    }
    std::shared_ptr<SshShell> shell = *connected;

    policy::register_session_server(id, server_id);
    if (policy::action_log_enabled()) policy::append_action_log(server_id, id, "ssh.connect", Json::object(), std::nullopt);
    auto& hooks = term_hooks();
    auto profile = store::load_server_with_secrets(server_id);
    if (profile && profile->is_object()) {
        auto tunnels = profile->find("tunnels");
        if (tunnels != profile->end() && tunnels->is_array() && hooks.open_profile_tunnels) {
            auto op = hooks.open_profile_tunnels(app, state, id, shell->connection, *tunnels);
            co_await std::move(op);
        }
        auto cmd = profile->find("executeOnConnect");
        if (cmd != profile->end() && cmd->is_string() && !cmd->get<std::string>().empty())
            shell->input->send(ShellData{cmd->get<std::string>() + "\r"});
    }
    if (hooks.start_session_metrics) hooks.start_session_metrics(id, shell->connection);
    register_session(*state, id, std::make_shared<TerminalSession>(shell));
    set_session_window(*state, id, window_label);
    schedule_session_status(app, id);
    co_return Json(id);
}

asio::awaitable<Json> session_ping(const std::shared_ptr<app::AppState>& state, const std::string& id_ref) {
    const std::string id = id_ref;
    auto conn = find_ssh_connection(*state, id);
    if (!conn || !conn->client) co_return Json(nullptr);
    const auto start = std::chrono::steady_clock::now();
    static const std::string kCommand = "cd .";
    auto r = co_await ssh::run_remote_command_timed(std::chrono::seconds(5), *conn->client, kCommand);
    if (!r) co_return Json(nullptr);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    co_return Json(static_cast<std::uint64_t>(ms < 0 ? 0 : ms));
}

}  // namespace vornik::term
