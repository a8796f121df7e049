// This user's private temporary folder: ${TMPDIR:-/tmp}/vornik-<uid>, made 0700 and
// checked before each use, so no other user of the machine can plant a link or a file
// among the copies we write there or the folders our clean-up removes.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/error.hpp"

namespace vornik::platform {

// The base folder, created when missing; refused when it is not a folder of ours
// without group or other bits (a link counts as refused).
Result<std::filesystem::path> private_temp_base();

// `name` below the base ("vornik-edit", "vornik-dnd"), created 0700 and checked alike.
Result<std::filesystem::path> private_temp_folder(std::string_view name);

}  // namespace vornik::platform
