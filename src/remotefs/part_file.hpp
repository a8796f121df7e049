// The local part file of a download: written beside the target under
// "{target}.vornik-{8 hex}.part" and renamed to the target only when complete.
#pragma once

#include <string>

#include "core/error.hpp"
#include "core/fd.hpp"

namespace vornik::remotefs {

std::string make_part_path(const std::string& target);
// Creates the part file exclusively (an existing file is not reused); the usual permissions (umask applies).
Result<Fd> create_part_file(const std::string& part_path);

}  // namespace vornik::remotefs
