// The rule for names that come from a server and become local file names: refused
// when they could not be stored on every desktop platform or would change what a local
// path means (a folder step, a drive, a stream, a device).
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace vornik::files {

// The name unchanged, or "имя «{}» {}" with the reason ("пустое имя файла" alone).
Result<std::string> validate_file_name(std::string_view name);

}  // namespace vornik::files
