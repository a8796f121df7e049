// The rule for a name that arrives from a server and becomes the name of a local file
// or folder: one path component, accepted unchanged or refused with a sentence.
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace vornik::files {

// This file system stores any byte but "/" and NUL, so only the empty name, "." and
// "..", a separator and control characters are refused; a name such as
// "dump-10:00.sql" is kept as it is.
Result<std::string> validate_file_name(std::string_view name);

}  // namespace vornik::files
