// Reading the policy files of the machine folder through descriptors that the
// permission test then checks, so the file tested is the file read.
#pragma once

#include <filesystem>
#include <string>

namespace vornik::policy::detail {

struct CheckedFile {
    enum class Kind { Absent, Text, Refused, Failed };
    Kind kind = Kind::Absent;
    std::string text;  // the content (Text), the refusal (Refused) or the failure (Failed)
};

// Opens `dir`/`name` without following a link at the last step, reads it as UTF-8,
// then runs the permission test on the file and on its folder.
CheckedFile read_checked_file(const std::filesystem::path& dir, const std::string& name);

}  // namespace vornik::policy::detail
