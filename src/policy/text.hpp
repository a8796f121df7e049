// Small text helpers shared by the policy and the action log.
#pragma once

#include <string>
#include <string_view>

namespace vornik::policy::detail {

// `s` without Unicode white space (White_Space property) at both ends. Bytes that are
// not valid UTF-8 are never trimmed.
std::string_view trim(std::string_view s);

// ASCII letters A-Z turned into a-z; every other byte unchanged.
std::string ascii_lower(std::string_view s);

}  // namespace vornik::policy::detail
