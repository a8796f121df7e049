// Turning connection parameters into an authenticated SSH connection: the transport
// of the first hop (TCP or a proxy command), jump hops over a channel of the previous
// hop, the handshake with its host-key check, and the login.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ssh/client.hpp"
#include "ssh/error.hpp"
#include "ssh/handler.hpp"
#include "ssh/known_hosts.hpp"
#include "ssh/params.hpp"
#include "ssh/pause_clock.hpp"
#include <boost/asio/awaitable.hpp>

namespace vornik::ssh {

struct Prompt {
    std::string prompt;
    bool echo = false;
};
// Puts questions to the user and gives the answers (an empty list for a cancel).
using PromptAsk = std::function<boost::asio::awaitable<std::vector<std::string>>(std::vector<Prompt>)>;

// Hooks to the administrator policy; the defaults admit everything.
struct PolicyHooks {
    std::function<bool()> legacy_algorithms_forbidden = [] { return false; };
};

struct ConnectContext {
    std::shared_ptr<PauseClock> clock = PauseClock::create();
    KnownHostsStorage known_hosts = default_known_hosts_storage();
    std::optional<HostKeyAsk> host_key_ask;  // absent: refuse keys not stored
    std::optional<PromptAsk> prompt;         // for the target's login only
    std::function<void(const std::string&)> diagnostic;
    PolicyHooks policy;
    KeepaliveSettings keepalive;
    std::chrono::milliseconds login_limit{30000};
    std::chrono::milliseconds channel_open_limit = kChannelOpenLimit;
    std::chrono::milliseconds agent_reply_time{10000};
    // Server-opened channels of every hop go here; without one they are refused.
    std::shared_ptr<ConnectionHandler> handler;
};

// Checks and substitutes a proxy command, then starts it under /bin/sh -c in its
// own process group. Refuses a host or user that could be read as an option.
Result<std::string> substitute_proxy_command(const std::string& command, const std::string& host, std::uint16_t port,
                                             const std::string& user);

// The handshake of the hop reached first (not logged in).
boost::asio::awaitable<SshResult<std::shared_ptr<SshClient>>> connect_first_hop(const ConnectParams& hop, ConnectContext& ctx);
// A later hop over a direct-tcpip channel of `previous` (not logged in).
boost::asio::awaitable<SshResult<std::shared_ptr<SshClient>>> connect_via_jump(const ConnectParams& hop,
                                                                              const std::shared_ptr<SshClient>& previous,
                                                                              ConnectContext& ctx);

// Logs in on a handshaken connection: true, false (the server refused), or an error.
boost::asio::awaitable<SshResult<bool>> authenticate_with_timeout(SshClient& client, const ConnectParams& hop,
                                                                 ConnectContext& ctx, bool may_prompt);

// The whole walk: every jump (the last first), then the target, each logged in.
// The returned client keeps the hops before it open.
boost::asio::awaitable<SshResult<std::shared_ptr<SshClient>>> connect_ssh(const ConnectParams& target, ConnectContext& ctx);

// The same walk keeping every hop's handle: `hops` first hop first, then the target.
struct ConnectedChain {
    std::vector<std::shared_ptr<SshClient>> hops;
    std::shared_ptr<SshClient> client;
};
boost::asio::awaitable<SshResult<ConnectedChain>> connect_ssh_with_hops(const ConnectParams& target, ConnectContext& ctx);

// The message of a handshake the server ended before its greeting (a refused
// start-up, as sshd's MaxStartups does under many simultaneous logins).
inline constexpr std::string_view kStartupRefused =
    "сервер закрыл соединение до приветствия SSH - он отклонил новое подключение "
    "(слишком много одновременных входов, MaxStartups); повторите попытку";

// The refusal of a login the server did not accept.
SshError auth_rejected_error(const ConnectParams& hop);

// Whether a private-key file's text is protected by a passphrase.
bool private_key_is_encrypted(const std::string& text);

}  // namespace vornik::ssh
