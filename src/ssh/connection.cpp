#include "ssh/connection.hpp"

namespace vornik::ssh {

void RemoteForwards::add(std::uint32_t remote_port, std::uint16_t local_port) {
    std::lock_guard lock(m_mutex);
    m_map[remote_port] = local_port;
}

void RemoteForwards::remove(std::uint32_t remote_port) {
    std::lock_guard lock(m_mutex);
    m_map.erase(remote_port);
}

std::optional<std::uint16_t> RemoteForwards::lookup(std::uint32_t remote_port) const {
    std::lock_guard lock(m_mutex);
    auto it = m_map.find(remote_port);
    if (it == m_map.end()) return std::nullopt;
    return it->second;
}

std::map<std::uint32_t, std::uint16_t> RemoteForwards::snapshot() const {
    std::lock_guard lock(m_mutex);
    return m_map;
}

void RemoteForwards::set_sink(Sink sink) {
    std::lock_guard lock(m_mutex);
    m_sink = std::move(sink);
}

RemoteForwards::Sink RemoteForwards::sink() const {
    std::lock_guard lock(m_mutex);
    return m_sink;
}

// The signal and one receiver kept for the connection's whole life: a signal with no
// receiver left would ignore the raise, and later receivers would miss it.
struct SshConnection::CloseState {
    std::mutex mutex;  // guards `signal` while it is raised
    CancelSignal signal;
    CancelWatch keeper;
    CloseState(std::pair<CancelSignal, CancelWatch> p) : signal(std::move(p.first)), keeper(std::move(p.second)) {}
};

std::shared_ptr<SshConnection> SshConnection::create(std::string server_id, std::vector<std::shared_ptr<SshClient>> hops,
                                                     std::shared_ptr<SshClient> client) {
    auto c = std::make_shared<SshConnection>();
    c->server_id = std::move(server_id);
    c->hops = std::move(hops);
    c->client = std::move(client);
    c->close_state = std::make_shared<CloseState>(CancelSignal::create());
    return c;
}

void SshConnection::set_shell_input(ShellInputSender sender) {
    std::lock_guard lock(m_mutex);
    m_shell_input = std::move(sender);
}

bool SshConnection::send_shell_input(ShellInput input) const {
    ShellInputSender sender;
    {
        std::lock_guard lock(m_mutex);
        sender = m_shell_input;
    }
    return sender && sender(std::move(input));
}

bool SshConnection::has_shell_input() const {
    std::lock_guard lock(m_mutex);
    return static_cast<bool>(m_shell_input);
}

void SshConnection::raise_close_signal() {
    std::lock_guard lock(close_state->mutex);
    close_state->signal.cancel();
}

CancelWatch SshConnection::close_watch() const { return close_state->keeper; }

bool SshConnection::close_raised() const { return close_state->keeper.cancelled(); }

std::optional<bool> SshConnection::use_scp() const {
    std::lock_guard lock(m_mutex);
    return m_use_scp;
}

void SshConnection::set_use_scp(bool scp) {
    std::lock_guard lock(m_mutex);
    m_use_scp = scp;
}

void disconnect_connection(std::vector<std::shared_ptr<SshClient>> hops, std::shared_ptr<SshClient> client, std::string_view goodbye) {
    // Stopping a loop sends the disconnect and waits for its thread; the target goes
    // first so that no hop is cut under a connection it still carries.
    if (client) {
        client->loop()->set_goodbye(std::string(goodbye));
        client->loop()->stop();
    }
    for (auto it = hops.rbegin(); it != hops.rend(); ++it) {
        if (!*it) continue;
        (*it)->loop()->set_goodbye(std::string(goodbye));
        (*it)->loop()->stop();
    }
}

}  // namespace vornik::ssh
