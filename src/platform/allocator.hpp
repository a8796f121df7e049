// Process-wide allocator settings of the desktop and dev host programs.
#pragma once

namespace vornik::platform {

// Keeps glibc to a few malloc arenas. Every SSH connection reads on a thread of its own,
// and by default each such thread gets an arena that keeps the pages a flood of terminal
// output passed through, so ten flooding sessions held about 20 MiB more at their peak
// than with four arenas, for no measurable gain in throughput. A MALLOC_ARENA_MAX set
// by the user is left as it is.
void limit_malloc_arenas();

}  // namespace vornik::platform
