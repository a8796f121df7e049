// The typed-line tracker of SSH sessions: it rebuilds the lines the user types from
// the keystrokes sent with session_write and records each finished line in the action
// log as "terminal.line"; a line typed right after a password prompt is recorded only
// as hidden.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vornik::term {

struct TypedLineState {
    // ControlString: inside an OSC, DCS, APC, PM or SOS string (the terminal's own
    // replies, such as its colours); StringEscape: an ESC inside one, which may start
    // the string terminator ESC backslash.
    enum class Escape { Normal, AfterEscape, ControlSequence, SingleShift, ControlString, StringEscape };
    std::string line;
    Escape escape = Escape::Normal;
    std::string params;  // parameters of the control sequence being read
    bool edited = false;
};

// Longest line kept: further printable characters are dropped once it is reached.
inline constexpr std::size_t kTypedLineMax = 8192;

struct FinishedLine {
    std::string line;
    bool edited = false;
};

// Runs `data` through `st`; the lines it finished, in order.
std::vector<FinishedLine> track_typed_input(TypedLineState& st, std::string_view data);

// Whether the last line of `output` asks for a password.
bool is_password_prompt(std::string_view output);

// The whole step of session_write for an SSH session: track, then record each line
// (hidden after a password prompt). Only while the action log is on and the session
// has a server registered.
void track_and_record_typed_input(const std::string& session_id, std::string_view data);

// Forgets the tracker state of a session (the teardown).
void forget_typed_lines(std::string_view session_id);

}  // namespace vornik::term
