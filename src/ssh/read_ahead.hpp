// libssh 0.10 reads its socket 4 KiB at a time, each read after a poll of its own: a
// 1 GiB download made half a million system calls on the loop thread, more than the
// decryption cost. The read-ahead takes libssh's reads of a session's descriptor from a
// buffer that one read of the socket fills, and answers libssh's polls of it from that
// buffer while it holds data. Only libssh's own calls are redirected (its imported
// `recv`, `poll` and `close`); every other library and our own code reach the system
// directly. Where libssh cannot be hooked (another build, another platform) nothing
// changes: libssh reads as before.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vornik::ssh::read_ahead {

// One socket read fills at most this much for libssh: eight of its reads, about one SSH
// packet of a bulk channel. Each session that has read holds one such buffer (50
// connections of a fleet run hold 1.6 MiB), and a gibibyte costs some 32,000 reads
// instead of 262,000 reads and as many polls; a larger buffer saves little more.
inline constexpr std::size_t kFill = 32 * 1024;

// Redirects libssh's calls once per process; true when they go through the read-ahead.
bool install();
// Reads of `fd` by libssh go through the read-ahead from now on (nothing without the
// hook, or for a descriptor past the table). Called by the session's loop before
// libssh reads the descriptor.
void attach(int fd);
// The descriptor's buffer is dropped (unread data with it): before the loop closes it.
// libssh's own close of it detaches it too.
void detach(int fd);
// Data that libssh has not taken yet waits in the buffer: the loop must not sleep.
bool pending(int fd);

// How the reads of this process went, for tests: socket reads made to fill a buffer,
// and libssh's reads served.
struct Counts {
    std::uint64_t fills = 0;
    std::uint64_t served = 0;
};
Counts counts();

}  // namespace vornik::ssh::read_ahead
