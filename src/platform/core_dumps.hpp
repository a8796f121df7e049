// Keeping secrets out of core files: the vault's master key, opened passwords and
// key passphrases live in this process's memory while it runs.
#pragma once

namespace vornik::platform {

// Makes the process non-dumpable (no core file, no ptrace attach by the same user,
// /proc/self/mem closed to others) and sets the core size limit to 0 for it and the
// programs it starts. True when both took effect.
bool forbid_core_dumps();

}  // namespace vornik::platform
