// Every exception, however it is raised, reaches the unwinder through one of these two
// entry points of libgcc_s; the executable's own definitions come first in the lookup
// and pass each call on to the next (the sanitizer's interceptor, if any, then libgcc).
// No C++ header here declares them differently (<cxxabi.h> is not included).
#include "support/throw_count.hpp"

#include <dlfcn.h>
#include <unwind.h>

#include <atomic>
#include <cstdlib>

namespace {
std::atomic<std::uint64_t> g_thrown{0};

template <typename Fn>
Fn next_definition(const char* name) {
    void* f = ::dlsym(RTLD_NEXT, name);
    if (!f) std::abort();
    return reinterpret_cast<Fn>(f);
}
}  // namespace

extern "C" _Unwind_Reason_Code _Unwind_RaiseException(struct _Unwind_Exception* e) {
    using Fn = _Unwind_Reason_Code (*)(struct _Unwind_Exception*);
    static const Fn next = next_definition<Fn>("_Unwind_RaiseException");
    g_thrown.fetch_add(1, std::memory_order_relaxed);
    return next(e);
}

extern "C" _Unwind_Reason_Code _Unwind_Resume_or_Rethrow(struct _Unwind_Exception* e) {
    using Fn = _Unwind_Reason_Code (*)(struct _Unwind_Exception*);
    static const Fn next = next_definition<Fn>("_Unwind_Resume_or_Rethrow");
    g_thrown.fetch_add(1, std::memory_order_relaxed);
    return next(e);
}

namespace vornik::test {

std::uint64_t exceptions_thrown() { return g_thrown.load(std::memory_order_relaxed); }

}  // namespace vornik::test
