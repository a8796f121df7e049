#include "term/session.hpp"

#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <thread>

#include "core/random.hpp"
#include "term/teardown.hpp"

namespace vornik::term {

namespace {
constexpr auto kHangupGrace = 1000ms;  // time a shell gets to leave after SIGHUP
}

void LocalShell::stop() {
    pid_t pid;
    {
        std::lock_guard lock(mutex);
        pty.reset();
        pid = std::exchange(child, -1);
    }
    if (reader_stop) reader_stop->stop();
    if (input) input->stop();
    if (pid <= 0) return;
    ::kill(-pid, SIGHUP);
    // Reaping may take up to the grace period; the window's thread does not wait for it.
    std::thread([pid] {
        const auto deadline = std::chrono::steady_clock::now() + kHangupGrace;
        siginfo_t info{};
        while (std::chrono::steady_clock::now() < deadline) {
            info.si_pid = 0;
            if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) break;
            if (info.si_pid == pid) break;
            std::this_thread::sleep_for(20ms);
        }
        // The leader is not reaped yet, so its group id cannot have been reused.
        ::kill(-pid, SIGKILL);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

void SerialLine::stop() {
    alive->store(false);
    if (reader_stop) reader_stop->stop();
    if (input) input->stop();
    std::lock_guard lock(mutex);
    port.reset();
}

void TcpLink::stop() {
    alive->store(false);
    if (input) input->stop();
    std::lock_guard lock(mutex);
    if (socket) ::shutdown(socket.get(), SHUT_RDWR);
    socket.reset();
}

LocalShell* TerminalSession::local() const {
    auto* p = std::get_if<std::shared_ptr<LocalShell>>(&m_payload);
    return p ? p->get() : nullptr;
}
SshShell* TerminalSession::ssh() const {
    auto* p = std::get_if<std::shared_ptr<SshShell>>(&m_payload);
    return p ? p->get() : nullptr;
}
SerialLine* TerminalSession::serial() const {
    auto* p = std::get_if<std::shared_ptr<SerialLine>>(&m_payload);
    return p ? p->get() : nullptr;
}
TcpLink* TerminalSession::tcp() const {
    auto* p = std::get_if<std::shared_ptr<TcpLink>>(&m_payload);
    return p ? p->get() : nullptr;
}

void register_session(app::AppState& state, const std::string& id, std::shared_ptr<TerminalSession> session) {
    std::shared_ptr<TerminalSession> replaced;
    {
        auto g = state.sessions.lock_or_recover();
        auto& slot = (*g)[id];
        replaced = std::exchange(slot, std::move(session));
    }
    // A replaced entry is stopped as dropping it says, outside the lock.
    replaced.reset();
}

std::shared_ptr<TerminalSession> find_session(app::AppState& state, std::string_view id) {
    auto g = state.sessions.lock_or_recover();
    auto it = g->find(id);
    return it == g->end() ? nullptr : it->second;
}

std::shared_ptr<ssh::SshConnection> find_ssh_connection(app::AppState& state, std::string_view id) {
    auto g = state.sessions.lock_or_recover();
    auto it = g->find(id);
    if (it == g->end() || !it->second) return nullptr;
    auto* s = it->second->ssh();
    return s ? s->connection : nullptr;
}

std::shared_ptr<TerminalSession> take_session(app::AppState& state, std::string_view id) {
    auto g = state.sessions.lock_or_recover();
    auto it = g->find(id);
    if (it == g->end()) return nullptr;
    auto s = std::move(it->second);
    g->erase(it);
    return s;
}

void set_session_window(app::AppState& state, const std::string& id, const std::string& label) {
    if (state.session_windows.poisoned()) return;
    auto g = state.session_windows.lock_silently();
    (*g)[id] = label;
}

void session_claim(app::AppState& state, const std::string& id, const std::string& window_label) {
    set_session_window(state, id, window_label);
}

void session_close(app::App& app, app::AppState& state, const std::string& caller_label, const std::string& id) {
    if (!state.session_windows.poisoned()) {
        std::optional<std::string> owner;
        {
            auto g = state.session_windows.lock_silently();
            auto it = g->find(id);
            if (it != g->end()) owner = it->second;
        }
        if (owner && *owner != caller_label) return;
    }
    close_ssh_session(app, state, id, true);
}

std::string new_session_id() { return uuid_v4(); }

std::uint32_t clamp_cells(const Json* v, std::uint32_t lo, std::uint32_t hi, std::uint32_t dflt) {
    if (v == nullptr) return dflt;
    std::uint64_t n;
    if (v->is_number_unsigned()) n = v->get<std::uint64_t>();
    else if (v->is_number_integer() && v->get<std::int64_t>() >= 0) n = static_cast<std::uint64_t>(v->get<std::int64_t>());
    else return dflt;
    if (n < lo) return lo;
    if (n > hi) return hi;
    return static_cast<std::uint32_t>(n);
}

}  // namespace vornik::term
