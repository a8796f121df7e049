#include "remotefs/part_file.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <vector>

#include <fmt/format.h>

#include "core/random.hpp"
#include "core/sys_error.hpp"
#include "core/utf8.hpp"
#include "files/drag_save.hpp"
#include "remotefs/walks.hpp"

namespace vornik::remotefs {

namespace {

// The longest piece of the target's name a part file keeps: with ".vornik-" + 8 + ".part"
// it stays far below the 255 bytes a name may have, as the server side's does.
constexpr std::size_t kPartNameKeep = 200;
// The numbered names a reservation tries after the name itself, as a drag's save does.
constexpr unsigned kMostNumberedNames = 999;

std::string join_local(const std::string& folder, const std::string& name) {
    if (folder.empty()) return name;
    if (folder.back() == '/') return folder + name;
    return folder + "/" + name;
}

std::string parent_text(const std::string& path) {
    auto cut = path.rfind('/');
    if (cut == std::string::npos) return {};
    return path.substr(0, cut + 1);
}

// The umask as the kernel reports it: reading it with umask() would change it for a
// moment under the other threads' feet.
mode_t process_umask() {
    static const mode_t mask = [] {
        std::ifstream in("/proc/self/status");
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("Umask:", 0) != 0) continue;
            mode_t m = 0;
            bool digits = false;
            for (char c : line.substr(6)) {
                if (c == ' ' || c == '\t') continue;
                if (c < '0' || c > '7') break;
                m = static_cast<mode_t>(m * 8 + static_cast<mode_t>(c - '0'));
                digits = true;
            }
            if (digits) return static_cast<mode_t>(m & 0777);
        }
        return static_cast<mode_t>(022);
    }();
    return mask;
}

std::unexpected<Error> link_refused(const std::string& built) {
    return fail(fmt::format("«{}» - ссылка внутри папки назначения, через неё не пишем", built));
}

// A folder the user named, made when missing; links in it are followed.
Result<Fd> open_named_folder(const std::string& folder) {
    const std::string p = folder.empty() ? "." : folder;
    Fd fd(::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd) return fd;
    if (errno == ENOENT) {
        std::error_code ec;
        std::filesystem::create_directories(p, ec);
        if (ec) return fail(error_code_text(ec));
        fd.reset(::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (fd) return fd;
    }
    return fail(last_os_error_text());
}

}  // namespace

std::vector<std::string> path_components(const std::string& path) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < path.size()) {
        auto j = path.find('/', i);
        if (j == std::string::npos) j = path.size();
        if (j > i) out.push_back(path.substr(i, j - i));
        i = j + 1;
    }
    return out;
}


std::string part_file_name(std::string_view target_name, std::string_view id) {
    return fmt::format("{}.vornik-{}.part", utf8_truncate(target_name, kPartNameKeep), id);
}

std::string make_part_path(const std::string& target) {
    auto cut = target.rfind('/');
    auto name = cut == std::string::npos ? std::string_view(target) : std::string_view(target).substr(cut + 1);
    return parent_text(target) + part_file_name(name, uuid_v4_simple().substr(0, 8));
}

std::uint32_t local_file_mode(std::optional<std::uint32_t> remote_mode) {
    std::uint32_t bits = remote_mode ? (*remote_mode & 0777u) : 0666u;
    return bits & ~static_cast<std::uint32_t>(process_umask());
}

Result<LocalTarget> open_local_target(const std::string& target) {
    auto cut = target.rfind('/');
    std::string name = cut == std::string::npos ? target : target.substr(cut + 1);
    if (name.empty() || name == "." || name == "..") return fail(fmt::format("«{}» - не имя файла", target));
    std::string folder = cut == std::string::npos ? std::string(".") : cut == 0 ? std::string("/") : target.substr(0, cut);
    auto dir = open_named_folder(folder);
    if (!dir) return std::unexpected(dir.error());
    return LocalTarget{std::move(*dir), std::move(name), target};
}

Result<LocalTarget> open_local_target_within(const std::string& destination, const std::string& target) {
    const std::string dest = normalize_local_path(destination);
    const std::string norm = normalize_local_path(target);
    const bool dest_rooted = !dest.empty() && dest.front() == '/';
    const bool target_rooted = !norm.empty() && norm.front() == '/';
    auto d = path_components(dest);
    auto t = path_components(norm);
    bool inside = dest_rooted == target_rooted && t.size() > d.size();
    for (std::size_t i = 0; inside && i < d.size(); ++i) inside = d[i] == t[i];
    if (!inside) return fail(fmt::format("путь «{}» выходит за пределы папки назначения", target));
    auto dir_r = open_named_folder(dest);
    if (!dir_r) return fail(fmt::format("{}: {}", dest, dir_r.error().message()));
    Fd dir = std::move(*dir_r);
    std::string built = dest;
    for (std::size_t i = d.size(); i + 1 < t.size(); ++i) {
        const std::string& piece = t[i];
        built = join_local(built, piece);
        constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        int fd = ::openat(dir.get(), piece.c_str(), kFlags);
        if (fd < 0 && errno == ENOENT) {
            if (::mkdirat(dir.get(), piece.c_str(), 0777) != 0 && errno != EEXIST)
                return fail(fmt::format("{}: {}", built, last_os_error_text()));
            fd = ::openat(dir.get(), piece.c_str(), kFlags);
        }
        if (fd < 0) {
            int e = errno;
            struct stat st {};
            if (::fstatat(dir.get(), piece.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
                return link_refused(built);
            return fail(fmt::format("{}: {}", built, os_error_text(e)));
        }
        dir.reset(fd);
    }
    const std::string& name = t.back();
    built = join_local(built, name);
    struct stat st {};
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) return link_refused(built);
    return LocalTarget{std::move(dir), name, target};
}

Result<Reservation> reserve_free_name(const std::string& folder, const std::string& name, bool as_folder) {
    auto dir_r = open_named_folder(folder);
    if (!dir_r) return fail(fmt::format("{}: {}", folder, dir_r.error().message()));
    const int dir = dir_r->get();
    for (unsigned n = 0; n <= kMostNumberedNames; ++n) {
        const std::string candidate = n == 0 ? name : files::numbered_name(name, n);
        int made = as_folder ? ::mkdirat(dir, candidate.c_str(), 0777)
                             : ::openat(dir, candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (made < 0) {
            if (errno == EEXIST) continue;
            return fail(fmt::format("{}: {}", join_local(folder, candidate), last_os_error_text()));
        }
        if (!as_folder) ::close(made);
        Reservation r{candidate, as_folder, 0, 0};
        struct stat st {};
        if (::fstatat(dir, candidate.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            r.device = st.st_dev;
            r.inode = st.st_ino;
        }
        return r;
    }
    return fail(fmt::format("в папке «{}» заняты все имена от «{}» до «{}»", folder, name, files::numbered_name(name, kMostNumberedNames)));
}

void release_unused(const std::string& folder, const Reservation& r) {
    auto dir = open_named_folder(folder);
    if (!dir) return;
    if (r.folder) {
        ::unlinkat(dir->get(), r.name.c_str(), AT_REMOVEDIR);  // refused while anything is inside
        return;
    }
    struct stat st {};
    if (::fstatat(dir->get(), r.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    // A completed download renamed a file of its own over the placeholder: another inode.
    if (S_ISREG(st.st_mode) && st.st_size == 0 && st.st_dev == r.device && st.st_ino == r.inode)
        ::unlinkat(dir->get(), r.name.c_str(), 0);
}

Result<PartFile> PartFile::create(const LocalTarget& target) {
    PartFile p;
    p.m_target_name = target.name;
    p.m_name = part_file_name(target.name, uuid_v4_simple().substr(0, 8));
    p.m_path = parent_text(target.path) + p.m_name;
    p.m_dir.reset(::fcntl(target.dir.get(), F_DUPFD_CLOEXEC, 0));
    if (!p.m_dir) return fail(fmt::format("не создать временный файл {}: {}", p.m_path, last_os_error_text()));
    // Owner-only until finish() gives the file its own mode: a private remote file is
    // never readable by others here, not even while it arrives.
    p.m_fd.reset(::openat(p.m_dir.get(), p.m_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!p.m_fd) return fail(fmt::format("не создать временный файл {}: {}", p.m_path, last_os_error_text()));
    p.m_live = true;
    return p;
}

PartFile::~PartFile() = default;

Result<Unit> PartFile::finish(std::optional<std::uint32_t> remote_mode) {
    if (!m_fd) return Unit{};
    bool moded = ::fchmod(m_fd.get(), static_cast<mode_t>(local_file_mode(remote_mode))) == 0;
    int mode_error = errno;
    // The data reached the file system only if closing the file says so.
    bool closed = ::close(m_fd.release()) == 0;
    if (!closed) return fail(last_os_error_text());
    if (!moded) return fail(os_error_text(mode_error));
    return Unit{};
}

Result<Unit> PartFile::put_in_place() {
    if (::renameat(m_dir.get(), m_name.c_str(), m_dir.get(), m_target_name.c_str()) != 0) return fail(last_os_error_text());
    m_live = false;
    return Unit{};
}

void PartFile::remove() {
    m_fd.reset();
    if (m_live && m_dir) ::unlinkat(m_dir.get(), m_name.c_str(), 0);
    m_live = false;
}

}  // namespace vornik::remotefs
