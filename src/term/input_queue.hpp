// The way in of a local, serial or TCP session: input is queued here and a writer
// thread of the session hands it to the device as fast as the device takes it. The
// window's thread only appends, so a device that stops reading (a program that does
// not read its terminal, a stalled line, a peer with a full window) holds nobody but
// its own writer. The queue is bounded: input that does not fit is refused whole,
// with a text, and never cut; the page sends a long paste in pieces as room comes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/fd.hpp"
#include "term/fd_io.hpp"

namespace vornik::term {

enum class InputDevice { Pty, Serial, Socket };

class InputQueue {
public:
    // What typed or pasted input may wait for the device, in bytes.
    static constexpr std::size_t kLimit = 1024 * 1024;
    // Room beyond it for the session's own protocol bytes (telnet answers, window
    // sizes, commands), which are never refused for the user's input before them.
    static constexpr std::size_t kControlRoom = 64 * 1024;

    // Starts the writer on `fd` (the queue's own descriptor for the device). Nothing
    // when no thread can be started (the program is ending).
    static std::shared_ptr<InputQueue> start(Fd fd, InputDevice device);

    InputQueue(Fd fd, InputDevice device);
    InputQueue(const InputQueue&) = delete;
    InputQueue& operator=(const InputQueue&) = delete;

    // Queues the user's input whole, or refuses it whole with the text when it does
    // not fit beside what still waits. Input for a device that has failed or a queue
    // that has stopped is accepted and lost, as a closed session's is.
    Result<void> push(std::string bytes);
    // Queues protocol bytes; false only when even the control room is used up.
    bool push_control(std::string bytes);

    // Ends the writer: what still waits is dropped, a serial line's output buffer is
    // flushed, so no drain keeps the writer. Safe to call twice and from any thread.
    void stop();

    // Bytes waiting, including a piece the writer holds (tests).
    std::size_t queued() const;

    // The writer's body (runs on its thread until stopped or the device fails), which
    // closes the queue's descriptor as it ends.
    void run(std::stop_token token);
    // Waits, at most `limit`, until the writer has ended and closed its descriptor.
    bool wait_released(std::chrono::milliseconds limit);

private:
    void write_until_stopped();
    bool write_all(std::string_view piece);

    const InputDevice m_device;
    Fd m_fd;
    ReaderStop m_wake_stop;  // readable once stopped, wakes a writer waiting in poll
    mutable std::mutex m_mutex;  // guards everything below
    std::condition_variable m_cv;
    std::deque<std::string> m_pieces;
    std::size_t m_bytes = 0;   // in m_pieces, plus m_in_flight
    std::size_t m_in_flight = 0;
    bool m_stopped = false;
    bool m_failed = false;
    bool m_released = false;
};

// The refusal of input that does not fit beside `queued` bytes.
std::string input_queue_full_text(std::size_t queued);

}  // namespace vornik::term
