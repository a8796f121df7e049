#include "store/file_write.hpp"

#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/random.hpp"
#include "core/sys_error.hpp"

namespace vornik::store {

namespace fs = std::filesystem;

namespace {

bool write_fd_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) {
            errno = EIO;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

// Writes `text` as `path` through a private temporary sibling renamed into place:
// until the rename, whatever was at `path` stays whole.
Result<Unit> write_file_replacing(const std::string& path, std::string_view text) {
    fs::path target(path);
    fs::path dir = target.parent_path();
    if (dir.empty()) dir = ".";
    fs::path temp = dir / fmt::format(".{}.tmp-{}", target.filename().string(), uuid_v4_simple());
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return fail(last_os_error_text());
    ::fchmod(fd, 0600);  // a backup in the making holds every server's password
    if (!write_fd_all(fd, text) || ::fsync(fd) != 0) {
        std::string reason = last_os_error_text();
        ::close(fd);
        ::unlink(temp.c_str());
        return fail(reason);
    }
    if (::close(fd) != 0 || ::rename(temp.c_str(), target.c_str()) != 0) {
        std::string reason = last_os_error_text();
        ::unlink(temp.c_str());
        return fail(reason);
    }
    if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return Unit{};
}

}  // namespace vornik::store
