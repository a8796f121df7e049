// Whole-file writes of files the user chose (exports, backups) outside the
// configuration directory.
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace vornik::store {

// Writes `text` as `path` through a private temporary sibling (0600) renamed into
// place: until the rename, whatever was at `path` stays whole, and a failed write
// leaves no temporary behind. The error is the system's text.
Result<Unit> write_file_replacing(const std::string& path, std::string_view text);

}  // namespace vornik::store
