#include "term/input.hpp"

#include <sys/ioctl.h>
#include <termios.h>

#include "app/app_state.hpp"
#include "term/session.hpp"
#include "term/telnet.hpp"
#include "term/typed_lines.hpp"

namespace vornik::term {

Result<void> session_write(app::AppState& state, const std::string& id, std::string_view data) {
    auto g = state.sessions.lock_or_recover();
    auto it = g->find(id);
    if (it == g->end() || !it->second) return {};
    auto& s = *it->second;
    if (auto* ssh = s.ssh()) {
        track_and_record_typed_input(id, data);
        if (ssh->input) ssh->input->send(ShellData{std::string(data)});
    } else if (auto* l = s.local()) {
        if (l->input) return l->input->push(std::string(data));
    } else if (auto* se = s.serial()) {
        // The writer drains the line once it has written what waits.
        if (se->input) return se->input->push(std::string(data));
    } else if (auto* t = s.tcp()) {
        std::string bytes = t->is_raw ? std::string(data) : telnet::encode_input(data, t->binary_mode->load(), t->eol_mode);
        if (t->input) return t->input->push(std::move(bytes));
    }
    return {};
}

void session_resize(app::AppState& state, const Json& p) {
    std::string id;
    const Json* cols_v = nullptr;
    const Json* rows_v = nullptr;
    if (p.is_object()) {
        if (auto it = p.find("id"); it != p.end() && it->is_string()) id = it->get<std::string>();
        if (auto it = p.find("cols"); it != p.end()) cols_v = &*it;
        if (auto it = p.find("rows"); it != p.end()) rows_v = &*it;
    }
    // Anything but a non-negative integer counts as the default size.
    std::uint32_t cols = clamp_cells(cols_v, 0, UINT32_MAX, 80);
    std::uint32_t rows = clamp_cells(rows_v, 0, UINT32_MAX, 24);
    if (cols < 20 || rows < 5) return;
    cols = std::min<std::uint32_t>(cols, 500);
    rows = std::min<std::uint32_t>(rows, 200);

    auto g = state.sessions.lock_or_recover();
    auto it = g->find(id);
    if (it == g->end() || !it->second) return;
    auto& s = *it->second;
    if (auto* ssh = s.ssh()) {
        if (ssh->input) ssh->input->send(ShellResize{cols, rows});
    } else if (auto* l = s.local()) {
        std::lock_guard lock(l->mutex);
        if (l->pty) {
            winsize ws{static_cast<unsigned short>(rows), static_cast<unsigned short>(cols), 0, 0};
            ::ioctl(l->pty.get(), TIOCSWINSZ, &ws);
        }
    } else if (auto* t = s.tcp()) {
        if (t->is_raw || !t->naws_enabled->load()) return;
        std::string msg = telnet::build_naws_message(static_cast<std::uint16_t>(cols), static_cast<std::uint16_t>(rows));
        if (t->input) t->input->push_control(std::move(msg));
    }
}

}  // namespace vornik::term
