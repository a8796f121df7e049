#include "ssh/handler.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/runtime.hpp"
#include "ssh/agent.hpp"
#include <boost/asio/experimental/awaitable_operators.hpp>

namespace vornik::ssh {

using namespace boost::asio::experimental::awaitable_operators;

asio::awaitable<AsyncLock::Held> AsyncLock::acquire(const std::shared_ptr<AsyncLock>& lock_ref) {
    auto lock = lock_ref;
    while (true) {
        auto gen = lock->m_notify.generation();
        {
            std::lock_guard l(lock->m_mutex);
            if (!lock->m_busy) {
                lock->m_busy = true;
                co_return Held(lock);
            }
        }
        co_await lock->m_notify.async_wait(gen, asio::use_awaitable);
    }
}

void AsyncLock::release() {
    {
        std::lock_guard l(m_mutex);
        m_busy = false;
    }
    m_notify.notify_all();
}

Result<std::optional<std::string>> take_agent_frame(std::string& buffer, std::size_t limit) {
    if (buffer.size() < 4) return std::optional<std::string>{};
    std::size_t len = (std::size_t(std::uint8_t(buffer[0])) << 24) | (std::size_t(std::uint8_t(buffer[1])) << 16) |
                      (std::size_t(std::uint8_t(buffer[2])) << 8) | std::uint8_t(buffer[3]);
    if (len > limit) return fail("Слишком большое сообщение SSH-агента");
    if (buffer.size() < 4 + len) return std::optional<std::string>{};
    std::string frame = buffer.substr(0, 4 + len);
    buffer.erase(0, 4 + len);
    return std::optional<std::string>(std::move(frame));
}

namespace {

// Connects to 127.0.0.1:port; a loopback connect is refused or accepted at once.
Fd connect_local(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Fd();
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return Fd();
    }
    return Fd(fd);
}

// The channel ids of the forwarded TCP relays of one loop; loop thread only.
using RelayIds = std::vector<int>;

void on_forwarded(SshLoop& loop, int id, std::uint32_t port, const std::shared_ptr<ConnectionHandler>& handler,
                  const std::shared_ptr<RelayIds>& relays) {
    auto local = handler->remote_forwards->lookup(port);
    // After the close nothing new is relayed; the watcher cut what was running.
    if (!local || (handler->close_watch && handler->close_watch->cancelled())) {
        loop.close_channel(id);  // no tunnel listens there: released, nothing reported
        return;
    }
    if (auto sink = handler->remote_forwards->sink()) {
        auto st = loop.channel_state(id);
        sink(std::make_unique<Channel>(loop.shared_from_this(), id, st), ForwardedOrigin{port, *local});
        return;
    }
    Fd tcp = connect_local(*local);
    if (!tcp) {
        loop.close_channel(id);
        return;
    }
    int fd = tcp.get();
    std::vector<Fd> owned;
    owned.push_back(std::move(tcp));
    // The relay runs on the loop itself; it ends with the connection.
    loop.add_bridge({fd, fd, -1}, {-1, -1, id}, std::move(owned), nullptr, BridgeMode::HalfClose);
    std::erase_if(*relays, [&](int r) { return !loop.channel(r); });
    relays->push_back(id);
}

// Cuts the forwarded TCP relays of a loop once the connection's close signal fires.
struct CloseWatcher : std::enable_shared_from_this<CloseWatcher> {
    std::weak_ptr<SshLoop> loop;
    std::shared_ptr<RelayIds> relays;
    std::optional<CancelWatch> watch;
    asio::awaitable<void> run() {
        auto keep = shared_from_this();
        co_await wait_cancelled(*watch);
        if (!watch->cancelled()) co_return;  // the connection went without a close: the loop ends them
        auto l = loop.lock();
        if (!l) co_return;
        auto ids = relays;
        l->post([ids](SshLoop& lp, bool) {
            for (int id : *ids) lp.close_channel(id);
            ids->clear();
            return true;
        });
    }
};

struct AgentRelayJob : std::enable_shared_from_this<AgentRelayJob> {
    std::unique_ptr<Channel> channel;
    std::shared_ptr<ConnectionHandler> handler;
    asio::awaitable<void> run() {
        auto keep = shared_from_this();
        co_await relay_agent_channel(*channel, handler);
    }
};

void on_agent(SshLoop& loop, int id, const std::shared_ptr<ConnectionHandler>& handler) {
    if (!handler->agent_forward->load()) {
        loop.close_channel(id);
        return;
    }
    auto job = std::make_shared<AgentRelayJob>();
    job->channel = std::make_unique<Channel>(loop.shared_from_this(), id, loop.channel_state(id));
    job->handler = handler;
    Runtime::instance().spawn([job]() { return job->run(); });
}

}  // namespace

void install_connection_handler(SshLoop& loop, std::shared_ptr<ConnectionHandler> handler) {
    auto relays = std::make_shared<RelayIds>();
    if (handler->close_watch) {
        auto watcher = std::make_shared<CloseWatcher>();
        watcher->loop = loop.shared_from_this();
        watcher->relays = relays;
        watcher->watch.emplace(*handler->close_watch);
        Runtime::instance().spawn([watcher]() { return watcher->run(); });
    }
    loop.post([handler, relays](SshLoop& l, bool stopping) {
        if (stopping) return true;
        ServerChannelHooks hooks;
        hooks.forwarded_tcpip = [handler, relays](SshLoop& lp, int id, std::uint32_t port) {
            on_forwarded(lp, id, port, handler, relays);
        };
        hooks.agent = [handler](SshLoop& lp, int id) { on_agent(lp, id, handler); };
        l.set_server_channel_hooks(std::move(hooks));
        return true;
    });
}

std::shared_ptr<ConnectionHandler> connection_handler_for(const SshConnection& connection) {
    auto h = std::make_shared<ConnectionHandler>();
    h->remote_forwards = connection.remote_forwards;
    h->close_watch.emplace(connection.close_watch());
    return h;
}

asio::awaitable<void> relay_agent_channel(Channel& channel, const std::shared_ptr<ConnectionHandler>& handler_ref) {
    auto handler = handler_ref;
    std::string pending;
    while (true) {
        // Whole requests first: one channel data message need not be one agent message.
        auto frame = take_agent_frame(pending);
        if (!frame) co_return;  // oversized: the channel closes when the relay ends
        if (*frame) {
            auto held = co_await AsyncLock::acquire(handler->agent_lock);
            auto request = std::move(**frame);
            auto time = handler->agent_reply_time;
            auto job = [request, time]() { return agent_request(request, time); };
            auto reply = co_await run_blocking(std::move(job));
            if (!reply) co_return;
            auto sent = co_await channel.write_all(*reply);
            if (!sent) co_return;
            continue;
        }
        Result<std::string> data = std::string();
        if (handler->close_watch) {
            auto read = channel.read_some();
            auto closed = wait_cancelled(*handler->close_watch);
            auto raced = co_await (std::move(read) || std::move(closed));
            if (raced.index() == 1) co_return;
            data = std::move(std::get<0>(raced));
        } else {
            data = co_await channel.read_some();
        }
        if (!data || data->empty()) co_return;  // end of file, close or a lost connection
        pending += *data;
        if (pending.size() > 4 + kAgentFrameLimit) co_return;
    }
}

asio::awaitable<Result<Unit>> request_agent_forwarding(Channel& channel) {
    int id = channel.id();
    auto op = [id](SshLoop& l, bool) -> std::optional<Result<Unit>> {
        if (l.dead()) return fail(l.death_reason());
        ssh_channel ch = l.channel(id);
        if (!ch) return fail("канал закрыт");
        int rc = ssh_channel_request_auth_agent(ch);
        if (rc == SSH_AGAIN) return std::nullopt;
        if (rc != SSH_OK) return fail(ssh_get_error(l.session()));
        return Unit{};
    };
    co_return co_await channel.loop()->call<Result<Unit>>(std::move(op));
}

asio::awaitable<Result<std::uint16_t>> listen_remote_forward(SshClient& client, const std::string& address_ref, std::uint16_t port) {
    std::string address = address_ref;
    auto op = [address, port](SshLoop& l, bool) -> std::optional<Result<std::uint16_t>> {
        if (l.dead()) return fail(l.death_reason());
        int bound = 0;
        l.expect_forwarded_channels();
        int rc = ssh_channel_listen_forward(l.session(), address.c_str(), port, &bound);
        if (rc == SSH_AGAIN) return std::nullopt;
        if (rc != SSH_OK) return fail(ssh_get_error(l.session()));
        return static_cast<std::uint16_t>(port != 0 ? port : bound);
    };
    co_return co_await client.loop()->call<Result<std::uint16_t>>(std::move(op));
}

asio::awaitable<Result<Unit>> cancel_remote_forward(SshClient& client, const std::string& address_ref, std::uint16_t port) {
    std::string address = address_ref;
    auto op = [address, port](SshLoop& l, bool) -> std::optional<Result<Unit>> {
        if (l.dead()) return fail(l.death_reason());
        int rc = ssh_channel_cancel_forward(l.session(), address.c_str(), port);
        if (rc == SSH_AGAIN) return std::nullopt;
        if (rc != SSH_OK) return fail(ssh_get_error(l.session()));
        return Unit{};
    };
    co_return co_await client.loop()->call<Result<Unit>>(std::move(op));
}

}  // namespace vornik::ssh
