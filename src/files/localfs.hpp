// The local side of the file manager: the home folder to start in, folder listings and
// copying dropped files and folders into the folder shown. Everything here runs inside
// the command call and touches only the local disk; nothing is logged as an action.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"

namespace vornik::files {

// The deepest folder level a copy enters below the folder it was asked to copy. A link
// that leads back into its own tree would otherwise make a copy descend for ever.
inline constexpr int kMaxCopyDepth = 64;

// The user's home folder as UTF-8 text (unconvertible bytes replaced); "." when no
// home folder is known. Never fails.
std::string localfs_home();

// {path, entries}: the entries of folder `path` (the home folder when empty), each
// {name, type: "dir"|"file"|"other", size, mtime in ms}. Links of any kind are
// "other". Folders come first, then by the Unicode lower-case name compared as bytes,
// ties in the order the folder gave them. A folder that cannot be opened fails with
// the system error text; a later read error only shortens the list.
Result<Json> localfs_list(const std::string& path);

// Copies each of `paths` into folder `dest_dir` under its last component, in order,
// stopping at the first failure (what was copied stays). Answers the number copied.
// "Папка назначения не найдена" when `dest_dir` is not an existing folder,
// "Некорректный путь: {path}" for a path without a last component; a copy onto the
// source itself or into a folder inside the source is refused before anything of
// that path is written.
Result<std::uint64_t> localfs_copy_into(const std::vector<std::string>& paths, const std::string& dest_dir);

// Copies `source` (links followed) to `destination`: a file replaces a file of the
// same name, keeping its permission bits, after any missing parent folders are made;
// a folder is created or reused (contents merge) and filled depth first. The first
// failure ends the copy with its text; nothing already copied is removed.
Result<Unit> copy_path_recursive(const std::filesystem::path& source, const std::filesystem::path& destination);

}  // namespace vornik::files
