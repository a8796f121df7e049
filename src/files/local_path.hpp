// Textual path rules for paths the local panel hands us. Both "/" and "\" separate
// components, so that a path written for Windows (C:\Users, \\server\share\dir) gives
// the same answer as one written for Linux; a drive ("C:") or share ("\\server\share")
// prefix and a root separator are never split off as components.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vornik::files {

// The parent folder of `path`: the text up to the end of its second-to-last component
// (a trailing separator ignored), keeping a prefix and a root ("C:\Users" → "C:\",
// "/home/me/" → "/home"). A path without components (a root, a bare drive, a share
// root, the empty text) comes back unchanged; a lone relative name gives "".
std::string local_parent(std::string_view path);

// The last component of `path` when it names something: nothing for a path without
// components and for one whose last component is ".." or ".". Interior "." components
// are ignored, so "a/." names "a".
std::optional<std::string> local_file_name(std::string_view path);

}  // namespace vornik::files
