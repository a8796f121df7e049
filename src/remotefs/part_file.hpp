// The local side of a download: the target's folder held open, and the part file written
// beside the target under "{name}.vornik-{8 hex}.part" (the name cut to 200 bytes, so a
// name of any allowed length still leaves room), created private and renamed to the
// target only when complete. Every step after the folder is opened works relative to its
// descriptor, so a link swapped in for a folder on the way after a check cannot send the
// file elsewhere.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>
#include <string_view>

#include "core/error.hpp"
#include "core/fd.hpp"

namespace vornik::remotefs {

// The part file's name for a target named `target_name`.
std::string part_file_name(std::string_view target_name, std::string_view id);

// The names between a path's "/" separators, empty ones left out.
std::vector<std::string> path_components(const std::string& path);
// The part file's path beside `target` (a fresh id each call).
std::string make_part_path(const std::string& target);

// The permission bits a new file gets here: `mode` & 0777 less the process's umask;
// 0666 less the umask when the remote mode is unknown.
std::uint32_t local_file_mode(std::optional<std::uint32_t> remote_mode);

// Where one download lands: its folder, open, and its name there.
struct LocalTarget {
    Fd dir;
    std::string name;
    std::string path;  // the target as given, for messages
};

// The folder of `target` as its path names it (made when missing; a link in it is the
// user's own and is followed). For single files whose caller chose the path.
Result<LocalTarget> open_local_target(const std::string& target);
// The folder of `target` walked down from `destination` one component at a time without
// following a link, making each missing folder; a link on the way, or at the target's
// own name, is refused with the words of `local_path_within`. The destination itself is
// the user's choice and is opened as named (made when missing).
Result<LocalTarget> open_local_target_within(const std::string& destination, const std::string& target);

// A name taken in `folder` before a download into it starts, so that nothing there is
// replaced and no other save can take the same name meanwhile: `name` when free, else
// "name (1).ext", "name (2).ext"... up to 999, made as an empty private file (a file
// download then renames its part over it) or an empty folder.
struct Reservation {
    std::string name;
    bool folder = false;
    std::uint64_t device = 0, inode = 0;
};
Result<Reservation> reserve_free_name(const std::string& folder, const std::string& name, bool as_folder);
// Gives a reservation back when the download put nothing there: the empty placeholder
// file that is still ours, or the folder while it is empty.
void release_unused(const std::string& folder, const Reservation& r);

// A download's part file in the target's folder.
class PartFile {
public:
    // Created new (never an existing file, never through a link), readable by the owner
    // alone until it is complete: "не создать временный файл {}: {}" on failure.
    static Result<PartFile> create(const LocalTarget& target);
    PartFile(PartFile&&) noexcept = default;
    PartFile& operator=(PartFile&&) noexcept = default;
    ~PartFile();

    int fd() const { return m_fd.get(); }
    const std::string& path() const { return m_path; }
    // Gives the file its permissions (`local_file_mode` of `remote_mode`) and closes it;
    // a failure of either is the data's failure to reach the disk.
    Result<Unit> finish(std::optional<std::uint32_t> remote_mode);
    // Renames the part file over the target; the system's text on failure (the part file stays).
    Result<Unit> put_in_place();
    // Closes and removes the part file (nothing is reported).
    void remove();

private:
    PartFile() = default;
    Fd m_dir, m_fd;
    std::string m_name, m_target_name, m_path;
    bool m_live = false;  // the part file exists under m_name
};

}  // namespace vornik::remotefs
