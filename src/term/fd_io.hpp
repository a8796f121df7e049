// Descriptor helpers shared by the local, serial and TCP sessions: writes with an
// upper bound on how long a peer that stops reading can hold the caller, and a
// stop signal that wakes a reader thread blocked in poll().
#pragma once

#include <chrono>
#include <string_view>

#include "core/fd.hpp"

namespace vornik::term {

using namespace std::chrono_literals;

// Input is delivered on the window's thread while the registry lock is held; a
// stuck peer may hold it this long at most, then the rest of the input is lost.
inline constexpr auto kWriteBound = 2000ms;

// Writes as much of `data` as the descriptor takes within `bound` (the descriptor
// may be blocking or not; it is waited on with poll). Returns the bytes written.
std::size_t write_bounded(int fd, std::string_view data, std::chrono::milliseconds bound = kWriteBound,
                          bool socket = false);

// Sets O_NONBLOCK; false on failure.
bool set_nonblocking(int fd);

// A one-way wake-up for a reader thread: `stop()` makes `fd()` readable for good.
class ReaderStop {
public:
    ReaderStop();
    void stop();
    int fd() const { return m_read.get(); }
    bool stopped() const;

private:
    Fd m_read, m_write;
};

enum class WaitResult { Readable, Stopped, Timeout, Error };

// Waits until `fd` is readable (or hung up), `stop` fires, or `timeout` passes.
WaitResult wait_readable(int fd, const ReaderStop& stop, std::chrono::milliseconds timeout);

}  // namespace vornik::term
