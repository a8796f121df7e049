// One I/O thread per SSH connection. libssh is not thread-safe per session, so the
// thread owns the session and every channel of it; other threads post operations
// and await their completion. A direct TCP connection hands libssh the socket itself;
// any other transport reaches libssh through one end of a socketpair, and the loop
// (or the loop of the previous hop) pumps the other end to the real carrier: a proxy
// command's pipes, or a channel.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <libssh/libssh.h>
#include <libssh/callbacks.h>

#include "core/error.hpp"
#include "core/fd.hpp"
#include "core/notify.hpp"
#include "core/process.hpp"
#include "core/wake.hpp"
#include "ssh/tail_buffer.hpp"
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vornik::ssh {

namespace asio = boost::asio;

struct KeepaliveSettings {
    std::chrono::milliseconds interval{15000};  // silence after which we probe the server
    unsigned max_unanswered = 8;                // probes without any data in between
};

// What a channel has received and what waits to be sent on it, shared between the
// loop and the channel's users.
struct ChannelState {
    std::mutex mutex;  // guards the fields below
    std::string out;   // data not yet taken by the user
    std::string err;   // extended data of type 1 not yet taken
    bool eof = false;
    bool closed = false;  // the server closed the channel
    bool dead = false;    // the connection was lost under the channel
    std::optional<std::uint32_t> exit_status;
    std::optional<std::string> exit_signal;
    AsyncNotify notify;  // raised after every change above and below

    // How much the loop keeps received but untaken, the server's data in flight
    // included: 0 keeps the small default window, so a reader that stops taking data
    // soon holds the server's program back (the terminal relies on it). A bulk
    // stream sets a large one (`SshLoop::kBulkWindow`).
    std::size_t window = 0;
    // A default-window channel: how much the loop takes from libssh before it stops
    // reading (0: `SshLoop::kChannelBuffer`). A reader with a bounded budget of its own
    // (the terminal) keeps this small so the server is held back sooner.
    std::size_t keep = 0;
    // The loop stopped taking data because the reader's hold was full: a reader that
    // takes data wakes the loop only then (a wake-up for every take costs the loop
    // thread, which a fast download waits on, a whole turn each).
    bool held_back = false;
    // A command's output of which only the end is kept: the loop counts and cuts each
    // packet into these as it arrives instead of holding it for the reader, so a reader
    // that lags costs no more than the tails and the server is never held back.
    std::unique_ptr<TailBuffer> out_tail;
    std::unique_ptr<TailBuffer> err_tail;

    // A reader that takes the data on the loop thread instead (the terminal's output
    // pipe): what arrives goes to it, both streams in arrival order, as far as its room
    // goes; the rest waits in `out`/`err` up to `keep`, then in libssh (and so in the
    // server's window) until the reader calls the loop's wake(). No task is woken to
    // move the data: `notify` rings for the end (once nothing waits here any more),
    // the exit status and the loss of the connection.
    struct Sink {
        virtual ~Sink() = default;
        // Bytes it takes now; at 0 it wakes the loop once it has room again.
        virtual std::size_t room() = 0;
        virtual void take(std::string_view bytes) = 0;
    };
    std::shared_ptr<Sink> sink;

    // Received data of one stream: into its tail when it has one, else kept for the reader.
    void take(bool is_err, std::string_view data) {
        if (auto& tail = is_err ? err_tail : out_tail) tail->append(data);
        else (is_err ? err : out).append(data);
    }

    // Data queued for sending; the loop sends it in order, as far as the server's
    // window allows, each turn.
    std::string in;
    bool eof_wanted = false;  // end of data to send once `in` is out
    bool eof_sent = false;
    bool released = false;    // the loop no longer has the channel
    std::string write_error;  // why sending failed; nothing more is sent
};

class SshLoop;

// One end of a byte bridge that the loop pumps.
struct BridgeEnd {
    int read_fd = -1;
    int write_fd = -1;
    int channel = -1;  // a channel id of the loop instead of descriptors
};

// The carrier of a connection, owned by the connection: a child process, and
// whatever keeps the previous hop alive while its channel carries us.
struct TransportHold {
    std::optional<Child> proxy;
    std::shared_ptr<SshLoop> previous;
    int previous_channel = -1;
    ~TransportHold();
};

// How a bridge ends. A transport carries one session: when either side ends, the
// session is over. A relay (a forwarded TCP connection) half-closes like TCP: the end
// of one side reaches the other as end of file, and the other direction goes on.
enum class BridgeMode : std::uint8_t { Transport, HalfClose };

// What the connection does with channels the server opens. Loop thread only. Each
// hook receives a channel already registered on the loop (close it to release it).
struct ServerChannelHooks {
    // forwarded-tcpip, with the port the server says the connection arrived on.
    std::function<void(SshLoop&, int channel, std::uint32_t port)> forwarded_tcpip;
    // auth-agent@openssh.com; without it the open is refused.
    std::function<void(SshLoop&, int channel)> agent;
};

class SshLoop {
public:
    // An operation run on the loop thread, again after every turn until it returns true.
    // `cancelled` asks it to finish at once (it still returns true).
    using Op = std::function<bool(SshLoop&, bool cancelled)>;

    // A new session. Without `socket`, libssh is given one end of a socketpair whose
    // other end `take_transport_end` hands out for a bridge; with it (a connected TCP
    // socket), libssh reads and writes that socket itself.
    //
    // The loop runs until its last owner lets go or `stop` is called. The thread holds
    // the loop itself until its run ends, so an owner dropped on the loop thread (in
    // an op or a hook) never frees the loop under its own run.
    static Result<std::shared_ptr<SshLoop>> create(KeepaliveSettings keepalive = {}, Fd socket = {});
    ~SshLoop();

    // A handle that keeps the loop running (the loop is not running any more when
    // nothing else owns it: then it only keeps the object alive).
    std::shared_ptr<SshLoop> shared_from_this() const;
    // libssh reads the TCP socket itself: no bridge carries this connection.
    bool direct_transport() const { return m_direct; }
    // Turns of the loop so far (each wake-up is one).
    std::uint64_t turns() const { return m_turns.load(); }

    // Loop thread only.
    ssh_session session() const { return m_session; }
    // The socketpair end that carries the transport toward libssh; taken once.
    Fd take_transport_end() { return std::move(m_transport_end); }

    void post(Op op);
    void wake();

    // Runs `fn` on the loop after each turn until it returns a value. Cancelling the
    // awaiting operation (a timer race, a dropped task) cancels the op.
    // (Taken by reference: GCC 12 destroys a coroutine parameter built from a
    // temporary twice, so no coroutine here takes a class type by value.)
    template <typename R, typename Fn>
    asio::awaitable<R> call(Fn&& fn_in);

    // Loop thread only: the session is handshaken (libssh reads through an event).
    void mark_connected();
    bool dead() const { return m_dead.load(); }
    // Payload bytes of the packets this connection has received so far (any thread).
    std::uint64_t received_bytes() const { return m_received.load(); }
    // Bytes this connection has written to its transport so far (any thread).
    std::uint64_t sent_bytes() const { return m_sent.load(); }
    std::string death_reason() const;
    void set_dead(std::string reason);
    // The description of the SSH disconnect this loop sends when it ends (any thread;
    // "session close" unless the owner says otherwise).
    void set_goodbye(std::string description);

    // Loop thread only: channels.
    int add_channel(ssh_channel ch, std::shared_ptr<ChannelState> st);
    ssh_channel channel(int id) const;
    std::shared_ptr<ChannelState> channel_state(int id) const;
    void close_channel(int id);
    // Keeps reading a channel of the default window into its state only while less
    // than this is buffered.
    static constexpr std::size_t kChannelBuffer = 1 << 20;
    // The receive window of bulk streams (tunnels, relays, file transfers, carried
    // hops): enough to keep a fast link busy, and the most a slow reader costs. Not
    // larger: what the window allows beyond the data in flight piles up in the
    // server's buffers, and sshd's cost grows faster than the pile (at 8 MiB a
    // download over a 10 ms round trip, or a reader slowed by a busy machine, could
    // leave sshd copying its buffers for seconds while the stream crawled).
    static constexpr std::size_t kBulkWindow = 4 << 20;
    // A writer waits while this much is queued and not yet sent.
    static constexpr std::size_t kWriteQueue = 4 << 20;
    // Loop thread only: a bridge still carries data through the channel.
    bool bridge_carries(int channel) const;
    // Loop thread only: the bytes the bridges on the channel hold, both ways.
    std::size_t bridge_held(int channel) const;
    // Whether the server has ended a channel that carried another session: its end
    // proves that session's goodbye went through to the next hop.
    bool peer_ended(int channel);

    // Loop thread only: a two-way pump between `a` and `b`. Data from `b` toward `a`
    // counts as received for the keepalive of `rx_owner` (the connection carried).
    void add_bridge(BridgeEnd a, BridgeEnd b, std::vector<Fd> owned, std::shared_ptr<std::atomic<std::int64_t>> rx_stamp,
                    BridgeMode mode = BridgeMode::Transport);

    // Loop thread only: replaces the handling of server-opened channels.
    void set_server_channel_hooks(ServerChannelHooks hooks) { m_hooks = std::move(hooks); }
    // Loop thread only: the server is being asked to forward a port here, so it may
    // open forwarded-tcpip channels from now on (they are looked for every turn).
    void expect_forwarded_channels() { m_forwards_asked = true; }

    // Received-data stamp for this connection's keepalive (nanoseconds, steady clock).
    std::shared_ptr<std::atomic<std::int64_t>> rx_stamp() const { return m_rx_stamp; }
    void hold_transport(std::unique_ptr<TransportHold> hold) { m_transport = std::move(hold); }

    // Sends a disconnect and ends the thread; idempotent. From any thread but the
    // loop's it waits for the end; on the loop thread it only asks for it.
    void stop();

private:
    struct Bridge;
    struct ChanRec;
    struct Owner;
    SshLoop(KeepaliveSettings keepalive);
    void run();
    void finish();
    void turn_session();
    int read_bulk(ssh_channel ch, std::size_t count, int is_err);
    void turn_channels();
    void turn_writes();
    void turn_bridges();
    void turn_keepalive();
    void run_ops(bool stopping);
    void turn_server_channels();
    void track_session_fd();
    static ssh_channel on_agent_open(ssh_session session, void* userdata);

    KeepaliveSettings m_keepalive;
    ssh_session m_session = nullptr;
    ssh_event m_event = nullptr;
    Fd m_transport_end;
    int m_transport_end_fd = -1;  // its number, to know the bridge that carries this session
    // The connection's descriptor while it is ours: libssh closes it itself when the
    // connection ends before the server's greeting (see track_session_fd).
    int m_session_fd = -1;
    bool m_fd_in_libssh = false;  // libssh's socket has held m_session_fd
    bool m_direct = false;
    std::weak_ptr<SshLoop> m_outer;  // the owners' handle
    std::weak_ptr<SshLoop> m_self;   // the object itself (held by the thread while it runs)
    std::atomic<std::uint64_t> m_turns{0};
    Fd m_wake;  // eventfd
    std::thread m_thread;

    mutable std::mutex m_mutex;  // guards m_posted, m_exited, m_stop, m_reason, m_goodbye
    std::string m_goodbye{"session close"};
    std::vector<Op> m_posted;
    bool m_exited = false;
    bool m_stop = false;
    std::string m_reason;
    std::atomic<bool> m_dead{false};

    // Loop thread only.
    std::vector<Op> m_ops;
    std::map<int, std::unique_ptr<ChanRec>> m_channels;
    std::vector<std::unique_ptr<Bridge>> m_bridges;
    std::vector<int> m_ended_carriers;  // channels whose carried session has ended
    int m_next_channel = 1;
    bool m_connected = false;
    std::shared_ptr<std::atomic<std::int64_t>> m_rx_stamp;
    std::int64_t m_seen_rx = 0;
    ssh_counter_struct m_socket_counter{}, m_raw_counter{};
    std::uint64_t m_counted_in = 0;
    std::atomic<std::uint64_t> m_received{0};
    std::atomic<std::uint64_t> m_sent{0};
    std::string m_read_spare;  // the buffer of the next default-window read, kept for its capacity
    std::string m_bulk_spare;  // the same for bulk reads (read into straight, handed over whole)
    // Bulk reads land here. Not zero-filled: a first fill of the whole window would
    // touch every page of it before libssh writes a byte.
    std::unique_ptr<char[]> m_scratch;
    std::size_t m_scratch_size = 0;
    bool m_progress = false;      // the turn moved data: look again before sleeping
    bool m_wake_seen = true;      // the last poll saw the eventfd readable (or none ran yet)
    bool m_polled = false;        // the loop polled since libssh last read its socket
    bool m_session_drained = false;  // libssh's last read of its socket emptied it
    bool m_ack_owed = false;      // data arrived since the loop last acknowledged at once
    std::chrono::steady_clock::time_point m_last_quickack{};
    bool m_forwards_asked = false;  // the server was asked to forward a port to us
    std::chrono::steady_clock::time_point m_next_forward_check{};
    std::chrono::steady_clock::time_point m_next_probe;
    unsigned m_probes = 0;
    std::unique_ptr<TransportHold> m_transport;
    ServerChannelHooks m_hooks;
    ssh_callbacks_struct m_session_cb{};
    std::vector<int> m_new_agent_channels;  // opened inside a libssh callback, handed on after the turn
};

// Waits up to `bound` for every loop thread of the process to end its run; true when
// none is left. A program calls it before it exits, so that a connection it closed
// still gets its goodbye to the server.
bool wait_for_ssh_loops(std::chrono::milliseconds bound);

// Called first in a program's main, before anything uses the TLS library: the library
// then leaves its state to the process's end instead of freeing it in an exit handler,
// under a loop thread that is still saying goodbye after `wait_for_ssh_loops` gave up.
void keep_tls_library_until_exit();

namespace detail {
struct CallState {
    std::atomic<bool> cancelled{false};
    std::atomic<bool> done{false};
};
}  // namespace detail

template <typename R, typename Fn>
asio::awaitable<R> SshLoop::call(Fn&& fn_in) {
    // A plain function, not a coroutine: the op is moved into shared state at once, so
    // no temporary of the caller's co_await expression is kept across a suspension.
    auto fn = std::make_shared<std::function<std::optional<R>(SshLoop&, bool)>>(std::forward<Fn>(fn_in));
    auto state = std::make_shared<detail::CallState>();
    auto self = shared_from_this();
    return asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, R)>(
        [self, state, fn](auto handler) {
            auto slot = asio::get_associated_cancellation_slot(handler);
            if (slot.is_connected()) {
                std::weak_ptr<SshLoop> weak = self;
                slot.assign([state, weak](asio::cancellation_type) {
                    state->cancelled = true;
                    if (auto l = weak.lock()) l->wake();
                });
            }
            auto ex = asio::get_associated_executor(handler);
            auto hp = std::make_shared<decltype(handler)>(std::move(handler));
            self->post([state, fn, ex, hp](SshLoop& loop, bool stopping) -> bool {
                bool cancelled = state->cancelled.load();
                auto r = (*fn)(loop, cancelled || stopping);
                if (!r && !cancelled && !stopping) return false;
                std::exception_ptr err;
                if (cancelled || !r)
                    err = std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted));
                R value = r ? std::move(*r) : R{};
                asio::post(ex, [hp, err, value = std::move(value)]() mutable { std::move(*hp)(err, std::move(value)); });
                return true;
            });
        },
        asio::use_awaitable);
}

}  // namespace vornik::ssh
