// The shared handle of one live, logged-in SSH connection. The session registry holds
// one per SSH terminal; every remote feature borrows it to open channels and run
// commands; the teardown raises its close signal once.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancel.hpp"
#include "ssh/client.hpp"
#include <boost/asio/awaitable.hpp>

namespace vornik::ssh {

// What the terminal sends to its shell pump: typed bytes, a window change, or the
// request to end the shell.
struct ShellInput {
    enum class Kind : std::uint8_t { Data, Resize, Close };
    Kind kind = Kind::Data;
    std::string data;        // Data only
    std::uint16_t cols = 0;  // Resize only
    std::uint16_t rows = 0;

    static ShellInput bytes(std::string d) { return ShellInput{Kind::Data, std::move(d), 0, 0}; }
    static ShellInput resize(std::uint16_t c, std::uint16_t r) { return ShellInput{Kind::Resize, {}, c, r}; }
    static ShellInput close() { return ShellInput{Kind::Close, {}, 0, 0}; }
};

// The sending end of a shell pump's queue; false once the pump is gone.
using ShellInputSender = std::function<bool(ShellInput)>;

// Where a server-opened forwarded-tcpip channel arrived.
struct ForwardedOrigin {
    std::uint32_t remote_port = 0;  // the port the server says the connection came in on
    std::uint16_t local_port = 0;   // from the table
};

// The connection's remote-forward table: remote port -> local port. The tunnels add
// a mapping after the server agreed to listen and remove it when the tunnel stops; the
// connection's handler looks up every forwarded channel here. By default a mapped
// channel is relayed to 127.0.0.1:<local port>; a sink, when set, receives the channel
// instead (the tunnels may want to count or label it).
class RemoteForwards {
public:
    using Sink = std::function<void(std::unique_ptr<Channel>, ForwardedOrigin)>;

    void add(std::uint32_t remote_port, std::uint16_t local_port);
    void remove(std::uint32_t remote_port);
    std::optional<std::uint16_t> lookup(std::uint32_t remote_port) const;
    std::map<std::uint32_t, std::uint16_t> snapshot() const;

    void set_sink(Sink sink);
    Sink sink() const;

private:
    mutable std::mutex m_mutex;  // guards both fields
    std::map<std::uint32_t, std::uint16_t> m_map;
    Sink m_sink;
};

struct SshConnection {
    // The profile's text `id`, empty when it has none.
    std::string server_id;
    // The final server's known-hosts key ("{host}:{port}"), empty when not known; what is
    // pinned behind this server (an RDP server's certificate) is kept under it.
    std::string known_hosts_key;
    // The jump-host connections that carry this one, first hop first. Empty for a direct one.
    std::vector<std::shared_ptr<SshClient>> hops;
    // The final connection. The loop thread serialises every operation on it, so
    // channel opens need no lock of their own.
    std::shared_ptr<SshClient> client;
    // Extra SFTP channels that large uploads hold beside their jobs' own sessions, so the
    // transfers of this connection stay within their share of the server's sessions.
    std::atomic<int> transfer_lanes{0};

    // The terminal's shell pump fills this once its queue exists; batch connections
    // leave it empty.
    void set_shell_input(ShellInputSender sender);
    // Hands input to the pump; false when there is none or it is gone.
    bool send_shell_input(ShellInput input) const;
    bool has_shell_input() const;

    std::shared_ptr<RemoteForwards> remote_forwards = std::make_shared<RemoteForwards>();
    std::shared_ptr<std::atomic<bool>> closed_by_user = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(true);

    // Raised once by the teardown; remote commands, relays and streams stop on it.
    void raise_close_signal();
    // A fresh receiver; it sees a raise that happened before it was taken.
    CancelWatch close_watch() const;
    bool close_raised() const;

    // The file-access layer's choice for this connection: SCP (true) or SFTP (false),
    // made at its first file operation and kept.
    std::optional<bool> use_scp() const;
    void set_use_scp(bool scp);

    // A connection with its close signal ready.
    static std::shared_ptr<SshConnection> create(std::string server_id, std::vector<std::shared_ptr<SshClient>> hops,
                                                 std::shared_ptr<SshClient> client);

    struct CloseState;
    std::shared_ptr<CloseState> close_state;

private:
    mutable std::mutex m_mutex;  // guards m_shell_input and m_use_scp
    ShellInputSender m_shell_input;
    std::optional<bool> m_use_scp;
};

// The descriptions of an orderly SSH disconnect: a terminal session's connection (and
// any other's) and a desktop's dedicated one.
inline constexpr std::string_view kSessionGoodbye = "session close";
inline constexpr std::string_view kDesktopGoodbye = "desktop closed";

// The orderly end of a connection the caller owns: the client first, then the hops
// from the one nearest the target outwards, each saying `goodbye`. Never fails.
void disconnect_connection(std::vector<std::shared_ptr<SshClient>> hops, std::shared_ptr<SshClient> client,
                           std::string_view goodbye = kSessionGoodbye);

}  // namespace vornik::ssh
