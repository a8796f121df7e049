// Copying files and folders dropped on the local panel into the folder it shows.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string_view>

#include <fmt/format.h>

#include "core/fd.hpp"
#include "core/sys_error.hpp"
#include "files/local_path.hpp"
#include "files/localfs.hpp"

namespace vornik::files {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kCopyBufferBytes = 256 * 1024;

struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};

std::unexpected<Error> os_failure(int code) { return fail(os_error_text(code)); }

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

std::string shown(const fs::path& p) { return p.string(); }

Result<Unit> refuse_self_copy(const fs::path& source) {
    return fail(fmt::format("Нельзя скопировать {} поверх самого себя", shown(source)));
}

// mkdir -p: an existing folder (or a link to one) is fine, anything else in the way
// is the system's "exists" error.
Result<Unit> make_folders(const fs::path& dir) {
    if (dir.empty()) return Unit{};
    if (::mkdir(dir.c_str(), 0777) == 0) return Unit{};
    int err = errno;
    if (err == ENOENT) {
        fs::path parent = dir.parent_path();
        if (parent == dir) return os_failure(err);
        VORNIK_TRY(make_folders(parent));
        if (::mkdir(dir.c_str(), 0777) == 0) return Unit{};
        err = errno;
    }
    if (err == EEXIST) {
        struct stat st {};
        if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Unit{};
    }
    return os_failure(err);
}

Result<Unit> write_all(int fd, const char* data, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, data, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return os_failure(errno);
        }
        data += w;
        n -= static_cast<std::size_t>(w);
    }
    return Unit{};
}

Result<Unit> copy_regular_file(const fs::path& source, const fs::path& destination) {
    // O_NONBLOCK keeps a FIFO that took the file's place between the checks from
    // holding the call; regular files ignore the flag.
    Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!in) return os_failure(errno);
    struct stat src {};
    if (::fstat(in.get(), &src) != 0) return os_failure(errno);
    if (!S_ISREG(src.st_mode)) return fail(fmt::format("{} - не обычный файл и не папка", shown(source)));

    // Opening the destination truncates it: when it is the source itself (the same
    // path, a hard link, a link to it) that would destroy the file being copied.
    struct stat dst {};
    if (::stat(destination.c_str(), &dst) == 0 && dst.st_dev == src.st_dev && dst.st_ino == src.st_ino)
        return refuse_self_copy(source);

    Fd out(::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0600));
    if (!out) return os_failure(errno);

    std::unique_ptr<char[]> buf(new char[kCopyBufferBytes]);
    for (;;) {
        ssize_t r = ::read(in.get(), buf.get(), kCopyBufferBytes);
        if (r < 0) {
            if (errno == EINTR) continue;
            return os_failure(errno);
        }
        if (r == 0) break;
        VORNIK_TRY(write_all(out.get(), buf.get(), static_cast<std::size_t>(r)));
    }
    // The permission bits travel with the copy. Replacing the contents of a file that
    // another user owns cannot change its mode; the contents are what was asked for.
    (void)::fchmod(out.get(), src.st_mode & 0777);
    if (::close(out.release()) != 0) return os_failure(errno);
    return Unit{};
}

Result<Unit> copy_item(const fs::path& source, const fs::path& destination, int depth) {
    struct stat st {};
    if (::stat(source.c_str(), &st) != 0) return os_failure(errno);
    if (!S_ISDIR(st.st_mode)) {
        if (!S_ISREG(st.st_mode)) return fail(fmt::format("{} - не обычный файл и не папка", shown(source)));
        VORNIK_TRY(make_folders(destination.parent_path()));
        return copy_regular_file(source, destination);
    }
    if (depth > kMaxCopyDepth) return fail(fmt::format("Папка вложена глубже {} уровней: {}", kMaxCopyDepth, shown(source)));

    VORNIK_TRY(make_folders(destination));
    std::unique_ptr<DIR, DirCloser> dir(::opendir(source.c_str()));
    if (!dir) return os_failure(errno);
    for (;;) {
        errno = 0;
        const dirent* e = ::readdir(dir.get());
        if (!e) {
            if (errno != 0) return os_failure(errno);
            return Unit{};
        }
        std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        VORNIK_TRY(copy_item(source / name, destination / name, depth + 1));
    }
}

// True when `inner` lies strictly below `outer` (both canonical).
bool lies_below(const fs::path& inner, const fs::path& outer) {
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
        if (o->empty()) continue;  // the empty last element of a path with a trailing separator
        if (i == inner.end() || *i != *o) return false;
    }
    return i != inner.end();
}

// A folder copied into itself or below itself would keep finding the copy it is
// making; a file copied onto itself would be emptied. Both are refused up front.
// A source or destination that cannot be resolved is left to the copy to report.
Result<Unit> refuse_copy_into_itself(const std::string& source, const fs::path& target) {
    std::error_code ec;
    fs::path src = fs::canonical(source, ec);
    if (ec) return Unit{};
    fs::path dst = fs::weakly_canonical(target, ec);
    if (ec) return Unit{};
    if (dst == src) return refuse_self_copy(source);
    if (lies_below(dst, src))
        return fail(fmt::format("Папка назначения находится внутри копируемой папки {}", source));
    return Unit{};
}

}  // namespace

Result<Unit> copy_path_recursive(const fs::path& source, const fs::path& destination) {
    return copy_item(source, destination, 0);
}

Result<std::uint64_t> localfs_copy_into(const std::vector<std::string>& paths, const std::string& dest_dir) {
    struct stat st {};
    if (dest_dir.empty() || has_nul(dest_dir) || ::stat(dest_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return fail("Папка назначения не найдена");

    std::uint64_t copied = 0;
    for (const auto& path : paths) {
        auto name = local_file_name(path);
        if (!name) return fail(fmt::format("Некорректный путь: {}", path));
        // The system would see only the text before a NUL and copy something else.
        if (has_nul(path)) return os_failure(EINVAL);
        fs::path target = fs::path(dest_dir) / *name;
        VORNIK_TRY(refuse_copy_into_itself(path, target));
        VORNIK_TRY(copy_path_recursive(path, target));
        ++copied;
    }
    return copied;
}

}  // namespace vornik::files
