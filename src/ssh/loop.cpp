#include "ssh/loop.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <libssh/callbacks.h>

#include "core/sys_error.hpp"

// Exported by libssh 0.10 but missing from its public header: sends the OpenSSH
// "keepalive@openssh.com" global request with want-reply set.
extern "C" int ssh_send_keepalive(ssh_session session);

namespace vornik::ssh {

namespace {

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void set_nonblocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Signal names of the exit-signal message (RFC 4254 section 6.10) and their Linux numbers.
int signal_number(const char* name) {
    static const std::pair<const char*, int> kSignals[] = {
        {"HUP", SIGHUP}, {"INT", SIGINT}, {"QUIT", SIGQUIT}, {"ILL", SIGILL}, {"ABRT", SIGABRT},
        {"FPE", SIGFPE}, {"KILL", SIGKILL}, {"SEGV", SIGSEGV}, {"PIPE", SIGPIPE}, {"ALRM", SIGALRM},
        {"TERM", SIGTERM}, {"USR1", SIGUSR1}, {"USR2", SIGUSR2}, {"BUS", SIGBUS}, {"TRAP", SIGTRAP},
    };
    if (!name) return 0;
    for (auto& [n, v] : kSignals)
        if (std::strcmp(n, name) == 0) return v;
    return 0;
}

constexpr std::size_t kBridgeBuffer = 256 * 1024;  // per direction, before we stop reading

}  // namespace

struct SshLoop::ChanRec {
    ssh_channel ch = nullptr;
    std::shared_ptr<ChannelState> st;
    ssh_channel_callbacks_struct cb{};
    bool bridged = false;  // read by a bridge instead of into `st`
};

struct SshLoop::Bridge {
    BridgeEnd a, b;
    std::vector<Fd> owned;
    std::shared_ptr<std::atomic<std::int64_t>> rx;
    std::string to_a, to_b;
    bool a_eof = false, b_eof = false;
    bool done = false;
    BridgeMode mode = BridgeMode::Transport;
    bool a_shut = false, b_shut = false;  // end of file passed on (half-close mode)
};

TransportHold::~TransportHold() {
    if (previous && previous_channel >= 0) {
        int id = previous_channel;
        previous->post([id](SshLoop& loop, bool) {
            loop.close_channel(id);
            return true;
        });
    }
    if (proxy) proxy->kill(SIGKILL);
}

Result<std::shared_ptr<SshLoop>> SshLoop::create(KeepaliveSettings keepalive) {
    static const int init = ssh_init();
    (void)init;
    std::shared_ptr<SshLoop> loop(new SshLoop(keepalive));
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return fail(fmt::format("socketpair: {}", last_os_error_text()));
    Fd libssh_end(sv[0]);
    loop->m_transport_end = Fd(sv[1]);
    set_nonblocking(sv[1]);
    int wfd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wfd < 0) return fail(fmt::format("eventfd: {}", last_os_error_text()));
    loop->m_wake = Fd(wfd);
    loop->m_session = ssh_new();
    if (!loop->m_session) return fail("ssh_new");
    // libssh closes the descriptor it was given when the session is freed.
    socket_t fd = libssh_end.release();
    loop->m_session_fd = fd;
    ssh_options_set(loop->m_session, SSH_OPTIONS_FD, &fd);
    ssh_set_blocking(loop->m_session, 0);
    ssh_callbacks_init(&loop->m_session_cb);
    loop->m_session_cb.userdata = loop.get();
    loop->m_session_cb.channel_open_request_auth_agent_function = &SshLoop::on_agent_open;
    ssh_set_callbacks(loop->m_session, &loop->m_session_cb);
    loop->m_thread = std::thread([raw = loop.get()] { raw->run(); });
    return loop;
}

SshLoop::SshLoop(KeepaliveSettings keepalive)
    : m_keepalive(keepalive), m_rx_stamp(std::make_shared<std::atomic<std::int64_t>>(now_ns())) {}

SshLoop::~SshLoop() {
    stop();
    if (m_event) ssh_event_free(m_event);
    if (m_session) ssh_free(m_session);
}

void SshLoop::post(Op op) {
    {
        std::lock_guard lock(m_mutex);
        if (!m_exited) {
            m_posted.push_back(std::move(op));
            std::uint64_t one = 1;
            (void)!::write(m_wake.get(), &one, sizeof one);
            return;
        }
    }
    // The thread is gone: the op learns it from dead() and the stop flag.
    op(*this, true);
}

void SshLoop::wake() {
    std::uint64_t one = 1;
    (void)!::write(m_wake.get(), &one, sizeof one);
}

std::string SshLoop::death_reason() const {
    std::lock_guard lock(m_mutex);
    return m_reason;
}

void SshLoop::set_dead(std::string reason) {
    {
        std::lock_guard lock(m_mutex);
        if (m_dead) return;
        m_reason = std::move(reason);
    }
    m_dead = true;
    for (auto& [id, rec] : m_channels) {
        std::lock_guard l(rec->st->mutex);
        rec->st->dead = true;
        rec->st->notify.notify_all();
    }
}

void SshLoop::mark_connected() {
    m_connected = true;
    if (!m_event) {
        m_event = ssh_event_new();
        ssh_event_add_session(m_event, m_session);
    }
    m_seen_rx = m_rx_stamp->load();
    m_next_probe = std::chrono::steady_clock::now() + m_keepalive.interval;
}

int SshLoop::add_channel(ssh_channel ch, std::shared_ptr<ChannelState> st) {
    auto rec = std::make_unique<ChanRec>();
    rec->ch = ch;
    rec->st = std::move(st);
    ssh_callbacks_init(&rec->cb);
    rec->cb.userdata = rec.get();
    rec->cb.channel_exit_status_function = [](ssh_session, ssh_channel, int status, void* ud) {
        auto* r = static_cast<ChanRec*>(ud);
        std::lock_guard l(r->st->mutex);
        r->st->exit_status = static_cast<std::uint32_t>(status);
    };
    rec->cb.channel_exit_signal_function = [](ssh_session, ssh_channel, const char* sig, int, const char*, const char*, void* ud) {
        auto* r = static_cast<ChanRec*>(ud);
        std::lock_guard l(r->st->mutex);
        r->st->exit_signal = sig ? sig : "";
        // A command ended by a signal did not succeed: report it the way shells do.
        r->st->exit_status = static_cast<std::uint32_t>(128 + signal_number(sig));
    };
    ssh_set_channel_callbacks(ch, &rec->cb);
    int id = m_next_channel++;
    m_channels.emplace(id, std::move(rec));
    return id;
}

ssh_channel SshLoop::channel(int id) const {
    auto it = m_channels.find(id);
    return it == m_channels.end() ? nullptr : it->second->ch;
}

std::shared_ptr<ChannelState> SshLoop::channel_state(int id) const {
    auto it = m_channels.find(id);
    return it == m_channels.end() ? nullptr : it->second->st;
}

void SshLoop::close_channel(int id) {
    auto it = m_channels.find(id);
    if (it == m_channels.end()) return;
    auto& rec = it->second;
    if (!m_dead && ssh_channel_is_open(rec->ch)) ssh_channel_close(rec->ch);
    ssh_remove_channel_callbacks(rec->ch, &rec->cb);
    ssh_channel_free(rec->ch);
    for (auto& b : m_bridges) {
        if (b->a.channel == id || b->b.channel == id) b->done = true;
    }
    m_channels.erase(it);
}

ssh_channel SshLoop::on_agent_open(ssh_session session, void* userdata) {
    auto* self = static_cast<SshLoop*>(userdata);
    if (!self->m_hooks.agent) return nullptr;  // libssh refuses the open
    ssh_channel ch = ssh_channel_new(session);
    if (!ch) return nullptr;
    // libssh confirms the open after we return; the hook runs after the turn.
    self->m_new_agent_channels.push_back(self->add_channel(ch, std::make_shared<ChannelState>()));
    return ch;
}

void SshLoop::turn_server_channels() {
    if (!m_connected || m_dead) return;
    auto agents = std::move(m_new_agent_channels);
    m_new_agent_channels.clear();
    for (int id : agents) {
        if (m_hooks.agent && channel(id)) m_hooks.agent(*this, id);
        else close_channel(id);
    }
    // forwarded-tcpip opens wait in libssh's message queue until accepted here.
    while (true) {
        int port = 0;
        char* originator = nullptr;
        int originator_port = 0;
        ssh_channel ch = ssh_channel_open_forward_port(m_session, 0, &port, &originator, &originator_port);
        ssh_string_free_char(originator);
        if (!ch) break;
        int id = add_channel(ch, std::make_shared<ChannelState>());
        if (m_hooks.forwarded_tcpip) m_hooks.forwarded_tcpip(*this, id, static_cast<std::uint32_t>(port));
        else close_channel(id);
    }
}

void SshLoop::add_bridge(BridgeEnd a, BridgeEnd b, std::vector<Fd> owned, std::shared_ptr<std::atomic<std::int64_t>> rx,
                         BridgeMode mode) {
    auto br = std::make_unique<Bridge>();
    br->mode = mode;
    br->a = a;
    br->b = b;
    br->owned = std::move(owned);
    br->rx = std::move(rx);
    for (int fd : {a.read_fd, a.write_fd, b.read_fd, b.write_fd})
        if (fd >= 0) set_nonblocking(fd);
    // Data the channel received before the bridge existed (the peer's banner, say)
    // was read into its state: it goes first.
    auto adopt = [&](int ch, std::string& toward) {
        auto it = m_channels.find(ch);
        if (it == m_channels.end()) return;
        it->second->bridged = true;
        std::lock_guard l(it->second->st->mutex);
        toward += it->second->st->out;
        it->second->st->out.clear();
    };
    adopt(a.channel, br->to_b);
    adopt(b.channel, br->to_a);
    m_bridges.push_back(std::move(br));
}

void SshLoop::stop() {
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    wake();
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id()) m_thread.join();
    if (m_thread.joinable()) m_thread.detach();
}

void SshLoop::run_ops(bool stopping) {
    {
        std::lock_guard lock(m_mutex);
        for (auto& op : m_posted) m_ops.push_back(std::move(op));
        m_posted.clear();
    }
    // An op may post further ops or touch channels; iterate over a snapshot.
    std::vector<Op> current = std::move(m_ops);
    m_ops.clear();
    for (auto& op : current) {
        if (!op(*this, stopping)) m_ops.push_back(std::move(op));
    }
}

void SshLoop::turn_channels() {
    char buf[32768];
    for (auto& [id, rec] : m_channels) {
        if (rec->bridged) continue;
        auto& st = *rec->st;
        bool changed = false;
        for (int is_err = 0; is_err < 2 && !m_dead; ++is_err) {
            while (true) {
                {
                    std::lock_guard l(st.mutex);
                    if ((is_err ? st.err : st.out).size() >= kChannelBuffer) break;
                }
                int n = ssh_channel_read_nonblocking(rec->ch, buf, sizeof buf, is_err);
                if (n <= 0) break;
                std::lock_guard l(st.mutex);
                (is_err ? st.err : st.out).append(buf, static_cast<std::size_t>(n));
                changed = true;
            }
        }
        bool eof = ssh_channel_is_eof(rec->ch) != 0;
        bool closed = ssh_channel_is_closed(rec->ch) != 0;
        std::lock_guard l(st.mutex);
        // EOF and close count only once the buffered data has been read out.
        if (eof && !st.eof && ssh_channel_poll(rec->ch, 0) <= 0) { st.eof = true; changed = true; }
        if (closed && !st.closed && st.out.size() < kChannelBuffer && st.err.size() < kChannelBuffer) {
            st.closed = true;
            changed = true;
        }
        if (changed || st.exit_status) st.notify.notify_all();
    }
}

void SshLoop::turn_bridges() {
    char buf[32768];
    auto pump_in = [&](const BridgeEnd& from, std::string& into, bool& eof) {
        while (!eof && into.size() < kBridgeBuffer) {
            int n = 0;
            if (from.channel >= 0) {
                ssh_channel ch = channel(from.channel);
                if (!ch || m_dead) { eof = true; break; }
                n = ssh_channel_read_nonblocking(ch, buf, sizeof buf, 0);
                if (n == 0) {
                    if (ssh_channel_is_eof(ch) || ssh_channel_is_closed(ch)) eof = true;
                    break;
                }
                if (n < 0) { eof = true; break; }
            } else {
                n = static_cast<int>(::read(from.read_fd, buf, sizeof buf));
                if (n < 0 && (errno == EAGAIN || errno == EINTR)) break;
                if (n <= 0) { eof = true; break; }
            }
            into.append(buf, static_cast<std::size_t>(n));
        }
    };
    auto pump_out = [&](const BridgeEnd& to, std::string& from) -> bool {
        while (!from.empty()) {
            if (to.channel >= 0) {
                ssh_channel ch = channel(to.channel);
                if (!ch || m_dead) return false;
                std::uint32_t win = ssh_channel_window_size(ch);
                if (win == 0) return true;
                auto len = std::min<std::size_t>({from.size(), win, 32768});
                int n = ssh_channel_write(ch, from.data(), static_cast<std::uint32_t>(len));
                if (n == SSH_ERROR) return false;
                if (n <= 0) return true;
                from.erase(0, static_cast<std::size_t>(n));
            } else {
                ssize_t n = ::send(to.write_fd, from.data(), from.size(), MSG_NOSIGNAL);
                if (n < 0 && errno == ENOTSOCK) n = ::write(to.write_fd, from.data(), from.size());
                if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
                if (n <= 0) return false;
                from.erase(0, static_cast<std::size_t>(n));
            }
        }
        return true;
    };
    for (auto& br : m_bridges) {
        if (br->done) continue;
        std::size_t before = br->to_a.size();
        pump_in(br->b, br->to_a, br->b_eof);
        if (br->to_a.size() != before && br->rx) br->rx->store(now_ns());
        pump_in(br->a, br->to_b, br->a_eof);
        bool ok = pump_out(br->a, br->to_a) && pump_out(br->b, br->to_b);
        if (ok && br->mode == BridgeMode::HalfClose) {
            // Pass each side's end on once its data is out; finish when both have ended.
            auto shut = [&](const BridgeEnd& to, bool& flag) {
                if (flag) return;
                flag = true;
                if (to.channel >= 0) {
                    if (auto c = channel(to.channel); c && !m_dead) ssh_channel_send_eof(c);
                } else if (to.write_fd >= 0) {
                    ::shutdown(to.write_fd, SHUT_WR);
                }
            };
            if (br->a_eof && br->to_b.empty()) shut(br->b, br->b_shut);
            if (br->b_eof && br->to_a.empty()) shut(br->a, br->a_shut);
            if (br->a_shut && br->b_shut) br->done = true;
            if (br->done) {
                br->owned.clear();
                for (int ch : {br->a.channel, br->b.channel})
                    if (ch >= 0) close_channel(ch);
            }
            continue;
        }
        // Once either side ends, the carried session is over: deliver what the other
        // side still has (a disconnect message, say) and close.
        if (!ok || ((br->a_eof || br->b_eof) && br->to_a.empty() && br->to_b.empty())) br->done = true;
        if (br->done) {
            if (br->a.write_fd >= 0) ::shutdown(br->a.write_fd, SHUT_WR);
            for (int ch : {br->a.channel, br->b.channel}) {
                if (ch >= 0) {
                    if (auto c = channel(ch); c && !m_dead) ssh_channel_send_eof(c);
                }
            }
            br->owned.clear();
            if (br->mode == BridgeMode::HalfClose)
                for (int ch : {br->a.channel, br->b.channel})
                    if (ch >= 0) close_channel(ch);
        }
    }
    std::erase_if(m_bridges, [](auto& b) { return b->done; });
}

void SshLoop::turn_keepalive() {
    if (!m_connected || m_dead) return;
    auto now = std::chrono::steady_clock::now();
    auto rx = m_rx_stamp->load();
    if (rx != m_seen_rx) {
        // Any data from the server proves it alive: the count starts again.
        m_seen_rx = rx;
        m_probes = 0;
        m_next_probe = now + m_keepalive.interval;
    }
    if (now < m_next_probe) return;
    if (m_probes >= m_keepalive.max_unanswered) {
        set_dead("сервер не отвечает на keepalive");
        return;
    }
    ssh_send_keepalive(m_session);
    ++m_probes;
    m_next_probe = now + m_keepalive.interval;
}

void SshLoop::run() {
    while (true) {
        bool stopping;
        {
            std::lock_guard lock(m_mutex);
            stopping = m_stop;
        }
        std::uint64_t count;
        while (::read(m_wake.get(), &count, sizeof count) > 0) {
        }
        if (stopping) break;
        if (m_connected && !m_dead) ssh_event_dopoll(m_event, 0);
        run_ops(false);
        turn_channels();
        turn_server_channels();
        turn_bridges();
        turn_keepalive();
        if (m_connected && !m_dead) {
            int status = ssh_get_status(m_session);
            if ((status & (SSH_CLOSED | SSH_CLOSED_ERROR)) || !ssh_is_connected(m_session)) {
                const char* msg = ssh_get_error(m_session);
                set_dead(msg && *msg ? msg : "соединение закрыто");
            }
        }

        std::vector<pollfd> fds;
        fds.push_back({m_wake.get(), POLLIN, 0});
        if (!m_dead) fds.push_back({m_session_fd, POLLIN, 0});
        for (auto& br : m_bridges) {
            if (br->a.read_fd >= 0 && !br->a_eof && br->to_b.size() < kBridgeBuffer) fds.push_back({br->a.read_fd, POLLIN, 0});
            if (br->b.read_fd >= 0 && !br->b_eof && br->to_a.size() < kBridgeBuffer) fds.push_back({br->b.read_fd, POLLIN, 0});
            if (br->a.write_fd >= 0 && !br->to_a.empty()) fds.push_back({br->a.write_fd, POLLOUT, 0});
            if (br->b.write_fd >= 0 && !br->to_b.empty()) fds.push_back({br->b.write_fd, POLLOUT, 0});
        }
        // Ops wait on libssh state and their own deadlines; channels written from a
        // full window wait for an adjustment. Both are re-checked often.
        int timeout = 1000;
        if (!m_ops.empty() || !m_bridges.empty()) timeout = 20;
        if (m_connected && !m_dead) {
            auto until = std::chrono::duration_cast<std::chrono::milliseconds>(m_next_probe - std::chrono::steady_clock::now()).count();
            timeout = static_cast<int>(std::clamp<long long>(until, 0, timeout));
        }
        ::poll(fds.data(), fds.size(), timeout);
    }
    // Orderly end: every waiting op and channel learns that the connection is gone.
    // Channels are freed before the disconnect, which frees libssh's own copies.
    bool was_connected = m_connected && !m_dead;
    set_dead("соединение закрыто");
    run_ops(true);
    for (auto& op : m_ops) op(*this, true);
    m_ops.clear();
    m_bridges.clear();
    std::vector<int> ids;
    for (auto& [id, rec] : m_channels) ids.push_back(id);
    for (int id : ids) close_channel(id);
    if (was_connected) ssh_disconnect(m_session);
    {
        std::lock_guard lock(m_mutex);
        m_exited = true;
        for (auto& op : m_posted) m_ops.push_back(std::move(op));
        m_posted.clear();
    }
    for (auto& op : m_ops) op(*this, true);
    m_ops.clear();
    m_transport.reset();
}

}  // namespace vornik::ssh
