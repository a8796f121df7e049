#include "term/output.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "app/app.hpp"
#include "app/lock.hpp"
#include "core/runtime.hpp"
#include "core/utf8.hpp"
#include "term/session_log.hpp"

namespace vornik::term {

namespace {

using namespace boost::asio::experimental::awaitable_operators;

// Replay texts of every session, keyed by session id.
app::Guarded<std::map<std::string, std::string, std::less<>>>& replay_buffers() {
    static app::Guarded<std::map<std::string, std::string, std::less<>>> buffers;
    return buffers;
}

// A poisoned pending lock is taken over: the pipe's data stays usable whatever a
// failed holder left. std::mutex cannot be poisoned here (nothing throws under it),
// so taking it is enough.
std::unique_lock<std::mutex> lock_pending(detail::PipeParts& p) { return std::unique_lock(p.mutex); }

struct Flush {
    std::string text;
    std::uint64_t dropped = 0;
    std::size_t left = 0;  // bytes of an incomplete character put back in front
};

std::size_t backlog(const detail::PipeParts& p) { return p.pending.size() - p.head; }

// Forgets the `n` oldest pending bytes; the buffer is compacted once the taken front
// is at least half of it, so taking stays linear in the bytes taken.
void consume_front(detail::PipeParts& p, std::size_t n) {
    p.head += n;
    if (p.head == p.pending.size()) {
        p.pending.clear();
        p.head = 0;
    } else if (p.head >= kBatchMax && p.head * 2 >= p.pending.size()) {
        p.pending.erase(0, p.head);
        p.head = 0;
    }
}

// At most one batch of the pending bytes is copied out under the lock and cut into
// text outside it, so the reader is never held up by the scan; an incomplete
// character left at the end goes back in front of whatever arrived meanwhile.
// `work` is the batcher's spare buffer, kept between flushes for its capacity.
Flush take_batch(detail::PipeParts& p, std::string& work) {
    Flush f;
    bool at_end;
    bool reader_wakes = false;
    work.clear();
    {
        auto lock = lock_pending(p);
        f.dropped = std::exchange(p.dropped, 0);
        const std::size_t avail = backlog(p);
        const std::size_t n = std::min(avail, kBatchMax);
        at_end = p.closed && n == avail;
        work.assign(p.pending, p.head, n);
        consume_front(p, n);
        if (p.reader_waits && backlog(p) < kPendingHighWater) {
            p.reader_waits = false;
            reader_wakes = true;
        }
    }
    p.room_cv.notify_all();
    p.room.notify_all();
    if (reader_wakes && p.room_wake) p.room_wake();
    f.text.reserve(work.size());
    take_utf8_text(work, f.text, at_end);
    f.left = work.size();
    if (!work.empty()) {
        auto lock = lock_pending(p);
        p.pending.insert(p.head, work);
    }
    return f;
}

// Sessions with output in flight. A lone flood may keep the whole budget ahead of the
// windows, for its speed; several share the windows, and each keeps less, so that ten
// floods do not hold ten whole budgets in the host's queues.
std::atomic<std::size_t> g_sessions_in_flight{0};

std::size_t in_flight_budget(const detail::PipeParts& p) {
    std::size_t others = g_sessions_in_flight.load(std::memory_order_relaxed);
    if (others > 0 && p.in_flight.load() > 0) --others;
    return others == 0 ? kInFlightBudget : kInFlightSharedBudget;
}

// Sends one message of session output and counts it in flight until the host says
// every window has taken it in.
void send_data(app::App& app, const std::string& id, const std::shared_ptr<detail::PipeParts>& parts, std::string text) {
    const std::size_t bytes = text.size();
    if (parts->in_flight.fetch_add(bytes) == 0 && bytes) g_sessions_in_flight.fetch_add(1);
    app.emit_text_data(id, "session-data", Json{{"id", id}}, "data", std::move(text), [parts, bytes] {
        if (parts->in_flight.fetch_sub(bytes) == bytes && bytes) g_sessions_in_flight.fetch_sub(1);
        parts->delivered.notify_all();
    });
}

void deliver(app::App& app, const std::string& id, const std::shared_ptr<detail::PipeParts>& parts, Flush& f) {
    auto& p = *parts;
    if (f.dropped > 0) send_data(app, id, parts, dropped_notice(f.dropped));
    if (f.text.empty()) return;
    p.batches.fetch_add(1, std::memory_order_relaxed);
    p.bytes.fetch_add(f.text.size(), std::memory_order_relaxed);
    write_session_log(id, f.text);
    {
        auto& reg = replay_buffers();
        if (!reg.poisoned()) {
            auto g = reg.lock_or_recover();
            append_replay((*g)[id], f.text, kReplayCap, kReplayCap);
        }
    }
    send_data(app, id, parts, std::move(f.text));
}

boost::asio::awaitable<void> run_batcher(app::App& app, std::string id, std::shared_ptr<detail::PipeParts> p, bool stats) {
    namespace asio = boost::asio;
    auto last_stats = std::chrono::steady_clock::now();
    auto last_send = std::chrono::steady_clock::time_point::min();
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // The length of what a flush that could send nothing put back (only the start of a
    // character): while the backlog is no longer, the task waits for more bytes instead
    // of spinning. Only the put-back part counts: bytes the reader pushed meanwhile have
    // already rung the bell the task would otherwise wait for.
    std::size_t stalled_len = 0;
    std::string work;
    work.reserve(kBatchEarlyFlush);
    for (;;) {
        // Wait point: something pending, or the end.
        std::uint64_t gen = p->wake.generation();
        bool closed;
        std::size_t len;
        {
            auto lock = lock_pending(*p);
            closed = p->closed;
            len = backlog(*p);
            if (closed && len > 0 && len < 4 && p->dropped == 0) {
                // Only an incomplete character can be left once the pipe is closed and
                // every batch has gone: it can never be completed, so it is dropped.
                std::string text;
                std::string copy = p->pending.substr(p->head);
                take_utf8_text(copy, text, true);
                if (text.empty()) {
                    p->pending.clear();
                    p->head = 0;
                    len = 0;
                }
            }
        }
        if (len > 0 && len == stalled_len && !closed) {
            co_await p->wake.async_wait(gen, asio::use_awaitable);
            continue;
        }
        stalled_len = 0;
        if (len == 0) {
            if (closed) {
                stop_session_log(id);
                p->drained.store(true);
                co_return;
            }
            co_await p->wake.async_wait(gen, asio::use_awaitable);
            continue;
        }
        // Output after a quiet spell (an echo, a prompt) goes at once; what follows a
        // send within one batch delay is gathered until that delay has passed or a
        // whole message has come, so a busy session sends at most one small batch per
        // frame, and a flood goes in messages of the largest size (each message costs
        // every step on the way about the same, whatever its size).
        const auto deadline = last_send + kBatchDelay;
        for (;;) {
            std::uint64_t g2 = p->wake.generation();
            std::size_t now_len;
            {
                auto lock = lock_pending(*p);
                now_len = backlog(*p);
            }
            if (now_len >= kBatchEarlyFlush || now_len == 0) break;
            if (std::chrono::steady_clock::now() >= deadline) break;
            timer.expires_at(deadline);
            // The side that loses the race is cancelled; as a tuple its end is a value,
            // not an exception thrown and caught on every turn of a busy session.
            auto woke = co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                                  p->wake.async_wait(g2, asio::as_tuple(asio::use_awaitable)));
            if (woke.index() == 0) break;
        }
        // The window's pace: while it has not taken in the last batches, nothing more
        // is sent and the backlog grows until the reader stops reading.
        while (p->in_flight.load() >= in_flight_budget(*p)) {
            auto g3 = p->delivered.generation();
            if (p->in_flight.load() < in_flight_budget(*p)) break;
            co_await p->delivered.async_wait(g3, asio::use_awaitable);
        }
        Flush f = take_batch(*p, work);
        last_send = std::chrono::steady_clock::now();
        if (f.text.empty() && f.dropped == 0) stalled_len = f.left;
        deliver(app, id, p, f);
        if (stats) {
            auto now = std::chrono::steady_clock::now();
            if (now - last_stats >= std::chrono::seconds(2)) {
                auto b = p->batches.exchange(0);
                auto n = p->bytes.exchange(0);
                std::fputs(fmt::format("[term_pipe] {} emits={} bytes={}/2s\n", id, b, n).c_str(), stderr);
                last_stats = now;
            }
        }
    }
}

}  // namespace

void take_utf8_text(std::string& pending, std::string& text, bool at_end) {
    const auto* s = reinterpret_cast<const unsigned char*>(pending.data());
    const std::size_t n = pending.size();
    std::size_t i = 0;
    std::size_t run = 0;  // start of the valid run being collected
    auto flush_run = [&](std::size_t end) {
        if (end > run) text.append(pending, run, end - run);
    };
    std::size_t keep_from = n;  // where an incomplete tail starts
    while (i < n) {
        // Terminal output is mostly ASCII: eight bytes at a time while it is.
        while (i + 8 <= n) {
            std::uint64_t w;
            std::memcpy(&w, s + i, 8);
            if (w & 0x8080808080808080ULL) break;
            i += 8;
        }
        if (i == n) break;
        unsigned char c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t bad;
        bool cut;
        std::size_t len = utf8_sequence_at(pending, i, bad, cut);
        if (cut) {
            keep_from = i;
            break;
        }
        if (len == 0) {
            // The maximal ill-formed subpart is dropped; decoding goes on right after
            // it, so one flush removes every bad sequence it holds.
            flush_run(i);
            i += bad;
            run = i;
            continue;
        }
        i += len;
    }
    if (run == 0 && keep_from == n && text.empty()) {
        // All of it is valid and whole (the common case): handed over, not copied.
        text.swap(pending);
        pending.clear();
        return;
    }
    flush_run(std::min(i, keep_from));
    if (keep_from < n && !at_end) pending.erase(0, keep_from);
    else pending.clear();
}

void append_replay(std::string& buffer, std::string_view text, std::size_t cap, std::size_t slack) {
    if (slack > 0) {
        // Trimmed only once the slack is used up, back to the bound: the kept text moves
        // once per `slack` bytes of output rather than on every batch (a flood's batches
        // would otherwise move the whole buffer each time). Readers take the bound's worth.
        buffer.append(text);
        if (buffer.size() <= cap + slack) return;
        std::size_t cut = buffer.size() - cap;
        while (cut < buffer.size() && (static_cast<unsigned char>(buffer[cut]) & 0xC0) == 0x80) ++cut;
        buffer.erase(0, cut);
        return;
    }
    if (text.size() >= cap) {
        // A batch as large as the whole buffer replaces it: only its own tail survives.
        buffer.clear();
        text.remove_prefix(text.size() - cap);
        while (!text.empty() && (static_cast<unsigned char>(text.front()) & 0xC0) == 0x80) text.remove_prefix(1);
    }
    buffer.append(text);
    if (buffer.size() <= cap) return;
    std::size_t cut = buffer.size() - cap;
    while (cut < buffer.size() && (static_cast<unsigned char>(buffer[cut]) & 0xC0) == 0x80) ++cut;
    buffer.erase(0, cut);
}

std::string_view replay_tail(std::string_view buffer, std::size_t cap) {
    if (buffer.size() <= cap) return buffer;
    std::size_t cut = buffer.size() - cap;
    while (cut < buffer.size() && (static_cast<unsigned char>(buffer[cut]) & 0xC0) == 0x80) ++cut;
    return buffer.substr(cut);
}

std::string dropped_size_text(std::uint64_t d) {
    if (d < 1024) return fmt::format("{} Б", d);
    if (d < 1'048'576) return fmt::format("{} КБ", d / 1024);
    return fmt::format("{:.1f} МБ", static_cast<double>(d) / 1'048'576.0);
}

std::string dropped_notice(std::uint64_t d) {
    return fmt::format("\r\n\x1b[33mчасть вывода пропущена ({})\x1b[0m\r\n", dropped_size_text(d));
}

SessionOutput start_session_output(app::App& app, std::string id) {
    auto parts = std::make_shared<detail::PipeParts>();
    parts->pending.reserve(kBatchEarlyFlush);
    // Read when the pipe starts, not when its task first runs: the setting belongs to
    // the moment the session opened.
    const bool stats = std::getenv("VORNIK_TERM_PIPE") != nullptr;
    Runtime::instance().spawn([&app, id = std::move(id), parts, stats]() -> boost::asio::awaitable<void> {
        co_await run_batcher(app, id, parts, stats);
    });
    return SessionOutput(parts);
}

namespace {
// Whether a push that took the backlog from `before` to `after` bytes is news to the
// batching task: it waits for any bytes only while it has none (or only the start of
// a character), and then for a whole message; a push in between would wake it just to
// find its timer still running.
bool wakes_batcher(std::size_t before, std::size_t after) {
    return before < 4 || (before < kBatchEarlyFlush && after >= kBatchEarlyFlush);
}
}  // namespace

void push_session_output(const SessionOutput& out, std::string_view bytes) {
    if (bytes.empty()) return;
    auto& p = *out.parts();
    bool wake;
    {
        auto lock = lock_pending(p);
        if (p.closed) return;
        const std::size_t before = backlog(p);
        p.pending.append(bytes);
        if (backlog(p) > kPendingCap) {
            std::size_t extra = backlog(p) - kPendingCap;
            consume_front(p, extra);
            p.dropped += extra;
        }
        wake = wakes_batcher(before, backlog(p));
    }
    if (wake) p.wake.notify_all();
}

void push_session_output(const SessionOutput& out, std::string& bytes) {
    if (bytes.empty()) return;
    auto& p = *out.parts();
    bool wake;
    {
        auto lock = lock_pending(p);
        if (p.closed) return;
        const std::size_t before = backlog(p);
        if (before == 0) {
            // Nothing waits: the reader's buffer becomes the backlog as it is, and the
            // reader gets the emptied one back for its next take.
            p.pending.swap(bytes);
            p.head = 0;
            bytes.clear();
        } else {
            p.pending.append(bytes);
            bytes.clear();
        }
        if (backlog(p) > kPendingCap) {
            std::size_t extra = backlog(p) - kPendingCap;
            consume_front(p, extra);
            p.dropped += extra;
        }
        wake = wakes_batcher(before, backlog(p));
    }
    if (wake) p.wake.notify_all();
}

bool session_output_has_room(const SessionOutput& out) {
    auto& p = *out.parts();
    auto lock = lock_pending(p);
    return p.closed || backlog(p) < kPendingHighWater;
}

std::size_t session_output_room_bytes(const SessionOutput& out) {
    auto& p = *out.parts();
    auto lock = lock_pending(p);
    if (p.closed) return std::numeric_limits<std::size_t>::max();
    return backlog(p) < kPendingHighWater ? kPendingHighWater - backlog(p) : 0;
}

std::size_t claim_session_output_room(const SessionOutput& out) {
    auto& p = *out.parts();
    auto lock = lock_pending(p);
    if (p.closed) return std::numeric_limits<std::size_t>::max();
    if (backlog(p) < kPendingHighWater) return kPendingHighWater - backlog(p);
    p.reader_waits = true;
    return 0;
}

void set_session_output_room_wake(const SessionOutput& out, std::function<void()> wake) {
    out.parts()->room_wake = std::move(wake);
}

void wait_session_output_room(const SessionOutput& out, std::chrono::milliseconds bound) {
    auto& p = *out.parts();
    auto lock = lock_pending(p);
    p.room_cv.wait_for(lock, bound, [&] { return p.closed || backlog(p) < kPendingHighWater; });
}

void wait_session_output_room_while(const SessionOutput& out, const std::function<bool()>& stopped) {
    while (!session_output_has_room(out) && !stopped()) wait_session_output_room(out, 100ms);
}

std::size_t session_output_in_flight(const SessionOutput& out) { return out.parts()->in_flight.load(); }

std::uint64_t session_output_room_generation(const SessionOutput& out) { return out.parts()->room.generation(); }

boost::asio::awaitable<void> wait_session_output_room_async(const SessionOutput& out, std::uint64_t generation) {
    auto parts = out.parts();
    // Raced against the session's input: a cancelled wait ends as a value, not a throw.
    (void)co_await parts->room.async_wait(generation, boost::asio::as_tuple(boost::asio::use_awaitable));
}

void close_session_output(const SessionOutput& out) {
    auto& p = *out.parts();
    bool reader_wakes;
    {
        auto lock = lock_pending(p);
        p.closed = true;
        reader_wakes = std::exchange(p.reader_waits, false);
    }
    p.wake.notify_all();
    p.room_cv.notify_all();
    p.room.notify_all();
    if (reader_wakes && p.room_wake) p.room_wake();
}

void wait_session_output_drained(const SessionOutput& out) {
    const auto start = std::chrono::steady_clock::now();
    while (!out.parts()->drained.load()) {
        if (std::chrono::steady_clock::now() - start >= kDrainWait) return;
        std::this_thread::sleep_for(2ms);
    }
    while (out.parts()->in_flight.load() > 0) {
        if (std::chrono::steady_clock::now() - start >= kDeliveryWait) return;
        std::this_thread::sleep_for(2ms);
    }
}

boost::asio::awaitable<void> wait_session_output_drained_async(const SessionOutput& out) {
    namespace asio = boost::asio;
    const auto start = std::chrono::steady_clock::now();
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!out.parts()->drained.load()) {
        if (std::chrono::steady_clock::now() - start >= kDrainWait) co_return;
        timer.expires_after(2ms);
        co_await timer.async_wait(asio::use_awaitable);
    }
    while (out.parts()->in_flight.load() > 0) {
        if (std::chrono::steady_clock::now() - start >= kDeliveryWait) co_return;
        timer.expires_after(2ms);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

std::string replay_text(std::string_view id) {
    auto& reg = replay_buffers();
    if (reg.poisoned()) return {};
    auto g = reg.lock_silently();
    auto it = g->find(id);
    return it == g->end() ? std::string() : std::string(replay_tail(it->second));
}

void forget_replay(std::string_view id) {
    auto g = replay_buffers().lock_or_recover();
    auto it = g->find(id);
    if (it != g->end()) g->erase(it);
}

void schedule_session_status(app::App& app, std::string id) {
    // A program that ends (or a test's application that goes) within the delay has
    // no window left to tell; its state going is the sign.
    std::weak_ptr<app::AppState> alive = app.state();
    const bool managed = !alive.expired();
    Runtime::instance().spawn([&app, id = std::move(id), alive, managed]() -> boost::asio::awaitable<void> {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, kStatusDelay);
        co_await timer.async_wait(boost::asio::use_awaitable);
        if (managed && alive.expired()) co_return;
        app.emit("session-status", Json{{"id", id}, {"status", "connected"}});
    });
}

}  // namespace vornik::term
