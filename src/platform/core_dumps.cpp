#include "platform/core_dumps.hpp"

#include <sys/prctl.h>
#include <sys/resource.h>

namespace vornik::platform {

bool forbid_core_dumps() {
    bool ok = ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0;
    rlimit none{0, 0};
    ok = ::setrlimit(RLIMIT_CORE, &none) == 0 && ok;
    return ok;
}

}  // namespace vornik::platform
