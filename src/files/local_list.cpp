// The home folder and folder listings of the local panel.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string_view>

#include "core/sys_error.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "files/localfs.hpp"
#include "platform/dirs.hpp"

namespace vornik::files {

namespace {

struct ListingCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};

// The folder the panel starts in, as the system spells it (bytes, not yet UTF-8).
std::string home_bytes() {
    auto home = platform::home_dir();
    if (!home || home->empty()) return ".";
    return home->string();
}

std::uint64_t mtime_ms(const struct stat& st) {
    // Times before 1970 have no place in an unsigned millisecond count.
    if (st.st_mtim.tv_sec < 0) return 0;
    return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
           static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1'000'000;
}

enum class EntryType { Dir, File, Other };

const char* type_name(EntryType t) {
    switch (t) {
        case EntryType::Dir: return "dir";
        case EntryType::Other: return "other";
        case EntryType::File: break;
    }
    return "file";
}

// A link of any kind is "other", whatever it points to, so that a link to a folder is
// never opened as if it were one of the folder's own subfolders.
EntryType type_from_mode(mode_t mode) {
    if (S_ISLNK(mode)) return EntryType::Other;
    if (S_ISDIR(mode)) return EntryType::Dir;
    return EntryType::File;
}

struct ListedEntry {
    std::string sort_key;
    EntryType type;
    Json entry;
};

}  // namespace

std::string localfs_home() { return utf8_lossy(home_bytes()); }

Result<Json> localfs_list(const std::string& path) {
    std::string shown = path.empty() ? localfs_home() : path;
    std::string opened = path.empty() ? home_bytes() : path;
    // The system would see only the text before a NUL and list some other folder.
    if (opened.find('\0') != std::string::npos) return fail(os_error_text(EINVAL));
    std::unique_ptr<DIR, ListingCloser> dir(::opendir(opened.c_str()));
    if (!dir) return fail(last_os_error_text());
    int fd = ::dirfd(dir.get());

    std::vector<ListedEntry> listed;
    for (;;) {
        errno = 0;
        const dirent* e = ::readdir(dir.get());
        // The end of the folder and a read error alike end the list; what was read stays.
        if (!e) break;
        std::string_view raw = e->d_name;
        if (raw == "." || raw == "..") continue;

        struct stat st {};
        bool have_stat = ::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0;
        EntryType type = EntryType::File;
        switch (e->d_type) {
            case DT_LNK: type = EntryType::Other; break;
            case DT_DIR: type = EntryType::Dir; break;
            case DT_UNKNOWN:
                if (have_stat) type = type_from_mode(st.st_mode);
                break;
            default: break;
        }
        std::uint64_t size = have_stat && S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
        std::uint64_t mtime = have_stat ? mtime_ms(st) : 0;

        std::string name = utf8_lossy(raw);
        std::string key = text::to_lower(name);
        Json entry = {{"name", std::move(name)}, {"type", type_name(type)}, {"size", size}, {"mtime", mtime}};
        listed.push_back({std::move(key), type, std::move(entry)});
    }

    std::stable_sort(listed.begin(), listed.end(), [](const ListedEntry& a, const ListedEntry& b) {
        bool a_dir = a.type == EntryType::Dir, b_dir = b.type == EntryType::Dir;
        if (a_dir != b_dir) return a_dir;
        return a.sort_key < b.sort_key;  // std::string compares bytes as unsigned char
    });

    Json entries = Json::array();
    for (auto& l : listed) entries.push_back(std::move(l.entry));
    return Json{{"path", std::move(shown)}, {"entries", std::move(entries)}};
}

}  // namespace vornik::files
