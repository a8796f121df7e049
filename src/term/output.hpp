// The output pipe of a terminal session. The session's reader pushes raw bytes; one
// batching task per session turns them into UTF-8 text and sends it as `session-data`:
// at once after 16 ms without output (a typed key's echo is not held), otherwise at most
// once per 16 ms (at once from 64 KiB on, the largest message). It keeps the last 256 KiB
// of text for re-attaching windows and hands each batch to the session's log file.
//
// Flow control runs from the window back to the program: a batch counts as in flight
// until the host says every window has taken it in, and no more than 512 KiB of a
// session are in flight at a time. While a window is behind, the backlog grows to its
// high-water mark and the session's reader stops reading, so the SSH window or the pty
// holds the program back; nothing is dropped however long the window takes. Pending
// bytes are still capped at 4 MiB, oldest first, as the last guard against a reader
// that pushes without asking for room; such a loss is announced before the next batch.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/notify.hpp"

namespace vornik::app { class App; }

namespace vornik::term {

using namespace std::chrono_literals;

inline constexpr std::size_t kBatchEarlyFlush = 65'536;        // 64 KiB: a burst goes out without the timer
inline constexpr std::size_t kPendingCap = 4'194'304;          // 4 MiB: a slow interface costs no more memory
inline constexpr std::size_t kReplayCap = 262'144;             // 256 KiB of text per session for re-attach
inline constexpr std::size_t kPendingHighWater = 262'144;      // 256 KiB: readers pause here, well before the cap
inline constexpr std::size_t kLoopHold = 65'536;               // an SSH session's loop reads on only below this
inline constexpr std::size_t kBatchMax = 65'536;               // one message: what an echo may wait behind in a page's turn
inline constexpr std::size_t kInFlightBudget = 2'097'152;      // 2 MiB sent but not yet taken in by the windows: a page's lone budget
inline constexpr std::size_t kInFlightSharedBudget = 524'288;  // 512 KiB each while several sessions have output in flight
inline constexpr auto kBatchDelay = 16ms;                      // one frame at 60 Hz
inline constexpr auto kDrainWait = 250ms;                      // the end is reported even if the task stalls
inline constexpr auto kDeliveryWait = 5000ms;                  // ... or a window never takes the last batches
inline constexpr auto kStatusDelay = 160ms;                    // the "connected" notice follows the open

namespace detail {
struct PipeParts {
    std::mutex mutex;  // guards pending, head, dropped, closed
    std::string pending;
    std::size_t head = 0;  // bytes at the front of `pending` already taken by a batch
    std::uint64_t dropped = 0;
    bool closed = false;
    AsyncNotify wake;
    std::atomic<std::uint64_t> batches{0};
    std::atomic<std::uint64_t> bytes{0};
    std::atomic<bool> drained{false};
    AsyncNotify room;                 // a flush has taken the backlog
    std::condition_variable room_cv;  // the same for reader threads (with `mutex`)
    std::atomic<std::size_t> in_flight{0};  // bytes sent that a window has not taken in yet
    AsyncNotify delivered;                  // in_flight went down
    // A reader on a thread of its own that found no room (guarded by `mutex`), and what
    // tells it there is room again (set before the reader starts, called outside the lock).
    bool reader_waits = false;
    std::function<void()> room_wake;
};
}  // namespace detail

// The reader's handle of a pipe. Copies share the pipe.
class SessionOutput {
public:
    explicit SessionOutput(std::shared_ptr<detail::PipeParts> parts) : m_parts(std::move(parts)) {}
    const std::shared_ptr<detail::PipeParts>& parts() const { return m_parts; }

private:
    std::shared_ptr<detail::PipeParts> m_parts;
};

// Creates the pipe of `id` and starts its batching task on the runtime.
SessionOutput start_session_output(app::App& app, std::string id);

// Appends raw bytes; never blocks beyond the short pending lock. Ignored after close.
void push_session_output(const SessionOutput& out, std::string_view bytes);

// The same for a reader with a buffer of its own: its bytes are taken (by exchanging
// buffers when nothing is pending, so a large take is not copied) and it is left empty.
void push_session_output(const SessionOutput& out, std::string& bytes);

// Whether the pipe's backlog is below the high-water mark. Readers that can leave
// bytes where they are (an SSH channel, a pty, a socket) stop taking more above it, so
// a batching task that is late for a moment slows the source instead of dropping.
bool session_output_has_room(const SessionOutput& out);

// How many bytes the pipe takes before its backlog reaches the high-water mark (0
// without room; all of them once it is closed, when pushes are ignored). A reader that
// holds more takes only this much, so the backlog never overshoots by a whole read.
std::size_t session_output_room_bytes(const SessionOutput& out);

// session_output_room_bytes for a reader that is not a task and does not wait here
// (the SSH loop): when there is no room, `wake` given to set_session_output_room_wake
// is called once there is again.
std::size_t claim_session_output_room(const SessionOutput& out);
// Set before the reader starts.
void set_session_output_room_wake(const SessionOutput& out, std::function<void()> wake);

// Waits (this thread) until the pipe has room, is closed, or `bound` passed.
void wait_session_output_room(const SessionOutput& out, std::chrono::milliseconds bound);

// Waits (this thread) as long as the pipe has no room, until it is closed or
// `stopped()` says the reader is being stopped (asked every 100 ms).
void wait_session_output_room_while(const SessionOutput& out, const std::function<bool()>& stopped);

// Bytes of this session sent to the windows and not yet taken in.
std::size_t session_output_in_flight(const SessionOutput& out);

// The generation of the room signal, taken before checking `session_output_has_room`,
// and the wait for the next flush after it.
std::uint64_t session_output_room_generation(const SessionOutput& out);
boost::asio::awaitable<void> wait_session_output_room_async(const SessionOutput& out, std::uint64_t generation);

// Marks the pipe closed; the task sends what is left and ends.
void close_session_output(const SessionOutput& out);

// Waits (sleeping this thread, 2 ms steps) until the task has ended (at most 250 ms)
// and the windows have taken its batches in (at most 5 s), so the end of a session is
// announced after its last output.
void wait_session_output_drained(const SessionOutput& out);

// The same wait for a task on the runtime.
boost::asio::awaitable<void> wait_session_output_drained_async(const SessionOutput& out);

// A copy of the session's replay text; empty when there is none.
std::string replay_text(std::string_view id);

// Forgets the replay text of `id` (the teardown).
void forget_replay(std::string_view id);

// Emits `session-status` {id, "connected"} 160 ms from now, whatever happens meanwhile.
void schedule_session_status(app::App& app, std::string id);

// The yellow notice shown where bytes were dropped, with the size in Б/КБ/МБ.
std::string dropped_notice(std::uint64_t dropped);
std::string dropped_size_text(std::uint64_t dropped);

// Cuts `pending` into text: every complete valid sequence is appended to `text`, every
// ill-formed sequence is dropped (all of them in this one call), and an incomplete but
// so far valid tail stays in `pending` unless `at_end`, when it is dropped too.
void take_utf8_text(std::string& pending, std::string& text, bool at_end);

// Appends `text` to a replay buffer and trims its beginning to a character boundary
// within the last `cap` bytes. With `slack`, the buffer may run that far past `cap`
// before it is trimmed back, and only `replay_tail` of it counts as the replay.
void append_replay(std::string& buffer, std::string_view text, std::size_t cap = kReplayCap, std::size_t slack = 0);

// The replay a buffer holds: its last `cap` bytes from a character boundary.
std::string_view replay_tail(std::string_view buffer, std::size_t cap = kReplayCap);

}  // namespace vornik::term
