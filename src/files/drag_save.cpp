#include "files/drag_save.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>
#include <fmt/format.h>

#include "core/sys_error.hpp"
#include "files/localfs.hpp"
#include "platform/dirs.hpp"

namespace vornik::files {

namespace fs = std::filesystem;

namespace {

constexpr unsigned kMaxDragNumber = 999;

bool drag_name_taken(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

}  // namespace

std::string numbered_name(std::string_view name, unsigned n) {
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || name == "..") return fmt::format("{} ({})", name, n);
    return fmt::format("{} ({}).{}", name.substr(0, dot), n, name.substr(dot + 1));
}

fs::path save_folder() {
    if (auto d = platform::downloads_dir()) return *d;
    if (auto d = platform::desktop_dir()) return *d;
    if (auto d = platform::home_dir()) return *d;
    std::error_code ec;
    return fs::temp_directory_path(ec);
}

Result<fs::path> save_to_downloads(const fs::path& folder, fs::path into) {
    if (into.empty()) into = save_folder();
    std::error_code ec;
    fs::create_directories(into, ec);
    if (ec) return fail(error_code_text(ec));
    fs::directory_iterator it(folder, ec);
    if (ec) return fail(error_code_text(ec));
    bool keep = false;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        auto name = it->path().filename().string();
        bool placed = false;
        for (unsigned n = 0; n <= kMaxDragNumber && !placed; ++n) {
            auto target = into / (n == 0 ? name : numbered_name(name, n));
            // The move itself refuses a taken name, so a save running beside this one
            // cannot be overwritten between a look and the rename.
            if (::renameat2(AT_FDCWD, it->path().c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
                placed = true;
                break;
            }
            if (errno == EEXIST) continue;
            if (errno != EXDEV) return fail(fmt::format("{}: {}", target.string(), last_os_error_text()));
            // Another file system: copy under a name that is free now.
            if (drag_name_taken(target)) continue;
            if (auto c = copy_path_recursive(it->path(), target); !c) return std::unexpected(c.error());
            placed = true;
        }
        if (!placed) keep = true;
    }
    if (!keep) fs::remove_all(folder, ec);
    return into;
}

}  // namespace vornik::files
