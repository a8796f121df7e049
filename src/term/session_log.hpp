// Session logs: on request a session's output text is also appended to a file in the
// `logs` folder of the configuration directory, with carriage returns, escape
// sequences and control characters filtered out. One file per recording.
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"

namespace vornik::term {

// Whether `id` is being recorded (false while the log registry is unusable).
bool session_log_active(std::string_view id);

// Starts or stops the recording of `id`; {logging, path}.
Result<Json> session_log_toggle(std::string_view id, std::string_view title);

// Ends the recording of `id`, closing its file; nothing when it is not recorded.
void stop_session_log(std::string_view id);

// Filters one batch of output text and appends it to the session's file, if any.
// A failed write ends that recording silently.
void write_session_log(std::string_view id, std::string_view text);

// The file name stem made from a tab title: letters, digits, "_" and "." kept, runs
// of anything else one "-", at most 48 characters, "session" when nothing is left.
std::string log_name_from_title(std::string_view title);

// The current UTC time as YYYYMMDD-HHMMSS.
std::string format_log_timestamp();

// The escape/control filter, carrying its state between batches.
enum class LogFilter { Text, Escape, Csi, Osc, OscEscape };
std::string filter_log_text(std::string_view text, LogFilter& state);

}  // namespace vornik::term
