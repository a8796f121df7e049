// The diagnostic log: `logs/rdp.log` in the configuration directory, one stamped line
// per call, moved to `rdp.log.1` once it grows past 8 MiB. Nothing reads it back; it is
// for whoever diagnoses a problem, so writing it never fails towards the caller.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

namespace vornik::store {

inline constexpr std::uintmax_t kDiagnosticLogLimit = 8u * 1024 * 1024;  // bytes before rotation

// "{stamp} {message}\n" appended to rdp.log in `dir` (the configuration directory's
// "logs" folder by default).
void append_diagnostic_log(std::string_view message);
void append_diagnostic_log_in(const std::filesystem::path& dir, std::string_view message);

// UTC "YYYYMMDD-HHMMSS", whole seconds; never before 19700101-000000.
std::string format_log_timestamp();
std::string format_log_timestamp(std::chrono::system_clock::time_point at);

}  // namespace vornik::store
