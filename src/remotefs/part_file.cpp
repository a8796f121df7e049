#include "remotefs/part_file.hpp"

#include <fcntl.h>

#include <fmt/format.h>

#include "core/random.hpp"
#include "core/sys_error.hpp"

namespace vornik::remotefs {

std::string make_part_path(const std::string& target) {
    return fmt::format("{}.vornik-{}.part", target, uuid_v4_simple().substr(0, 8));
}

Result<Fd> create_part_file(const std::string& part_path) {
    int fd = ::open(part_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return fail(fmt::format("не создать временный файл {}: {}", part_path, last_os_error_text()));
    return Fd(fd);
}

}  // namespace vornik::remotefs
