#include "core/sys_error.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace vornik {

std::string os_error_text(int code) {
    char buf[256];
    // GNU strerror_r may return a static string instead of filling buf.
    const char* msg = strerror_r(code, buf, sizeof buf);
    return fmt::format("{} (os error {})", msg, code);
}

std::string last_os_error_text() { return os_error_text(errno); }

std::string error_code_text(const std::error_code& ec) {
    if (ec.category() == std::system_category() || ec.category() == std::generic_category())
        return os_error_text(ec.value());
    return ec.message();
}

}  // namespace vornik
