// Descriptor helpers shared by the local, serial and TCP sessions: non-blocking
// descriptors and a stop signal that wakes a reader or writer thread blocked in poll().
#pragma once

#include <chrono>
#include <string_view>

#include "core/fd.hpp"

namespace vornik::term {

using namespace std::chrono_literals;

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
