#include "platform/allocator.hpp"

#include <malloc.h>

#include <cstdlib>

namespace vornik::platform {

void limit_malloc_arenas() {
    if (std::getenv("MALLOC_ARENA_MAX")) return;
    constexpr int kArenas = 4;
    mallopt(M_ARENA_MAX, kArenas);
}

}  // namespace vornik::platform
