#include "app/lock.hpp"

#include <cstdio>

#include <fmt/format.h>

namespace vornik::app {

namespace {
std::atomic<std::uint64_t> g_poisoned{0};
}

std::uint64_t poisoned_lock_count() { return g_poisoned.load(); }

void detail::report_poisoned_takeover() {
    std::uint64_t n = g_poisoned.fetch_add(1) + 1;
    std::string line = fmt::format("замок отравлен ({}): состояние осталось от прерванной паникой правки\n", n);
    std::fputs(line.c_str(), stderr);
}

}  // namespace vornik::app
