// System error texts in the one form the user sees everywhere:
// "<the system's message> (os error <code>)".
#pragma once

#include <string>
#include <system_error>

namespace vornik {

// The text of errno value `code`, e.g. "No such file or directory (os error 2)".
std::string os_error_text(int code);

// The text of the current errno.
std::string last_os_error_text();

// The text of a std::error_code; system-category codes get the os error form.
std::string error_code_text(const std::error_code& ec);

}  // namespace vornik
