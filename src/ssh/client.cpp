#include "ssh/client.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/utf8.hpp"
#include "ssh/error.hpp"
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

namespace vornik::ssh {

using namespace boost::asio::experimental::awaitable_operators;

// The loop ends with its last owner: hops carried by it hold it too.
SshClient::~SshClient() = default;

Channel::~Channel() {
    int id = m_id;
    if (id < 0) return;
    m_loop->post([id](SshLoop& loop, bool) {
        loop.close_channel(id);
        return true;
    });
}

std::optional<Result<std::string>> Channel::try_read() {
    std::lock_guard l(m_state->mutex);
    if (!m_state->out.empty()) {
        std::string data = std::move(m_state->out);
        m_state->out.clear();
        // Room again: the loop reads on, if it had stopped for it.
        if (std::exchange(m_state->held_back, false)) m_loop->wake();
        return data;
    }
    if (m_state->eof || m_state->closed) return std::string();
    if (m_state->dead) return fail(m_loop->death_reason());
    return std::nullopt;
}

void Channel::recycle(std::string&& spent) {
    spent.clear();
    std::lock_guard l(m_state->mutex);
    // The loop hands its data over by swapping it into an empty queue, and keeps what it
    // gets back for its next read.
    if (m_state->out.empty() && m_state->out.capacity() < spent.capacity()) m_state->out.swap(spent);
}

asio::awaitable<Result<std::string>> Channel::read_some() {
    while (true) {
        auto gen = m_state->notify.generation();
        if (auto got = try_read()) co_return std::move(*got);
        co_await m_state->notify.async_wait(gen, asio::use_awaitable);
    }
}

// Why a write can no longer be queued, if it cannot; called with the state's lock held.
std::optional<std::string> Channel::write_refusal() const {
    if (!m_state->write_error.empty()) return m_state->write_error;
    if (m_state->dead) return m_loop->death_reason();
    if (m_state->released) return "канал закрыт";
    if (m_state->eof_wanted) return "канал закрыт для записи";
    return std::nullopt;
}

asio::awaitable<Result<Unit>> Channel::write_all(std::string_view data_view) {
    // Copied into the queue before the first suspension: the view may be the caller's
    // temporary. The loop takes the queue whole each turn and sends it from there.
    bool appended = false;
    while (true) {
        auto gen = m_state->notify.generation();
        {
            std::lock_guard l(m_state->mutex);
            if (auto refused = write_refusal()) co_return fail(std::move(*refused));
            if (!appended) {
                bool was_empty = m_state->in.empty();
                m_state->in.append(data_view);
                appended = true;
                if (was_empty) m_loop->wake();
            }
            if (m_state->in.size() < SshLoop::kWriteQueue) co_return Unit{};
        }
        m_loop->wake();
        co_await m_state->notify.async_wait(gen, asio::use_awaitable);
    }
}

asio::awaitable<Result<Unit>> Channel::write_take(std::string& data) {
    bool appended = false;
    while (true) {
        auto gen = m_state->notify.generation();
        {
            std::lock_guard l(m_state->mutex);
            if (auto refused = write_refusal()) co_return fail(std::move(*refused));
            if (!appended) {
                auto& in = m_state->in;
                const bool was_empty = in.empty();
                // An empty queue with room enough keeps its buffer (the copy is cheaper
                // than the fresh pages a new one would take); without room it takes ours.
                if (was_empty && in.capacity() < data.size()) {
                    in.swap(data);
                } else {
                    if (in.capacity() < in.size() + data.size())
                        in.reserve(std::max(in.size() + data.size(), SshLoop::kWriteQueue + data.size()));
                    in.append(data);
                }
                data.clear();
                appended = true;
                // The loop sleeps until told: whatever went into an empty queue, it sends.
                if (was_empty) m_loop->wake();
            }
            if (m_state->in.size() < SshLoop::kWriteQueue) co_return Unit{};
        }
        m_loop->wake();
        co_await m_state->notify.async_wait(gen, asio::use_awaitable);
    }
}

asio::awaitable<Result<Unit>> Channel::send_eof() {
    bool asked = false;
    while (true) {
        auto gen = m_state->notify.generation();
        {
            std::lock_guard l(m_state->mutex);
            if (!m_state->write_error.empty()) co_return fail(m_state->write_error);
            if (m_state->eof_sent) co_return Unit{};
            if (m_state->dead) co_return fail(m_loop->death_reason());
            if (m_state->released) co_return fail("канал закрыт");
            if (!asked) {
                m_state->eof_wanted = true;
                asked = true;
            }
        }
        m_loop->wake();
        co_await m_state->notify.async_wait(gen, asio::use_awaitable);
    }
}

// Not coroutines: the arguments are copied into the loop's op now, while the caller's
// argument still lives. A coroutine copies them only when first resumed, which for a
// call made in one statement and awaited in the next is after a temporary argument
// (a literal's std::string) has already gone.
asio::awaitable<Result<Unit>> Channel::request_exec(const std::string& command) {
    int id = m_id;
    auto exec_op = [id, command](SshLoop& l, bool) -> std::optional<Result<Unit>> {
        if (l.dead()) return fail(l.death_reason());
        ssh_channel ch = l.channel(id);
        if (!ch) return fail("канал закрыт");
        int rc = ssh_channel_request_exec(ch, command.c_str());
        if (rc == SSH_AGAIN) return std::nullopt;
        if (rc != SSH_OK) return fail(ssh_get_error(l.session()));
        return Unit{};
    };
    return m_loop->call<Result<Unit>>(std::move(exec_op));
}

asio::awaitable<Result<Unit>> Channel::send_signal(const std::string& name) {
    int id = m_id;
    auto signal_op = [id, name](SshLoop& l, bool) -> std::optional<Result<Unit>> {
        if (l.dead()) return fail(l.death_reason());
        ssh_channel ch = l.channel(id);
        if (!ch) return fail("канал закрыт");
        int rc = ssh_channel_request_send_signal(ch, name.c_str());
        if (rc == SSH_AGAIN) return std::nullopt;
        if (rc != SSH_OK) return fail(ssh_get_error(l.session()));
        return Unit{};
    };
    return m_loop->call<Result<Unit>>(std::move(signal_op));
}

void Channel::set_receive_window(std::size_t bytes) {
    {
        std::lock_guard l(m_state->mutex);
        m_state->window = bytes;
    }
    m_loop->wake();
}

void Channel::set_read_buffer(std::size_t bytes) {
    {
        std::lock_guard l(m_state->mutex);
        m_state->keep = bytes;
    }
    m_loop->wake();
}

void Channel::set_sink(std::shared_ptr<ChannelState::Sink> sink) {
    {
        std::lock_guard l(m_state->mutex);
        m_state->sink = std::move(sink);
    }
    m_loop->wake();
}

namespace {

enum class OpenKind { Session, DirectTcpip };

struct OpenOutcome {
    int id = -1;
    bool timed_out = false;
    std::string error;
};

asio::awaitable<OpenOutcome> open_channel(SshLoop& loop_ref, OpenKind kind, const std::string& host, std::uint16_t port,
                                          std::chrono::milliseconds limit) {
    auto loop = loop_ref.shared_from_this();
    struct S {
        ssh_channel ch = nullptr;
        std::chrono::steady_clock::time_point deadline;
    };
    auto s = std::make_shared<S>();
    s->deadline = std::chrono::steady_clock::now() + limit;
    return loop->call<OpenOutcome>([s, kind, host, port](SshLoop& l, bool cancelled) -> std::optional<OpenOutcome> {
        auto drop = [&] {
            if (s->ch) ssh_channel_free(s->ch);
            s->ch = nullptr;
        };
        if (l.dead()) {
            drop();
            return OpenOutcome{-1, false, l.death_reason()};
        }
        if (cancelled) {
            drop();
            return OpenOutcome{-1, false, "отменено"};
        }
        if (!s->ch) s->ch = ssh_channel_new(l.session());
        if (!s->ch) return OpenOutcome{-1, false, ssh_get_error(l.session())};
        int rc = kind == OpenKind::Session ? ssh_channel_open_session(s->ch)
                                           : ssh_channel_open_forward(s->ch, host.c_str(), port, "127.0.0.1", 0);
        if (rc == SSH_AGAIN) {
            if (std::chrono::steady_clock::now() >= s->deadline) {
                drop();
                return OpenOutcome{-1, true, {}};
            }
            return std::nullopt;
        }
        if (rc != SSH_OK) {
            std::string err = ssh_get_error(l.session());
            drop();
            return OpenOutcome{-1, false, err};
        }
        int id = l.add_channel(std::exchange(s->ch, nullptr), std::make_shared<ChannelState>());
        return OpenOutcome{id, false, {}};
    });
}

asio::awaitable<Result<std::unique_ptr<Channel>>> open_labelled(SshClient& client, const std::string& label, OpenKind kind,
                                                               const std::string& host, std::uint16_t port) {
    auto& loop = client.loop();
    auto out = co_await open_channel(*loop, kind, host, port, client.channel_open_limit);
    // Only a session the server itself refused is asked again: a forwarding's refusal is the
    // far port's answer.
    auto refused = [&] { return kind == OpenKind::Session && out.id < 0 && !out.timed_out && out.error.find("Channel opening failure") != std::string::npos; };
    auto wait = std::chrono::milliseconds(25);
    for (auto waited = std::chrono::milliseconds(0); refused() && waited < kRefusedSessionWait && !loop->dead();
         waited += wait, wait = std::min(wait * 2, std::chrono::milliseconds(400))) {
        asio::steady_timer timer(co_await asio::this_coro::executor, wait);
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        out = co_await open_channel(*loop, kind, host, port, client.channel_open_limit);
    }
    if (out.timed_out)
        co_return fail(fmt::format("{} не открылся за {} с - сервер не ответил", label,
                                   std::chrono::duration_cast<std::chrono::seconds>(client.channel_open_limit).count()));
    if (out.id < 0) co_return fail(fmt::format("{} не открылся: {}", label, out.error));
    auto state_op = [id = out.id](SshLoop& l, bool) -> std::optional<std::shared_ptr<ChannelState>> { return l.channel_state(id); };
    auto st = co_await loop->call<std::shared_ptr<ChannelState>>(std::move(state_op));
    if (!st) co_return fail(fmt::format("{} не открылся: {}", label, loop->death_reason()));
    co_return std::make_unique<Channel>(loop, out.id, std::move(st));
}

}  // namespace

asio::awaitable<Result<std::unique_ptr<Channel>>> open_session_channel(SshClient& client) {
    static const std::string label = "канал сессии", none;
    co_return co_await open_labelled(client, label, OpenKind::Session, none, 0);
}

asio::awaitable<Result<std::unique_ptr<Channel>>> open_session_channel_labelled(SshClient& client, const std::string& label) {
    static const std::string none;
    co_return co_await open_labelled(client, label, OpenKind::Session, none, 0);
}

asio::awaitable<Result<std::unique_ptr<Channel>>> open_direct_tcpip(SshClient& client, const std::string& host, std::uint16_t port) {
    auto label = fmt::format("канал до {}:{}", host, port);
    co_return co_await open_labelled(client, label, OpenKind::DirectTcpip, host, port);
}

asio::awaitable<Result<std::unique_ptr<Channel>>> open_direct_tcpip_labelled(SshClient& client, const std::string& label,
                                                                           const std::string& host, std::uint16_t port) {
    co_return co_await open_labelled(client, label, OpenKind::DirectTcpip, host, port);
}

void append_bounded(std::string& into, std::string_view chunk, std::size_t cap, bool& truncated) {
    if (chunk.empty()) return;
    if (into.size() < cap) into.append(chunk);
    else truncated = true;
}

namespace {

constexpr std::size_t kMaxMessage = 32768;  // the largest data message we accept

// Writes the command's input in message-sized pieces, then its end. Runs beside the
// output's collection: a command that answers while it reads must not stall on a
// full window while we are still writing. A refused write ends it: the channel has
// closed, and the collection beside it says what became of the command.
asio::awaitable<void> feed_input(Channel& channel, const std::string& input) {
    for (std::size_t i = 0; i < input.size(); i += kMaxMessage)
        if (!co_await channel.write_all(std::string_view(input).substr(i, kMaxMessage))) co_return;
    (void)co_await channel.send_eof();
}

// How a run keeps each stream: the first `cap` bytes (a tail of 0), or the last
// `tail` bytes with every byte counted. With `stop_at` the command is told to stop
// then, as a cancel tells it.
struct OutputKeep {
    std::size_t stdout_cap = kStdoutCap;
    std::size_t stdout_tail = 0;
    std::size_t stderr_tail = 0;
    std::optional<std::chrono::steady_clock::time_point> stop_at;
    OutputGate gate;
};

// What a run collected; a tail is the loop's when no reader needs every piece, else
// the collector's own.
struct Collected {
    ExecOutput out;
    std::string raw_out, raw_err;
    std::unique_ptr<TailBuffer> out_tail, err_tail;
    bool timed_out = false;  // stopped at `stop_at`
};

// A timed run stops its command itself at the limit; this much later it is given up
// even when the server never confirmed the channel, the command or the stop.
constexpr std::chrono::seconds kTimedStopGrace{2};

asio::awaitable<Result<Unit>> collect_output(Channel& channel, SshClient& client, Collected& c,
                                             const std::optional<CancelWatch>& cancel, const OutputCallback& on_output,
                                             const OutputKeep& keep) {
    auto& loop = client.loop();
    auto& st = *channel.state();
    auto& out = c.out;
    while (true) {
        if (keep.gate.room && !keep.gate.room() && !(cancel && cancel->done())) {
            // The consumer is behind: what the loop holds stays there, and the channel's
            // window holds the server back until the consumer has room again.
            auto room = keep.gate.wait();
            if (cancel) co_await (std::move(room) || cancel->async_wait(asio::use_awaitable));
            else co_await std::move(room);
            continue;
        }
        auto gen = st.notify.generation();
        bool finished = false, lost = false;
        std::string fresh;
        {
            std::lock_guard l(st.mutex);
            // A stream's reader sees every piece before the cap applies; it gets
            // them outside the lock, which the loop thread needs.
            if (on_output && !st.out.empty()) fresh = st.out;
            if (!st.out.empty()) {
                if (st.out_tail) st.out_tail->append(st.out);
                else if (c.out_tail) c.out_tail->append(st.out);
                else {
                    out.stdout_bytes += st.out.size();
                    // The caps count whole channel messages; what the loop buffered is cut
                    // back into message-sized pieces so a cap overshoots by less than one.
                    for (std::size_t i = 0; i < st.out.size(); i += kMaxMessage)
                        append_bounded(c.raw_out, std::string_view(st.out).substr(i, kMaxMessage), keep.stdout_cap,
                                       out.stdout_truncated);
                }
            }
            if (!st.err.empty()) {
                if (st.err_tail) st.err_tail->append(st.err);
                else
                    for (std::size_t i = 0; i < st.err.size(); i += kMaxMessage)
                        append_bounded(c.raw_err, std::string_view(st.err).substr(i, kMaxMessage), kStderrCap,
                                       out.stderr_truncated);
            }
            bool had = !st.out.empty() || !st.err.empty();
            st.out.clear();
            st.err.clear();
            if (had) loop->wake();
            if (st.exit_status) out.code = *st.exit_status;
            if (st.closed) finished = true;
            else if (st.dead) lost = true;
        }
        for (std::size_t i = 0; i < fresh.size(); i += kMaxMessage)
            on_output(std::string_view(fresh).substr(i, kMaxMessage));
        if (finished) break;
        if (lost) co_return fail("Соединение разорвано сервером");
        const bool stopped = cancel && cancel->done();
        const bool late = keep.stop_at && std::chrono::steady_clock::now() >= *keep.stop_at;
        if (stopped || late) {
            out.code = 130;
            c.timed_out = !stopped;
            // The command may be busy without writing (a long query, a sleep): it would
            // not notice the closed channel, so it is told to stop. Servers that refuse
            // signals still get the close.
            static const std::string term = "TERM";
            auto stop = channel.send_signal(term);
            (void)co_await std::move(stop);
            break;
        }
        if (keep.stop_at) {
            asio::steady_timer timer(co_await asio::this_coro::executor, *keep.stop_at);
            if (cancel)
                co_await (st.notify.async_wait(gen, asio::use_awaitable) || cancel->async_wait(asio::use_awaitable) ||
                          timer.async_wait(asio::use_awaitable));
            else
                co_await (st.notify.async_wait(gen, asio::use_awaitable) || timer.async_wait(asio::use_awaitable));
        } else if (cancel) {
            co_await (st.notify.async_wait(gen, asio::use_awaitable) || cancel->async_wait(asio::use_awaitable));
        } else {
            co_await st.notify.async_wait(gen, asio::use_awaitable);
        }
    }
    // The loop's tails come back to the run; nothing is appended to them any more.
    std::lock_guard l(st.mutex);
    if (st.out_tail) c.out_tail = std::move(st.out_tail);
    if (st.err_tail) c.err_tail = std::move(st.err_tail);
    co_return Unit{};
}

asio::awaitable<Result<Unit>> run_command(SshClient& client, const std::string& command_ref,
                                          const std::optional<std::string>& input_ref,
                                          const std::optional<CancelWatch>& cancel_ref, Collected& c,
                                          const OutputKeep& keep_ref = {}, const OutputCallback& on_output_ref = {}) {
    // Copies before the first suspension: the references may be to the caller's temporaries.
    std::string command = command_ref;
    std::optional<std::string> input = input_ref;
    std::optional<CancelWatch> cancel = cancel_ref;
    OutputCallback on_output = on_output_ref;
    OutputKeep keep = keep_ref;
    // A stop that came first must not start the command at all: closing the channel
    // right after the request would not undo a `reboot` that already began.
    if (cancel && cancel->done()) {
        c.out.code = 130;
        co_return Unit{};
    }
    static const std::string label = "канал сессии", none;
    auto opened = co_await open_labelled(client, label, OpenKind::Session, none, 0);
    if (!opened) {
        // The command's own open reports the library's text, as its callers expect.
        const std::string prefix = "канал сессии не открылся: ";
        auto msg = opened.error().message();
        if (msg.starts_with(prefix)) msg.erase(0, prefix.size());
        co_return fail(msg);
    }
    auto channel = std::move(*opened);
    {
        // Set before the command starts, so its first byte already lands in the tail.
        auto& st = *channel->state();
        std::lock_guard l(st.mutex);
        if (keep.stdout_tail > 0) {
            if (on_output) c.out_tail = std::make_unique<TailBuffer>(keep.stdout_tail);
            else st.out_tail = std::make_unique<TailBuffer>(keep.stdout_tail);
        }
        if (keep.stderr_tail > 0) st.err_tail = std::make_unique<TailBuffer>(keep.stderr_tail);
    }
    auto exec = co_await channel->request_exec(command);
    if (!exec) co_return std::unexpected(exec.error());
    if (input) {
        // A command that ended without reading all its input (sqlite3 refusing an
        // option, say) closes the channel under our writes: its own output and code
        // are the answer, as a shell's `cmd < file` gives them. The collection ends
        // well only at the channel's orderly close, so a lost connection still fails.
        auto collected = co_await (feed_input(*channel, *input) && collect_output(*channel, client, c, cancel, on_output, keep));
        if (!collected) co_return std::unexpected(collected.error());
    } else {
        auto collect = collect_output(*channel, client, c, cancel, on_output, keep);
        auto collected = co_await std::move(collect);
        if (!collected) co_return std::unexpected(collected.error());
    }
    co_return Unit{};
}

// The collected output as text: a tail never begins inside a character.
asio::awaitable<Result<ExecOutput>> run_command_text(SshClient& client, const std::string& command_ref,
                                                     const std::optional<std::string>& input_ref,
                                                     const std::optional<CancelWatch>& cancel_ref,
                                                     std::size_t stdout_cap = kStdoutCap, const OutputCallback& on_output_ref = {},
                                                     std::size_t stdout_tail = 0,
                                                     std::optional<std::chrono::steady_clock::time_point> stop_at = {}) {
    std::string command = command_ref;
    std::optional<std::string> input = input_ref;
    std::optional<CancelWatch> cancel = cancel_ref;
    OutputCallback on_output = on_output_ref;
    OutputKeep keep{stdout_cap, stdout_tail, 0, stop_at};
    Collected c;
    auto ran = co_await run_command(client, command, input, cancel, c, keep, on_output);
    if (!ran) co_return std::unexpected(ran.error());
    if (c.timed_out) co_return fail(SshError::timeout(fmt::format("exec «{}»", command)).text());
    ExecOutput out = std::move(c.out);
    if (c.out_tail) {
        out.stdout_bytes = c.out_tail->total();
        out.stdout_truncated = c.out_tail->cut();
        std::string kept = c.out_tail->take();
        if (out.stdout_truncated) kept.erase(0, tail_character_start(kept));
        c.raw_out = std::move(kept);
    }
    out.stdout_text = utf8_lossy(c.raw_out);
    out.stderr_text = utf8_lossy(c.raw_err);
    co_return out;
}

}  // namespace

asio::awaitable<Result<ExecOutput>> run_remote_command(SshClient& client, const std::string& command,
                                                      const std::optional<CancelWatch>& cancel) {
    std::string c = command;
    std::optional<CancelWatch> w = cancel;
    std::optional<std::string> no_input;
    co_return co_await run_command_text(client, c, no_input, w);
}

asio::awaitable<Result<ExecOutput>> run_remote_command_streaming(SshClient& client, const std::string& command,
                                                                const std::optional<CancelWatch>& cancel,
                                                                const OutputCallback& on_output) {
    std::string c = command;
    std::optional<CancelWatch> w = cancel;
    OutputCallback cb = on_output;
    std::optional<std::string> no_input;
    co_return co_await run_command_text(client, c, no_input, w, kStdoutCap, cb);
}

asio::awaitable<Result<ExecOutput>> run_remote_command_streaming(SshClient& client, const std::string& command_ref,
                                                                const std::optional<CancelWatch>& cancel_ref,
                                                                const OutputCallback& on_output_ref, const OutputGate& gate_ref) {
    std::string command = command_ref;
    std::optional<CancelWatch> cancel = cancel_ref;
    OutputCallback on_output = on_output_ref;
    OutputKeep keep;
    keep.gate = gate_ref;
    std::optional<std::string> no_input;
    Collected c;
    auto ran = co_await run_command(client, command, no_input, cancel, c, keep, on_output);
    if (!ran) co_return std::unexpected(ran.error());
    ExecOutput out = std::move(c.out);
    out.stdout_text = utf8_lossy(c.raw_out);
    out.stderr_text = utf8_lossy(c.raw_err);
    co_return out;
}

asio::awaitable<Result<ExecOutput>> run_remote_command_streaming(SshClient& client, const std::string& command,
                                                                const std::optional<CancelWatch>& cancel,
                                                                const OutputCallback& on_output, std::size_t stdout_tail) {
    std::string c = command;
    std::optional<CancelWatch> w = cancel;
    OutputCallback cb = on_output;
    std::optional<std::string> no_input;
    co_return co_await run_command_text(client, c, no_input, w, kStdoutCap, cb, stdout_tail);
}

asio::awaitable<Result<ExecOutput>> run_remote_command_streaming_with_input(SshClient& client, const std::string& command,
                                                                           const std::string& input,
                                                                           const std::optional<CancelWatch>& cancel,
                                                                           const OutputCallback& on_output,
                                                                           std::size_t stdout_tail) {
    std::string c = command;
    std::optional<std::string> in = input;
    std::optional<CancelWatch> w = cancel;
    OutputCallback cb = on_output;
    co_return co_await run_command_text(client, c, in, w, kStdoutCap, cb, stdout_tail);
}

asio::awaitable<Result<ExecOutput>> run_remote_command_with_input(SshClient& client, const std::string& command,
                                                                 const std::string& input,
                                                                 const std::optional<CancelWatch>& cancel,
                                                                 std::size_t stdout_cap) {
    std::string c = command;
    std::optional<CancelWatch> w = cancel;
    std::optional<std::string> in = input;
    co_return co_await run_command_text(client, c, in, w, stdout_cap);
}

asio::awaitable<Result<ExecOutput>> run_remote_command_timed(std::chrono::milliseconds limit, SshClient& client,
                                                            const std::string& command_ref,
                                                            const std::optional<CancelWatch>& cancel_ref) {
    std::string command = command_ref;
    std::optional<CancelWatch> cancel = cancel_ref;
    std::optional<std::string> no_input;
    // The command is stopped at the limit (TERM, as a cancel stops it): given up
    // silently, a command that never writes would run on on the server.
    const auto stop_at = std::chrono::steady_clock::now() + limit;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit + kTimedStopGrace);
    auto what = fmt::format("exec «{}»", command);
    auto r = co_await (run_command_text(client, command, no_input, cancel, kStdoutCap, {}, 0, stop_at) ||
                       timer.async_wait(asio::use_awaitable));
    if (r.index() == 0) co_return std::move(std::get<0>(r));
    co_return fail(SshError::timeout(what).text());
}

asio::awaitable<Result<ExecTail>> run_remote_command_tail_timed(std::chrono::milliseconds limit, SshClient& client,
                                                               const std::string& command_ref, std::size_t tail,
                                                               const std::optional<CancelWatch>& cancel_ref) {
    std::string command = command_ref;
    std::optional<CancelWatch> cancel = cancel_ref;
    std::optional<std::string> no_input;
    Collected c;
    OutputKeep keep{kStdoutCap, tail, tail, std::chrono::steady_clock::now() + limit};
    asio::steady_timer timer(co_await asio::this_coro::executor, limit + kTimedStopGrace);
    auto what = fmt::format("exec «{}»", command);
    auto r = co_await (run_command(client, command, no_input, cancel, c, keep) || timer.async_wait(asio::use_awaitable));
    if (r.index() != 0) co_return fail(SshError::timeout(what).text());
    auto& ran = std::get<0>(r);
    if (!ran) co_return std::unexpected(ran.error());
    if (c.timed_out) co_return fail(SshError::timeout(what).text());
    ExecTail out;
    out.code = c.out.code;
    if (c.out_tail) {
        out.stdout_total = c.out_tail->total();
        out.stdout_bytes = c.out_tail->take();
    }
    if (c.err_tail) {
        out.stderr_total = c.err_tail->total();
        out.stderr_bytes = c.err_tail->take();
    }
    co_return out;
}

asio::awaitable<Result<ExecOutput>> run_remote_command_with_input_timed(std::chrono::milliseconds limit, SshClient& client,
                                                                       const std::string& command_ref,
                                                                       const std::string& input_ref,
                                                                       const std::optional<CancelWatch>& cancel_ref) {
    std::string command = command_ref;
    std::optional<CancelWatch> cancel = cancel_ref;
    std::optional<std::string> input = input_ref;
    const auto stop_at = std::chrono::steady_clock::now() + limit;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit + kTimedStopGrace);
    // The input is never part of the text: it may be a password.
    auto what = fmt::format("exec «{}»", command);
    auto r = co_await (run_command_text(client, command, input, cancel, kStdoutCap, {}, 0, stop_at) ||
                       timer.async_wait(asio::use_awaitable));
    if (r.index() == 0) co_return std::move(std::get<0>(r));
    co_return fail(SshError::timeout(what).text());
}

}  // namespace vornik::ssh
