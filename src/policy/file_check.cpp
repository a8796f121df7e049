// The permission test that stands in for the security-descriptor check: only root may
// be able to change a policy file or its folder, otherwise any user could lift the
// administrator's prohibitions by editing it.
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/fd.hpp"
#include "core/sys_error.hpp"
#include "core/utf8.hpp"
#include "policy/policy.hpp"
#include "policy/policy_sources.hpp"

namespace vornik::policy {

namespace {

// The on-disk form of a POSIX access ACL (the "system.posix_acl_access" attribute):
// a 4-byte version 2 header, then 8-byte entries {u16 tag, u16 perm, u32 id}, little
// endian, as the kernel's posix_acl_xattr.h lays them out.
constexpr std::uint32_t kAclVersion = 2;
constexpr std::uint16_t kUserObj = 0x01, kUser = 0x02, kGroupObj = 0x04, kGroup = 0x08, kMask = 0x10,
                        kOther = 0x20;
constexpr std::uint16_t kWrite = 0x02;

struct AclEntry {
    std::uint16_t tag;
    std::uint16_t perm;
    std::uint32_t id;
};

std::uint32_t le32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

enum class AclRead { None, Entries, Unreadable, Failed };

AclRead read_access_acl(int fd, std::vector<AclEntry>& out, int& err) {
    std::vector<unsigned char> buf;
    for (int attempt = 0; attempt < 4; ++attempt) {
        ssize_t size = ::fgetxattr(fd, "system.posix_acl_access", nullptr, 0);
        if (size < 0) {
            if (errno == ENODATA || errno == ENOTSUP) return AclRead::None;
            err = errno;
            return AclRead::Failed;
        }
        buf.resize(static_cast<std::size_t>(size));
        ssize_t got = ::fgetxattr(fd, "system.posix_acl_access", buf.data(), buf.size());
        if (got < 0) {
            if (errno == ERANGE) continue;  // it grew in between; ask again
            if (errno == ENODATA || errno == ENOTSUP) return AclRead::None;
            err = errno;
            return AclRead::Failed;
        }
        buf.resize(static_cast<std::size_t>(got));
        if (buf.size() < 4 || (buf.size() - 4) % 8 != 0 || le32(buf.data()) != kAclVersion) return AclRead::Unreadable;
        for (std::size_t off = 4; off < buf.size(); off += 8)
            out.push_back(AclEntry{le16(&buf[off]), le16(&buf[off + 2]), le32(&buf[off + 4])});
        return AclRead::Entries;
    }
    err = ERANGE;
    return AclRead::Failed;
}

std::string uid_text(std::uint32_t uid) { return fmt::format("uid {}", uid); }
std::string gid_text(std::uint32_t gid) { return fmt::format("gid {}", gid); }
constexpr char kEveryone[] = "все пользователи";

}  // namespace

std::optional<std::string> check_policy_file_acl(int fd, const std::string& path, bool is_directory) {
    (void)is_directory;  // for a folder, the write bit is what allows replacing the file
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fmt::format("{}: права не прочитать (код {})", path, errno);
    if (st.st_uid != 0) return fmt::format("{}: владелец {}, а не администраторы или система", path, uid_text(st.st_uid));

    std::vector<AclEntry> acl;
    int err = 0;
    switch (read_access_acl(fd, acl, err)) {
        case AclRead::Failed:
            return fmt::format("{}: права не прочитать (код {})", path, err);
        case AclRead::Unreadable:
            return fmt::format("{}: список доступа не читается", path);
        case AclRead::None:
            if ((st.st_mode & S_IWGRP) && st.st_gid != 0)
                return fmt::format("{}: изменить может {}", path, gid_text(st.st_gid));
            if (st.st_mode & S_IWOTH) return fmt::format("{}: изменить может {}", path, kEveryone);
            return std::nullopt;
        case AclRead::Entries:
            break;
    }
    // With an ACL, named users, named groups and the owning group get at most what the
    // mask allows; only the owner (root, checked above) can widen the mask.
    std::uint16_t mask = 0x07;
    for (const auto& e : acl)
        if (e.tag == kMask) mask = e.perm;
    for (const auto& e : acl) {
        bool writes = false;
        std::string who;
        switch (e.tag) {
            case kUserObj:
                break;  // the owner, root
            case kUser:
                writes = (e.perm & mask & kWrite) && e.id != 0;
                who = uid_text(e.id);
                break;
            case kGroupObj:
                writes = (e.perm & mask & kWrite) && st.st_gid != 0;
                who = gid_text(st.st_gid);
                break;
            case kGroup:
                writes = (e.perm & mask & kWrite) && e.id != 0;
                who = gid_text(e.id);
                break;
            case kMask:
                break;
            case kOther:
                writes = (e.perm & kWrite) != 0;
                who = kEveryone;
                break;
            default:
                return fmt::format("{}: список доступа не читается", path);
        }
        if (writes) return fmt::format("{}: изменить может {}", path, who);
    }
    return std::nullopt;
}

namespace detail {

CheckedFile read_checked_file(const std::filesystem::path& dir, const std::string& name) {
    using Kind = CheckedFile::Kind;
    Fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir_fd) {
        if (errno == ENOENT) return {Kind::Absent, {}};
        return {Kind::Failed, fmt::format("не прочитан: {}", last_os_error_text())};
    }
    // No link is followed at the last step: a link would let the file tested and the
    // folder tested be different from the ones that decide who can change it.
    // A link or anything but a plain file is left out alone, like a file others can change.
    Fd fd(::openat(dir_fd.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT) return {Kind::Absent, {}};
        if (errno == ELOOP) return {Kind::Refused, "не применён - это символическая ссылка, а не сам файл"};
        return {Kind::Failed, fmt::format("не прочитан: {}", last_os_error_text())};
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return {Kind::Failed, fmt::format("не прочитан: {}", last_os_error_text())};
    if (!S_ISREG(st.st_mode)) return {Kind::Refused, "не применён - это не обычный файл"};
    std::string text;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return {Kind::Failed, fmt::format("не прочитан: {}", last_os_error_text())};
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    if (!is_valid_utf8(text)) return {Kind::Failed, "не прочитан: файл не в кодировке UTF-8"};

    std::string file_label = (dir / name).string();
    auto reason = check_policy_file_acl(fd.get(), file_label, false);
    if (!reason) reason = check_policy_file_acl(dir_fd.get(), dir.string(), true);
    if (reason)
        return {Kind::Refused, fmt::format("не применён - файл может изменить не только администратор: {}", *reason)};
    return {Kind::Text, std::move(text)};
}

}  // namespace detail

}  // namespace vornik::policy
