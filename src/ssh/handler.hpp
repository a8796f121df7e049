// What a connection does with channels the server opens toward us: forwarded TCP
// connections of remote port forwards, joined to a local port through the
// connection's remote-forward table, and agent channels, whose requests go to the
// local agent one whole message at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/cancel.hpp"
#include "core/error.hpp"
#include "core/notify.hpp"
#include "ssh/client.hpp"
#include "ssh/connection.hpp"
#include <boost/asio/awaitable.hpp>

namespace vornik::ssh {

// An asynchronous lock that admits one holder at a time.
class AsyncLock {
public:
    class Held {
    public:
        explicit Held(std::shared_ptr<AsyncLock> lock) : m_lock(std::move(lock)) {}
        Held(Held&&) noexcept = default;
        Held(const Held&) = delete;
        ~Held() {
            if (m_lock) m_lock->release();
        }

    private:
        std::shared_ptr<AsyncLock> m_lock;
    };
    static boost::asio::awaitable<Held> acquire(const std::shared_ptr<AsyncLock>& lock);

private:
    void release();
    std::mutex m_mutex;  // guards m_busy
    bool m_busy = false;
    AsyncNotify m_notify;
};

// The largest agent message relayed, either way; a bigger one ends the channel.
inline constexpr std::size_t kAgentFrameLimit = 262144;

struct ConnectionHandler {
    std::shared_ptr<RemoteForwards> remote_forwards = std::make_shared<RemoteForwards>();
    // The connection's close signal; relays end when it fires. Absent: they end with the channel.
    std::optional<CancelWatch> close_watch;
    // Serialises the forwarded agent requests of one connection.
    std::shared_ptr<AsyncLock> agent_lock = std::make_shared<AsyncLock>();
    // Set once the terminal asked the server to forward the agent; until then agent
    // channels are refused.
    std::shared_ptr<std::atomic<bool>> agent_forward = std::make_shared<std::atomic<bool>>(false);
    std::chrono::milliseconds agent_reply_time{10000};
};

// Installs the handler's hooks on a connection's loop (before or after the handshake).
void install_connection_handler(SshLoop& loop, std::shared_ptr<ConnectionHandler> handler);

// Splits whole agent messages off the front of `buffer`: each has its 4-byte length
// prefix. Nothing while a message is incomplete; an error for a length over the limit.
Result<std::optional<std::string>> take_agent_frame(std::string& buffer, std::size_t limit = kAgentFrameLimit);

// The relay of one agent channel: whole requests to the local agent, whole replies back.
// Ends (and closes the channel) at its end, on the close signal, or at the first error.
boost::asio::awaitable<void> relay_agent_channel(Channel& channel, const std::shared_ptr<ConnectionHandler>& handler);

// Asks the server to forward our agent on a session channel (the terminal's).
boost::asio::awaitable<Result<Unit>> request_agent_forwarding(Channel& channel);

// Asks the server to listen on `address`:`port` (0 picks one) for us; the bound port.
boost::asio::awaitable<Result<std::uint16_t>> listen_remote_forward(SshClient& client, const std::string& address, std::uint16_t port);
boost::asio::awaitable<Result<Unit>> cancel_remote_forward(SshClient& client, const std::string& address, std::uint16_t port);

}  // namespace vornik::ssh
