#include "ssh/loop.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cerrno>
#include <cstring>
#include <limits>

#include <libssh/callbacks.h>
#include <openssl/crypto.h>

#include "core/sys_error.hpp"
#include "ssh/read_ahead.hpp"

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

constexpr std::size_t kBridgeBuffer = 256 * 1024;  // per direction from a descriptor, before we stop reading
constexpr std::size_t kSpareRead = 256 * 1024;     // the read buffer kept between reads at most
constexpr std::size_t kMaxWrite = 1 << 20;          // one write call; libssh cuts it into packets
constexpr int kSessionPolls = 512;                  // socket reads of libssh per turn at most
constexpr std::uint64_t kLibsshReadSize = 4096;     // what libssh asks of its socket in one read

// The window top-ups of one bulk stream (see `bulk_ask`).
struct BulkAsk {
    std::size_t opened = 0;   // what the last top-up opened (0: none yet)
    std::size_t unasked = 0;  // bytes read since
};
// How much a read of a bulk channel asks for. libssh opens the window up to what a read
// asks for, less what it holds, and sends the server an adjustment each time that is
// more than the window left: asking for the whole room on every read sent one message
// per piece read (thousands a second on a fast download, each encrypted, sent and
// handled by the server). So a read asks for the whole room only once half of what the
// last such read opened has been read since, and otherwise for what libssh holds. A
// room cut short by a lagging consumer opens less, so the next top-up comes sooner.
std::size_t bulk_ask(BulkAsk& a, std::size_t room, int held) {
    if (a.unasked < a.opened / 2 && held > 0) return std::min<std::size_t>(room, static_cast<std::size_t>(held));
    a.unasked = 0;
    a.opened = room > static_cast<std::size_t>(held) ? room - static_cast<std::size_t>(held) : 0;
    return room;
}

// The loop threads still running; never destroyed, as the threads may outlive main.
struct LoopThreads {
    std::mutex mutex;
    std::condition_variable ended;
    int running = 0;
};
LoopThreads& loop_threads() {
    static auto* t = new LoopThreads();
    return *t;
}

}  // namespace

bool wait_for_ssh_loops(std::chrono::milliseconds bound) {
    auto& t = loop_threads();
    std::unique_lock lock(t.mutex);
    return t.ended.wait_for(lock, bound, [&] { return t.running == 0; });
}

void keep_tls_library_until_exit() { OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr); }

struct SshLoop::ChanRec {
    ssh_channel ch = nullptr;
    std::shared_ptr<ChannelState> st;
    ssh_channel_callbacks_struct cb{};
    bool bridged = false;  // read by a bridge instead of into `st`
    bool taken = false;    // the data callback appended to `st` since the last turn
    std::string sending;   // taken from `st->in`, sent from `sent` on
    std::size_t sent = 0;
    BulkAsk asks[2];  // the bulk window's top-ups, per stream
    // A default-window channel: libssh may hold data of the stream that the data
    // callback left to it (the reader's hold was full). Only then does a turn ask
    // libssh for it: every such question on an empty buffer is a poll of the socket.
    bool held_in_libssh[2] = {true, true};
};

// The owners' handle: when the last owner lets go, the loop is asked to end (and,
// off the loop thread, waited for). The thread keeps the object itself until its run
// returns.
struct SshLoop::Owner {
    std::shared_ptr<SshLoop> loop;
    ~Owner() { loop->stop(); }
};

namespace {

// The bytes a bridge holds toward one side: read in straight at the end, written out
// from the front. The storage is one block of the direction's bound, taken at the
// first read and kept while the bridge lives (pages are touched only as far as data
// ever reached); a partial write moves nothing, and the unsent rest is moved to the
// front only when that costs less than what was sent before it.
class BridgeBytes {
public:
    std::size_t size() const { return m_end - m_begin; }
    bool empty() const { return m_end == m_begin; }
    const char* data() const { return m_bytes.get() + m_begin; }
    // Where up to the returned count of bytes may be read in (0: full for now), with
    // the whole held at most `bound`.
    std::size_t room(std::size_t bound, char*& at) {
        // A small bound gets twice its size: then a partial write never leaves the
        // reading side without room while less than the bound is held.
        if (!m_bytes || m_cap < bound) grow(bound < kTwiceBelow ? 2 * bound : bound);
        if (m_begin == m_end) m_begin = m_end = 0;
        std::size_t held = size();
        if (held >= bound) return 0;
        if (m_cap - m_end < bound - held && m_begin >= held) {
            std::memmove(m_bytes.get(), m_bytes.get() + m_begin, held);
            m_begin = 0;
            m_end = held;
        }
        at = m_bytes.get() + m_end;
        return std::min(m_cap - m_end, bound - held);
    }
    // Whether `room` would give any now: the descriptor is worth polling for reading.
    bool can_take(std::size_t bound) const {
        std::size_t held = size();
        if (held >= bound) return false;
        if (!m_bytes || held == 0 || m_cap < (bound < kTwiceBelow ? 2 * bound : bound)) return true;
        return m_cap > m_end || m_begin >= held;
    }
    void commit(std::size_t n) { m_end += n; }
    void consume(std::size_t n) {
        m_begin += n;
        if (m_begin == m_end) m_begin = m_end = 0;
    }
    void append(std::string_view bytes) {
        if (bytes.empty()) return;
        grow(size() + bytes.size());
        if (m_cap - m_end < bytes.size()) {
            std::memmove(m_bytes.get(), m_bytes.get() + m_begin, size());
            m_end = size();
            m_begin = 0;
        }
        std::memcpy(m_bytes.get() + m_end, bytes.data(), bytes.size());
        m_end += bytes.size();
    }

private:
    static constexpr std::size_t kTwiceBelow = 1 << 20;
    // At least `cap` bytes of storage, the held bytes kept.
    void grow(std::size_t cap) {
        if (m_bytes && m_cap >= cap) return;
        std::unique_ptr<char[]> bigger(new char[cap]);
        if (m_bytes) std::memcpy(bigger.get(), m_bytes.get() + m_begin, size());
        m_end = size();
        m_begin = 0;
        m_bytes = std::move(bigger);
        m_cap = cap;
    }
    std::unique_ptr<char[]> m_bytes;
    std::size_t m_cap = 0, m_begin = 0, m_end = 0;
};

}  // namespace

struct SshLoop::Bridge {
    BridgeEnd a, b;
    std::vector<Fd> owned;
    std::shared_ptr<std::atomic<std::int64_t>> rx;
    BridgeBytes to_a, to_b;
    bool a_eof = false, b_eof = false;
    BulkAsk a_asks, b_asks;  // the window top-ups of a channel end
    bool done = false;
    BridgeMode mode = BridgeMode::Transport;
    bool a_shut = false, b_shut = false;  // end of file passed on (half-close mode)
    bool carries_self = false;  // the transport of this loop's own session
};

TransportHold::~TransportHold() {
    if (previous && previous_channel >= 0) {
        // The carried session's goodbye may still be on its way through the bridge:
        // the channel closes once the bridge has passed everything on (or gave up).
        int id = previous_channel;
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        previous->post([id, until](SshLoop& loop, bool stopping) {
            // The hop's server forwards what the channel carried only while the channel
            // lives: closing it (or this hop's own goodbye) before the server has ended
            // it from its side can drop the carried session's goodbye unsent.
            bool waiting = loop.bridge_carries(id) || !loop.peer_ended(id);
            if (!stopping && waiting && std::chrono::steady_clock::now() < until) return false;
            loop.close_channel(id);
            return true;
        });
    }
    if (proxy) proxy->kill(SIGKILL);
}

Result<std::shared_ptr<SshLoop>> SshLoop::create(KeepaliveSettings keepalive, Fd socket) {
    static const int init = ssh_init();
    (void)init;
    read_ahead::install();
    std::shared_ptr<SshLoop> loop(new SshLoop(keepalive));
    Fd libssh_end;
    if (socket) {
        loop->m_direct = true;
        libssh_end = std::move(socket);
        set_nonblocking(libssh_end.get());
        ::fcntl(libssh_end.get(), F_SETFD, FD_CLOEXEC);  // no child of ours inherits the connection
    } else {
        int sv[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
            return fail(fmt::format("socketpair: {}", last_os_error_text()));
        libssh_end = Fd(sv[0]);
        loop->m_transport_end = Fd(sv[1]);
        loop->m_transport_end_fd = sv[1];
        set_nonblocking(sv[1]);
    }
    int wfd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wfd < 0) return fail(fmt::format("eventfd: {}", last_os_error_text()));
    loop->m_wake = Fd(wfd);
    loop->m_session = ssh_new();
    if (!loop->m_session) return fail("ssh_new");
    // The loop closes the descriptor at its end, unless libssh already has (see
    // track_session_fd).
    socket_t fd = libssh_end.release();
    loop->m_session_fd = fd;
    read_ahead::attach(fd);
    ssh_options_set(loop->m_session, SSH_OPTIONS_FD, &fd);
    ssh_set_blocking(loop->m_session, 0);
    // What the session reads counts as a sign of life for the keepalive, with or
    // without a bridge in between.
    ssh_set_counters(loop->m_session, &loop->m_socket_counter, &loop->m_raw_counter);
    ssh_callbacks_init(&loop->m_session_cb);
    loop->m_session_cb.userdata = loop.get();
    loop->m_session_cb.channel_open_request_auth_agent_function = &SshLoop::on_agent_open;
    ssh_set_callbacks(loop->m_session, &loop->m_session_cb);
    loop->m_self = loop;
    auto owner = std::make_shared<Owner>();
    owner->loop = loop;
    std::shared_ptr<SshLoop> handle(owner, loop.get());
    loop->m_outer = handle;
    {
        std::lock_guard lock(loop_threads().mutex);
        ++loop_threads().running;
    }
    loop->m_thread = std::thread([inner = loop]() mutable {
        inner->run();
        inner.reset();  // may be the last reference: the loop is freed here, after its run
        // The thread's TLS-library state is freed now rather than by the thread's exit
        // handlers: once the count below reaches zero main may return, and the
        // library's exit cleanup would free the same state a second time.
        OPENSSL_thread_stop();
        auto& t = loop_threads();
        std::lock_guard lock(t.mutex);
        if (--t.running == 0) t.ended.notify_all();
    });
    return handle;
}

SshLoop::SshLoop(KeepaliveSettings keepalive)
    : m_keepalive(keepalive), m_rx_stamp(std::make_shared<std::atomic<std::int64_t>>(now_ns())) {}

SshLoop::~SshLoop() {
    stop();
    if (m_event) ssh_event_free(m_event);
    if (m_session) ssh_free(m_session);
    if (m_session_fd >= 0) {  // a loop that never ran
        read_ahead::detach(m_session_fd);
        ::close(m_session_fd);
    }
}

std::shared_ptr<SshLoop> SshLoop::shared_from_this() const {
    if (auto h = m_outer.lock()) return h;
    return m_self.lock();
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

void SshLoop::set_goodbye(std::string description) {
    std::lock_guard lock(m_mutex);
    m_goodbye = std::move(description);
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
    // Data of a default-window channel is taken as each packet arrives, while the
    // reader's hold has room: libssh then keeps nothing, and its window is reopened
    // only as the data is taken. Once the hold is full nothing is taken, libssh keeps
    // the rest and (with its buffer counted) stops reopening the window, so the server
    // is held back after one window; `turn_channels` drains that rest when room comes.
    rec->cb.channel_data_function = [](ssh_session, ssh_channel, void* data, std::uint32_t len, int is_stderr,
                                       void* ud) -> int {
        auto* r = static_cast<ChanRec*>(ud);
        if (len == 0) return 0;
        if (r->bridged) {
            r->held_in_libssh[is_stderr ? 1 : 0] = true;
            return 0;
        }
        std::lock_guard l(r->st->mutex);
        if (r->st->window != 0) {
            r->held_in_libssh[is_stderr ? 1 : 0] = true;
            return 0;
        }
        std::string_view bytes(static_cast<const char*>(data), len);
        if (auto& tail = is_stderr ? r->st->err_tail : r->st->out_tail) {
            // Kept as a tail: taken whole at once, and the reader only waits for the end.
            tail->append(bytes);
            r->held_in_libssh[is_stderr ? 1 : 0] = false;
            return static_cast<int>(len);
        }
        auto& to = is_stderr ? r->st->err : r->st->out;
        // Straight to a sink with room when nothing waits before the packet.
        // (The sink's lock is taken under the state's: never the other way round.)
        if (auto* sink = r->st->sink.get(); sink && r->st->out.empty() && r->st->err.empty() && sink->room() >= len) {
            sink->take(bytes);
            r->taken = true;
            r->held_in_libssh[is_stderr ? 1 : 0] = false;
            return static_cast<int>(len);
        }
        const std::size_t keep = r->st->keep ? r->st->keep : kChannelBuffer;
        if (to.size() >= keep) {
            r->st->held_back = true;
            r->held_in_libssh[is_stderr ? 1 : 0] = true;
            return 0;
        }
        // libssh hands the callback all it holds of the stream: taken whole, it holds none.
        to.append(bytes);
        r->taken = true;
        r->held_in_libssh[is_stderr ? 1 : 0] = false;
        return static_cast<int>(len);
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
    std::erase(m_ended_carriers, id);
    {
        std::lock_guard l(rec->st->mutex);
        rec->st->released = true;
        rec->st->notify.notify_all();
    }
    m_channels.erase(it);
}

bool SshLoop::peer_ended(int channel) {
    auto it = m_channels.find(channel);
    if (it == m_channels.end() || m_dead) return true;
    ssh_channel ch = it->second->ch;
    if (!ssh_channel_is_open(ch) || ssh_channel_is_closed(ch)) return true;
    // Nobody reads the channel once its session has ended: what is still buffered
    // only hides the end of file behind it.
    while (ssh_channel_poll(ch, 0) > 0)
        if (read_bulk(ch, kBridgeBuffer, 0) <= 0) break;
    while (ssh_channel_poll(ch, 1) > 0)
        if (read_bulk(ch, kBridgeBuffer, 1) <= 0) break;
    return ssh_channel_is_eof(ch) != 0;
}

bool SshLoop::bridge_carries(int channel) const {
    for (auto& b : m_bridges)
        if (!b->done && (b->a.channel == channel || b->b.channel == channel)) return true;
    return false;
}

std::size_t SshLoop::bridge_held(int channel) const {
    std::size_t held = 0;
    for (auto& b : m_bridges)
        if (!b->done && (b->a.channel == channel || b->b.channel == channel)) held += b->to_a.size() + b->to_b.size();
    return held;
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
    // forwarded-tcpip opens wait in libssh's message queue until accepted here. Asking
    // polls the socket, so it is asked every turn only once the server was asked to
    // forward a port (before that it opens none); otherwise once a second, to turn
    // away an open nobody asked for.
    const auto now = std::chrono::steady_clock::now();
    if (!m_forwards_asked && now < m_next_forward_check) return;
    m_next_forward_check = now + std::chrono::seconds(1);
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
    br->carries_self = m_transport_end_fd >= 0 && (a.read_fd == m_transport_end_fd || b.read_fd == m_transport_end_fd);
    for (int fd : {a.read_fd, a.write_fd, b.read_fd, b.write_fd})
        if (fd >= 0) set_nonblocking(fd);
    // Data the channel received before the bridge existed (the peer's banner, say)
    // was read into its state: it goes first. So does what was queued for sending on
    // the channel and is not sent yet (a SOCKS5 client's bytes after its request).
    auto adopt = [&](int ch, BridgeBytes& from_channel, BridgeBytes& to_channel) {
        auto it = m_channels.find(ch);
        if (it == m_channels.end()) return;
        auto& rec = *it->second;
        rec.bridged = true;
        std::string unsent = rec.sent < rec.sending.size() ? rec.sending.substr(rec.sent) : std::string();
        rec.sending.clear();
        rec.sent = 0;
        std::lock_guard l(rec.st->mutex);
        from_channel.append(rec.st->out);
        rec.st->out.clear();
        unsent += rec.st->in;
        rec.st->in.clear();
        to_channel.append(unsent);
    };
    adopt(a.channel, br->to_b, br->to_a);
    adopt(b.channel, br->to_a, br->to_b);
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

void SshLoop::turn_session() {
    if (!m_connected || m_dead) return;
    // A turn that follows the last at once, without a poll between, finds nothing
    // new on a socket the last one read empty: what came since makes the poll before
    // the loop sleeps return at once. Only one turn in a row passes it by, so a loop
    // kept busy by other work (a bridge's upload) still reads the socket every other turn.
    if (m_session_drained && !m_polled) {
        m_polled = true;
        return;
    }
    m_polled = false;
    m_session_drained = false;
    // libssh reads its socket a few KiB at a time, one read per poll: read on while
    // the reads come back full, so a busy connection is drained in one turn instead of
    // one piece per wake-up. A shorter read emptied the socket, and a poll after it
    // would only say so.
    for (int i = 0; i < kSessionPolls; ++i) {
        const std::uint64_t before = m_socket_counter.in_bytes;
        if (ssh_event_dopoll(m_event, 0) != SSH_OK || m_socket_counter.in_bytes - before < kLibsshReadSize) {
            m_session_drained = true;
            break;
        }
    }
}

// A read that tops the channel's window up to `count` (less what libssh holds):
// libssh grows the window to what a read asks for, and no further.
int SshLoop::read_bulk(ssh_channel ch, std::size_t count, int is_err) {
    if (m_scratch_size < count) {
        m_scratch.reset();  // the old buffer goes first, so both are never held at once
        m_scratch.reset(new char[count]);
        m_scratch_size = count;
    }
    return ssh_channel_read_timeout(ch, m_scratch.get(), static_cast<std::uint32_t>(count), is_err, 0);
}

void SshLoop::turn_channels() {
    for (auto& [id, rec] : m_channels) {
        if (rec->bridged) continue;
        auto& st = *rec->st;
        std::size_t window, keep;
        {
            std::lock_guard l(st.mutex);
            window = st.window;
            keep = st.keep;
        }
        std::size_t limit = window ? window : keep ? keep : kChannelBuffer;
        bool changed = std::exchange(rec->taken, false);
        bool stopped_full = false;
        // What waits for a sink goes as far as its room does, before the reads below
        // (which fill the hold again) and after them.
        auto feed_sink = [&] {
            std::lock_guard l(st.mutex);
            if (!st.sink) return;
            for (auto* from : {&st.out, &st.err}) {
                while (!from->empty()) {
                    const std::size_t n = std::min(st.sink->room(), from->size());
                    if (n == 0) return;
                    st.sink->take(std::string_view(*from).substr(0, n));
                    from->erase(0, n);
                    changed = true;
                }
            }
        };
        feed_sink();
        // What a read brought, to the reader: to its tail when it has one, else swapped in
        // whole where nothing waits (no copy), else appended.
        auto hand_over = [&](std::string& chunk, int is_err) {
            std::lock_guard l(st.mutex);
            auto& to = is_err ? st.err : st.out;
            if ((is_err ? st.err_tail : st.out_tail) != nullptr) st.take(is_err != 0, chunk);
            else if (to.empty()) to.swap(chunk);
            else to.append(chunk);
            changed = true;
        };
        for (int is_err = 0; is_err < 2 && !m_dead; ++is_err) {
            while (true) {
                std::size_t held;
                {
                    std::lock_guard l(st.mutex);
                    held = (is_err ? st.err : st.out).size();
                }
                if (held >= limit) {
                    stopped_full = true;
                    break;
                }
                int n = 0;
                if (window == 0) {
                    // All that libssh holds, in one read: libssh opens its window again
                    // after every read, so a read that left data behind would let the
                    // server send more on top of it, and a lagging reader's buffer in
                    // libssh would grow by a window per read, without bound.
                    // Read outside the state's lock (libssh runs the channel's callbacks,
                    // which take it, while it reads); the buffer is handed over whole
                    // when the reader has taken everything, and kept for the next read.
                    if (!rec->held_in_libssh[is_err]) break;
                    int avail = ssh_channel_poll(rec->ch, is_err);
                    if (avail <= 0) {
                        rec->held_in_libssh[is_err] = false;
                        break;
                    }
                    std::string chunk = std::move(m_read_spare);
                    chunk.resize(static_cast<std::size_t>(avail));
                    n = ssh_channel_read_timeout(rec->ch, chunk.data(), static_cast<std::uint32_t>(avail), is_err, 0);
                    chunk.resize(static_cast<std::size_t>(std::max(n, 0)));
                    if (n > 0) {
                        hand_over(chunk, is_err);
                    }
                    // A spare as large as a whole libssh window is let go, so a quiet
                    // session does not keep its flood's peak.
                    chunk.clear();
                    if (chunk.capacity() <= kSpareRead) m_read_spare = std::move(chunk);
                    if (n <= 0) break;
                } else {
                    int avail = ssh_channel_poll(rec->ch, is_err);
                    if (avail <= 0) break;
                    auto& asks = rec->asks[is_err];
                    const std::size_t ask = bulk_ask(asks, limit - held, avail);
                    // Straight into a buffer that is handed to the reader whole when it
                    // has taken everything (it has, while it keeps up): the bytes are
                    // copied once out of libssh and no more. Read outside the state's
                    // lock, as above. The read asks for `ask`, not the size handed to the
                    // operation: GCC 12's library hands it the grown capacity, and a read
                    // of that much would open the window past the stream's room.
                    std::string chunk = std::move(m_bulk_spare);
                    chunk.resize_and_overwrite(ask, [&](char* at, std::size_t) {
                        n = ssh_channel_read_timeout(rec->ch, at, static_cast<std::uint32_t>(ask), is_err, 0);
                        return static_cast<std::size_t>(std::max(n, 0));
                    });
                    if (n > 0) {
                        asks.unasked += static_cast<std::size_t>(n);
                        hand_over(chunk, is_err);
                    }
                    chunk.clear();
                    if (chunk.capacity() <= kBulkWindow) m_bulk_spare = std::move(chunk);
                    if (n <= 0) break;
                }
            }
        }
        feed_sink();
        bool eof = ssh_channel_is_eof(rec->ch) != 0;
        bool closed = ssh_channel_is_closed(rec->ch) != 0;
        // Asked before the lock: libssh may handle packets here, and the channel's
        // callbacks take the lock.
        const bool drained = eof && ssh_channel_poll(rec->ch, 0) <= 0;
        std::lock_guard l(st.mutex);
        // Full now: the reader wakes us when it takes. Taken meanwhile: no wake will come,
        // so look again before sleeping.
        if (st.out.size() >= limit || st.err.size() >= limit) st.held_back = true;
        else if (stopped_full) m_progress = true;
        // EOF and close count only once the buffered data has been read out.
        bool ended = false;
        if (drained && !st.eof) {
            st.eof = true;
            ended = true;
        }
        if (closed && !st.closed && st.out.size() < limit && st.err.size() < limit) {
            st.closed = true;
            ended = true;
        }
        if (changed || ended) m_progress = true;
        // A sink's reader hears of data only once the end has come (it waits for the
        // last of it); any other reader of every change.
        const bool tell = ended || (changed && (!st.sink || st.eof || st.closed));
        if (tell || st.exit_status) st.notify.notify_all();
    }
}

void SshLoop::turn_writes() {
    for (auto& [id, rec] : m_channels) {
        if (rec->bridged) continue;
        auto& st = *rec->st;
        bool changed = false;
        std::string error;
        while (!m_dead) {
            if (rec->sent >= rec->sending.size()) {
                // Take the whole queue at once (a swap, no copy); the writer fills the
                // emptied buffer again.
                std::lock_guard l(st.mutex);
                if (st.in.empty() || !st.write_error.empty()) break;
                rec->sending.swap(st.in);
                st.in.clear();
                rec->sent = 0;
                changed = true;
            }
            // A server that closed the channel never opens its window again: what waits
            // to go can only fail, and a writer waiting for room would wait for ever.
            if (ssh_channel_is_closed(rec->ch)) {
                error = "Remote channel is closed";
                break;
            }
            std::uint32_t win = ssh_channel_window_size(rec->ch);
            if (win == 0) break;
            auto len = std::min<std::size_t>({rec->sending.size() - rec->sent, win, kMaxWrite});
            int n = ssh_channel_write(rec->ch, rec->sending.data() + rec->sent, static_cast<std::uint32_t>(len));
            if (n == SSH_ERROR) {
                error = ssh_get_error(m_session);
                break;
            }
            if (n <= 0) break;
            rec->sent += static_cast<std::size_t>(n);
            changed = true;
        }
        bool send_eof = false;
        {
            std::lock_guard l(st.mutex);
            if (!error.empty()) {
                st.write_error = error;
                st.in.clear();
                rec->sending.clear();
                rec->sent = 0;
            }
            send_eof = st.eof_wanted && !st.eof_sent && st.write_error.empty() && st.in.empty() &&
                       rec->sent >= rec->sending.size() && !m_dead;
        }
        // Not under the state's lock: sending the end flushes the session, which can
        // handle arriving packets and so run this channel's data callback, which takes
        // that lock itself.
        if (send_eof) {
            int rc = ssh_channel_send_eof(rec->ch);
            std::lock_guard l(st.mutex);
            if (rc == SSH_OK) {
                st.eof_sent = true;
                changed = true;
            } else if (rc != SSH_AGAIN) {
                st.write_error = ssh_get_error(m_session);
                changed = true;
            }
        }
        if (changed || !error.empty()) {
            m_progress = true;
            std::lock_guard l(st.mutex);
            st.notify.notify_all();
        }
    }
}

void SshLoop::turn_bridges() {
    auto pump_in = [&](const BridgeEnd& from, BridgeBytes& into, bool& eof, BulkAsk& asks) {
        std::size_t before = into.size();
        bool had_eof = eof;
        if (from.channel >= 0) {
            // A carried stream: the large window, read straight into the buffer (a
            // read tops the window up to what it asks for).
            while (!eof) {
                ssh_channel ch = channel(from.channel);
                if (!ch || m_dead) { eof = true; break; }
                int avail = ssh_channel_poll(ch, 0);
                if (avail == SSH_EOF || avail < 0) { eof = true; break; }
                if (avail == 0) {
                    if (ssh_channel_is_eof(ch) || ssh_channel_is_closed(ch)) eof = true;
                    break;
                }
                char* at = nullptr;
                std::size_t room = into.room(kBulkWindow, at);
                if (room == 0) break;
                std::size_t ask = bulk_ask(asks, room, avail);
                int n = ssh_channel_read_timeout(ch, at, static_cast<std::uint32_t>(ask), 0, 0);
                if (n < 0) { eof = true; break; }
                if (n == 0) break;
                into.commit(static_cast<std::size_t>(n));
                asks.unasked += static_cast<std::size_t>(n);
            }
        } else {
            while (!eof) {
                char* at = nullptr;
                std::size_t room = into.room(kBridgeBuffer, at);
                if (room == 0) break;
                auto n = ::read(from.read_fd, at, room);
                if (n < 0 && (errno == EAGAIN || errno == EINTR)) break;
                if (n <= 0) { eof = true; break; }
                into.commit(static_cast<std::size_t>(n));
            }
        }
        if (into.size() != before || eof != had_eof) m_progress = true;
    };
    auto pump_out = [&](const BridgeEnd& to, BridgeBytes& from) -> bool {
        bool ok = true;
        bool moved = false;
        while (!from.empty()) {
            if (to.channel >= 0) {
                ssh_channel ch = channel(to.channel);
                if (!ch || m_dead) { ok = false; break; }
                std::uint32_t win = ssh_channel_window_size(ch);
                if (win == 0) break;
                auto len = std::min<std::size_t>({from.size(), win, kMaxWrite});
                int n = ssh_channel_write(ch, from.data(), static_cast<std::uint32_t>(len));
                if (n == SSH_ERROR) { ok = false; break; }
                if (n <= 0) break;
                from.consume(static_cast<std::size_t>(n));
            } else {
                ssize_t n = ::send(to.write_fd, from.data(), from.size(), MSG_NOSIGNAL);
                if (n < 0 && errno == ENOTSOCK) n = ::write(to.write_fd, from.data(), from.size());
                if (n < 0 && (errno == EAGAIN || errno == EINTR)) break;
                if (n <= 0) { ok = false; break; }
                from.consume(static_cast<std::size_t>(n));
            }
            moved = true;
        }
        if (moved) m_progress = true;
        return ok;
    };
    for (auto& br : m_bridges) {
        if (br->done) continue;
        std::size_t before = br->to_a.size();
        pump_in(br->b, br->to_a, br->b_eof, br->b_asks);
        if (br->to_a.size() != before && br->rx) br->rx->store(now_ns());
        pump_in(br->a, br->to_b, br->a_eof, br->a_asks);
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
            m_progress = true;
            if (!br->carries_self)
                for (int ch : {br->a.channel, br->b.channel})
                    if (ch >= 0) m_ended_carriers.push_back(ch);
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
        ++m_turns;
        // The wake-ups are taken before the flag is read: a stop that comes between
        // the two then still finds its wake-up pending for the poll below, where the
        // other order would swallow it and sleep until the next keepalive.
        // One read takes every wake-up an eventfd counts; it is read only when the last
        // poll saw it (or none ran yet), as a read of an empty one is a wasted call.
        if (std::exchange(m_wake_seen, false)) {
            std::uint64_t count;
            (void)!::read(m_wake.get(), &count, sizeof count);
        }
        bool stopping;
        {
            std::lock_guard lock(m_mutex);
            stopping = m_stop;
        }
        if (stopping) break;
        m_progress = false;
        std::uint64_t counted_before = m_socket_counter.in_bytes + m_raw_counter.in_bytes;
        turn_session();
        run_ops(false);
        turn_channels();
        turn_server_channels();
        turn_writes();
        turn_bridges();
        // libssh sends only after its own poll saw the socket writable: what the turn
        // queued (data, window adjustments) goes out now, or waits for POLLOUT below.
        bool write_pending = false;
        if (m_connected && !m_dead) write_pending = ssh_blocking_flush(m_session, 0) == SSH_AGAIN;
        m_sent.store(m_socket_counter.out_bytes);
        track_session_fd();
        std::uint64_t counted = m_socket_counter.in_bytes + m_raw_counter.in_bytes;
        if (counted != m_counted_in) {
            m_counted_in = counted;
            m_received.store(m_raw_counter.in_bytes);
            m_rx_stamp->store(now_ns());
        }
        // libssh read more while the turn ran (a channel's read handles every packet
        // that arrived, for any channel): another turn takes it before we sleep.
        if (counted != counted_before) {
            m_progress = true;
            m_ack_owed = true;
        }
        turn_keepalive();
        if (m_connected && !m_dead) {
            int status = ssh_get_status(m_session);
            if ((status & (SSH_CLOSED | SSH_CLOSED_ERROR)) || !ssh_is_connected(m_session)) {
                const char* msg = ssh_get_error(m_session);
                set_dead(msg && *msg ? msg : "соединение закрыто");
            }
        }

        // The server's socket may have Nagle's algorithm on (sshd turns it off
        // only once a session starts a command, so a hop that only forwards and a
        // tunnel-only connection keep it): its next small packet, a window
        // adjustment the carried session waits for, then waits for our
        // acknowledgement, which the kernel delays by up to 40 ms when we have
        // nothing to send. What arrived is acknowledged at once before the loop
        // sleeps, and at least every millisecond while it is kept busy (once per turn
        // cost a flood one call for every few KiB).
        if (m_ack_owed && m_direct && m_session_fd >= 0) {
            const auto now = std::chrono::steady_clock::now();
            if (!m_progress || now - m_last_quickack >= std::chrono::milliseconds(1)) {
                int one = 1;
                ::setsockopt(m_session_fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
                m_ack_owed = false;
                m_last_quickack = now;
            }
        }
        // A turn that moved data is followed by another at once: a poll that may not
        // wait tells it nothing it will not find out itself, so it is left out (an
        // unread wake-up keeps the eventfd readable for the next poll that waits).
        if (m_progress) continue;
        std::vector<pollfd> fds;
        fds.push_back({m_wake.get(), POLLIN, 0});
        if (!m_dead && m_session_fd >= 0) {
            short events = POLLIN;
            // Output libssh could not write yet (the socket was full) goes when it can.
            if (write_pending) events |= POLLOUT;
            fds.push_back({m_session_fd, events, 0});
        }
        for (auto& br : m_bridges) {
            if (br->a.read_fd >= 0 && !br->a_eof && br->to_b.can_take(kBridgeBuffer)) fds.push_back({br->a.read_fd, POLLIN, 0});
            if (br->b.read_fd >= 0 && !br->b_eof && br->to_a.can_take(kBridgeBuffer)) fds.push_back({br->b.read_fd, POLLIN, 0});
            if (br->a.write_fd >= 0 && !br->to_a.empty()) fds.push_back({br->a.write_fd, POLLOUT, 0});
            if (br->b.write_fd >= 0 && !br->to_b.empty()) fds.push_back({br->b.write_fd, POLLOUT, 0});
        }
        // Otherwise the loop sleeps until real work comes: data on a descriptor, a
        // post or a reader's wake-up, the next keepalive probe. Ops wait on libssh
        // state and on their own deadlines, so while one waits it is re-checked often.
        int timeout = -1;
        // Bytes libssh has not taken from its read-ahead raise no poll of the socket.
        if (m_progress || (m_session_fd >= 0 && read_ahead::pending(m_session_fd))) timeout = 0;
        else if (!m_ops.empty()) timeout = 20;
        else if (!m_connected) timeout = 1000;
        if (m_connected && !m_dead && timeout != 0) {
            auto until = std::chrono::duration_cast<std::chrono::milliseconds>(m_next_probe - std::chrono::steady_clock::now()).count();
            long long cap = timeout < 0 ? std::numeric_limits<int>::max() : timeout;
            timeout = static_cast<int>(std::clamp<long long>(until + 1, 0, cap));
        }
        if (::poll(fds.data(), fds.size(), timeout) > 0 && (fds[0].revents & POLLIN)) m_wake_seen = true;
        m_polled = true;
    }
    finish();
}

// libssh treats a descriptor it was given like one it connects itself: until the
// socket has been seen writable it counts as connecting, and a hang-up or error seen
// then (a server that drops the connection before its greeting, as sshd does beyond
// MaxStartups) makes libssh close it. Otherwise it never closes it (ssh_disconnect
// only lets go of it). Once libssh has held the number and no longer does, the number
// is not ours any more: it may already name another thread's file.
void SshLoop::track_session_fd() {
    if (m_session_fd < 0) return;
    if (ssh_get_fd(m_session) == m_session_fd) m_fd_in_libssh = true;
    else if (m_fd_in_libssh) m_session_fd = -1;
}

void SshLoop::finish() {
    // Orderly end. The carried sessions (whose loops ended first) may have left their
    // goodbye in our bridges: it goes on before their channels close. Then every
    // channel closes, the server gets our own disconnect, and only then does the
    // transport close.
    bool was_connected = m_connected && !m_dead;
    if (was_connected) {
        turn_bridges();
        // Our own goodbye must not overtake a carried one: the hop's server would end
        // on it before forwarding what it already holds for the next hop.
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        auto pending = [&] {
            std::erase_if(m_ended_carriers, [&](int id) { return peer_ended(id); });
            return !m_ended_carriers.empty();
        };
        while (pending() && !m_dead && std::chrono::steady_clock::now() < until) {
            ssh_event_dopoll(m_event, 20);
            turn_bridges();
        }
    }
    run_ops(true);
    for (auto& op : m_ops) op(*this, true);
    m_ops.clear();
    {
        std::lock_guard lock(m_mutex);
        if (!m_dead) m_reason = "соединение закрыто";
    }
    for (auto& [id, rec] : m_channels) {
        std::lock_guard l(rec->st->mutex);
        rec->st->dead = true;
        rec->st->notify.notify_all();
    }
    std::vector<int> ids;
    for (auto& [id, rec] : m_channels) ids.push_back(id);
    for (int id : ids) close_channel(id);
    if (was_connected) {
        ssh_blocking_flush(m_session, 1000);
        // libssh writes only after its own poll has seen the socket writable, and the
        // disconnect lets go of the socket at once: one poll first, or the goodbye
        // stays in libssh's buffer.
        ssh_event_dopoll(m_event, 100);
    }
    track_session_fd();
    // Also for a session that never finished its handshake: libssh lets go of the
    // descriptor there (without closing it).
    if (ssh_get_fd(m_session) != SSH_INVALID_SOCKET) {
        // The server hears why we leave (reason 11, by application) instead of libssh's "Bye Bye".
        std::string goodbye;
        {
            std::lock_guard lock(m_mutex);
            goodbye = m_goodbye;
        }
        ssh_session_set_disconnect_message(m_session, goodbye.c_str());
        ssh_disconnect(m_session);
    }
    // The disconnect did not close the descriptor: the transport closes here, after
    // the goodbye (a bridge carrying us, on this loop or the previous hop's, sees the
    // end at once).
    if (m_session_fd >= 0) {
        read_ahead::detach(m_session_fd);
        ::close(m_session_fd);
        m_session_fd = -1;
    }
    m_dead = true;
    // A bridge that carries this session passes the goodbye on to the carrier.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (std::chrono::steady_clock::now() < until) {
        bool carrying = false;
        for (auto& br : m_bridges) carrying |= br->carries_self && !br->done;
        if (!carrying) break;
        turn_bridges();
        std::vector<pollfd> fds;
        for (auto& br : m_bridges) {
            if (!br->carries_self) continue;
            for (int fd : {br->a.read_fd, br->b.read_fd})
                if (fd >= 0) fds.push_back({fd, POLLIN, 0});
            if (br->a.write_fd >= 0 && !br->to_a.empty()) fds.push_back({br->a.write_fd, POLLOUT, 0});
            if (br->b.write_fd >= 0 && !br->to_b.empty()) fds.push_back({br->b.write_fd, POLLOUT, 0});
        }
        ::poll(fds.data(), fds.size(), 50);
    }
    m_bridges.clear();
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
