// Textual path rules for paths the local panel hands us. Only "/" separates
// components, as on every Linux file system: a backslash or a colon is part of a name
// ("/home/u/a\b" is the file "a\b" in /home/u). A root separator is never split off.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vornik::files {

// The parent folder of `path`: the text up to the end of its second-to-last component
// (a trailing separator ignored), keeping the root ("/home/me/" → "/home", "/home" →
// "/"). A path without components (the root, the empty text) comes back unchanged; a
// lone relative name gives "".
std::string local_parent(std::string_view path);

// The last component of `path` when it names something: nothing for a path without
// components and for one whose last component is ".." or ".". Interior "." components
// are ignored, so "a/." names "a".
std::optional<std::string> local_file_name(std::string_view path);

}  // namespace vornik::files
