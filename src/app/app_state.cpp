#include "app/app_state.hpp"

#include <algorithm>

namespace vornik::app {

std::uint64_t initial_transfer_limit(const Json& settings) {
    constexpr std::uint64_t kDefault = 4;
    const Json* v = find_member(settings, "sftpConcurrency");
    if (v == nullptr) return kDefault;
    auto n = as_unsigned_integer(*v);
    if (!n) return kDefault;
    return std::clamp<std::uint64_t>(*n, 1, 8);
}

}  // namespace vornik::app
