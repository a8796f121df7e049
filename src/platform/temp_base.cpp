#include "platform/temp_base.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fmt/format.h>

#include "core/sys_error.hpp"

namespace vornik::platform {

namespace {

Result<std::filesystem::path> ensure_private_dir(const std::filesystem::path& p) {
    if (::mkdir(p.c_str(), 0700) != 0 && errno != EEXIST)
        return fail(fmt::format("{}: {}", p.string(), last_os_error_text()));
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return fail(fmt::format("{}: {}", p.string(), last_os_error_text()));
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0)
        return fail(fmt::format("временная папка {} чужая или открыта другим - не пользуюсь ею", p.string()));
    return p;
}

}  // namespace

Result<std::filesystem::path> private_temp_base() {
    std::filesystem::path root = "/tmp";
    if (const char* t = std::getenv("TMPDIR"); t && *t == '/') root = t;
    return ensure_private_dir(root / fmt::format("vornik-{}", ::getuid()));
}

Result<std::filesystem::path> private_temp_folder(std::string_view name) {
    auto base = private_temp_base();
    if (!base) return base;
    return ensure_private_dir(*base / std::string(name));
}

}  // namespace vornik::platform
