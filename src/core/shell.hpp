// Quoting of arguments placed in a remote POSIX shell command.
#pragma once

#include <string>
#include <string_view>

namespace vornik {

// `text` as one single-quoted shell word: every embedded quote is written '"'"', nothing
// else is escaped, so the shell sees the text unchanged whatever it holds.
std::string shell_quote(std::string_view text);

}  // namespace vornik
