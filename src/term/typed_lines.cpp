#include "term/typed_lines.hpp"

#include <map>

#include <unicode/utf8.h>

#include "app/lock.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "policy/action_log.hpp"
#include "policy/session_actions.hpp"
#include "term/output.hpp"

namespace vornik::term {

namespace {

app::Guarded<std::map<std::string, TypedLineState, std::less<>>>& typed_lines() {
    static app::Guarded<std::map<std::string, TypedLineState, std::less<>>> lines;
    return lines;
}

constexpr std::string_view kPromptWords[] = {"password", "passphrase", "passcode", "пароль",
                                             "verification code", "one-time", "otp", "pin:"};

// Replies the terminal sends of itself (cursor position, device attributes, status,
// mode reports, focus and window reports): they pass through the keystroke stream
// but are nothing the user typed, so they do not mark the line as edited.
bool is_terminal_report(UChar32 final, std::string_view params) {
    switch (final) {
    case 'R':  // cursor position
    case 'n':  // device status
    case 't':  // window size and state
        return true;
    case 'c':  // device attributes: ESC [ ? … c, ESC [ > … c
        return !params.empty() && (params.front() == '?' || params.front() == '>' || params.front() == '=');
    case 'y':  // mode report: ESC [ … $ y
        return !params.empty() && params.back() == '$';
    case 'I':  // focus in and out
    case 'O':
        return params.empty();
    default:
        return false;
    }
}

// The longest control string taken for a reply of the terminal (colour, mode and
// version replies are a few dozen bytes).
constexpr std::size_t kReplyMax = 512;

void track_into(TypedLineState& st, std::string_view data, std::vector<FinishedLine>& out);

// A control string that turned out not to be a reply: its text was typed.
void abandon_control_string(TypedLineState& st, std::vector<FinishedLine>& out) {
    std::string typed = std::move(st.params);
    st.params.clear();
    st.escape = TypedLineState::Escape::Normal;
    st.edited = true;
    track_into(st, typed, out);
}

void pop_last_char(std::string& s) {
    if (s.empty()) return;
    std::size_t i = s.size() - 1;
    while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
    s.erase(i);
}

}  // namespace

std::vector<FinishedLine> track_typed_input(TypedLineState& st, std::string_view data) {
    std::vector<FinishedLine> out;
    track_into(st, data, out);
    return out;
}

namespace {

void track_into(TypedLineState& st, std::string_view data, std::vector<FinishedLine>& out) {
    using E = TypedLineState::Escape;
    int32_t i = 0, n = static_cast<int32_t>(data.size());
    const auto* s = reinterpret_cast<const uint8_t*>(data.data());
    while (i < n) {
        int32_t start = i;
        UChar32 c;
        U8_NEXT(s, i, n, c);
        if (c < 0) c = 0xFFFD;
        std::string_view bytes = c == 0xFFFD && i - start != 3 ? std::string_view("\xEF\xBF\xBD")
                                                               : data.substr(start, i - start);
        E was = st.escape;
        st.escape = E::Normal;
        switch (was) {
        case E::Normal:
            if (c == 0x08 || c == 0x7F) pop_last_char(st.line);
            else if (c == '\r' || c == '\n') {
                if (!text::trim(st.line).empty() || st.edited) out.push_back({st.line, st.edited});
                st.line.clear();
                st.edited = false;
            } else if (c == 0x03 || c == 0x15) {
                st.line.clear();
                st.edited = false;
            } else if (c == 0x17) {
                std::size_t end = st.line.find_last_not_of(' ');
                if (end == std::string::npos) st.line.clear();
                else {
                    std::size_t sp = st.line.rfind(' ', end);
                    if (sp == std::string::npos) st.line.clear();
                    else st.line.erase(sp + 1);
                }
            } else if (c == 0x1B) st.escape = E::AfterEscape;
            else if (c < 0x20) st.edited = true;
            else if (st.line.size() < kTypedLineMax) st.line.append(bytes);
            break;
        case E::AfterEscape:
            if (c == 'O') st.escape = E::SingleShift;
            else if (c == '[') {
                st.escape = E::ControlSequence;
                st.params.clear();
            } else if (c == ']' || c == 'P' || c == '_' || c == '^' || c == 'X') {
                st.escape = E::ControlString;
                st.params.clear();
            } else st.edited = true;
            break;
        case E::ControlSequence:
            if (c >= 0x40 && c <= 0x7E) {
                bool paste = c == '~' && (st.params == "200" || st.params == "201");
                if (!paste && !is_terminal_report(c, st.params)) st.edited = true;
                st.params.clear();
            } else {
                st.params.append(bytes);
                st.escape = E::ControlSequence;
            }
            break;
        case E::SingleShift:
            st.edited = true;
            break;
        case E::ControlString:
            // A reply ends with BEL or ESC backslash and is skipped whole. What cannot be
            // one (a line end, or more than a reply ever holds) was the user's own keys
            // after Alt plus one of these characters: it counts as typed, so no line
            // escapes the log by hiding behind such a start.
            if (c == 0x07) st.params.clear();
            else if (c == 0x1B) st.escape = E::StringEscape;
            else if (c == '\r' || c == '\n' || st.params.size() + bytes.size() > kReplyMax) {
                abandon_control_string(st, out);
                i = start;
            } else {
                st.params.append(bytes);
                st.escape = E::ControlString;
            }
            break;
        case E::StringEscape:
            if (c == '\\') st.params.clear();
            else {
                // ESC without the backslash: not a reply after all; the ESC starts anew.
                abandon_control_string(st, out);
                st.escape = E::AfterEscape;
                i = start;
            }
            break;
        }
    }
}

}  // namespace

bool is_password_prompt(std::string_view output) {
    std::string clean;
    clean.reserve(output.size());
    for (std::size_t i = 0; i < output.size(); ++i) {
        char c = output[i];
        if (c != '\x1b') {
            clean.push_back(c);
            continue;
        }
        if (i + 1 >= output.size()) break;
        if (output[i + 1] == '[') {
            std::size_t j = i + 2;
            while (j < output.size() && !(output[j] >= 0x40 && output[j] <= 0x7E)) ++j;
            i = j;  // the final character (or the end) is consumed too
        } else {
            // ESC with the one character after it; a multibyte character goes whole.
            std::size_t j = i + 2;
            while (j < output.size() && (static_cast<unsigned char>(output[j]) & 0xC0) == 0x80) ++j;
            i = j - 1;
        }
    }
    while (!clean.empty() && (clean.back() == '\r' || clean.back() == '\n' || clean.back() == ' ')) clean.pop_back();
    std::size_t nl = clean.find_last_of("\r\n");
    std::string last = nl == std::string::npos ? clean : clean.substr(nl + 1);
    std::string lower = text::to_lower(last);
    bool word = false;
    for (auto w : kPromptWords)
        if (lower.find(w) != std::string::npos) word = true;
    if (!word) return false;
    std::string_view t = text::trim(lower);
    if (t.empty()) return false;
    char end = t.back();
    return end == ':' || end == '?' || end == '>';
}

void track_and_record_typed_input(const std::string& session_id, std::string_view data) {
    if (!policy::action_log_enabled()) return;
    auto server = policy::session_server_id(session_id);
    if (!server) return;
    std::vector<FinishedLine> lines;
    {
        auto g = typed_lines().lock_silently();
        lines = track_typed_input((*g)[session_id], data);
    }
    for (auto& l : lines) {
        Json detail = is_password_prompt(replay_text(session_id))
                          ? Json{{"hidden", "набрано после запроса пароля - не записано"}}
                          : Json{{"line", l.line}, {"edited", l.edited}};
        policy::append_action_log(*server, session_id, "terminal.line", std::move(detail), std::nullopt);
    }
}

void forget_typed_lines(std::string_view session_id) {
    auto g = typed_lines().lock_silently();
    auto it = g->find(session_id);
    if (it != g->end()) g->erase(it);
}

}  // namespace vornik::term
