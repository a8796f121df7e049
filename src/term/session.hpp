// The session registry: every open terminal tab is one `TerminalSession` in
// `AppState::sessions`, of one of four kinds. Lookups clone shared handles under the
// lock, so a caller keeps using a session after the lock is released and a removed
// session's parts live until the last handle goes. Beside it, `session_windows`
// records which window opened or last claimed each session; only that window closes it.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>

#include "app/app.hpp"
#include "core/fd.hpp"
#include "term/fd_io.hpp"
#include "term/input_queue.hpp"
#include "term/shell_input.hpp"

namespace vornik::ssh { class SshConnection; }

namespace vornik::term {

enum class SessionKind : int { Local = 0, Ssh = 1, Serial = 2, Tcp = 3 };

// A shell of this machine on a pseudo-terminal.
struct LocalShell {
    std::mutex mutex;  // guards pty and child; resize takes it
    Fd pty;            // the master side: the size is set on it
    pid_t child = -1;  // the shell, leader of its own process group
    std::shared_ptr<ReaderStop> reader_stop;
    std::shared_ptr<InputQueue> input;  // typed input on its way into the master side

    // Hangs the shell's process group up, kills what is left and reaps it in the
    // background; closes the master side. Safe to call twice.
    void stop();
    ~LocalShell() { stop(); }
};

// A serial line.
struct SerialLine {
    std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(true);
    std::mutex mutex;  // guards port; break and modem lines take it
    Fd port;
    std::shared_ptr<ReaderStop> reader_stop;
    std::shared_ptr<InputQueue> input;  // typed input on its way to the line

    void stop();
    ~SerialLine() { stop(); }
};

// What a lone CR typed into a telnet session becomes on the wire.
enum class EolMode : std::uint8_t { CrLf = 0, CrNul = 1, Cr = 2 };

// A raw TCP or telnet connection.
struct TcpLink {
    std::mutex mutex;  // guards socket
    Fd socket;
    // Every byte this side sends: typed input, window sizes, commands and the
    // reader's answers, in one order, so no answer lands inside an escaped byte.
    std::shared_ptr<InputQueue> input;
    std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(true);
    std::shared_ptr<std::atomic<bool>> binary_mode = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> naws_enabled = std::make_shared<std::atomic<bool>>(false);
    EolMode eol_mode = EolMode::CrLf;
    bool is_raw = false;

    void stop();
    ~TcpLink() { stop(); }
};

// An SSH shell: the connection every remote feature borrows, the shell's input queue,
// and how the teardown stops it.
struct SshShell {
    std::shared_ptr<ssh::SshConnection> connection;
    std::shared_ptr<ShellInputQueue> input;
    // Marks the end (by the user or not), raises the connection's close signal, queues
    // Close and disconnects in the background.
    std::function<void(bool closed_by_user)> stop;
};

class TerminalSession {
public:
    using Payload = std::variant<std::shared_ptr<LocalShell>, std::shared_ptr<SshShell>,
                                 std::shared_ptr<SerialLine>, std::shared_ptr<TcpLink>>;
    explicit TerminalSession(Payload p) : m_payload(std::move(p)) {}

    SessionKind kind() const { return static_cast<SessionKind>(m_payload.index()); }
    LocalShell* local() const;
    SshShell* ssh() const;
    SerialLine* serial() const;
    TcpLink* tcp() const;
    const Payload& payload() const { return m_payload; }

private:
    Payload m_payload;
};

// Inserts (or replaces) the session under `id`.
void register_session(app::AppState& state, const std::string& id, std::shared_ptr<TerminalSession> session);

// A handle of the session under `id`, or nothing.
std::shared_ptr<TerminalSession> find_session(app::AppState& state, std::string_view id);

// The SSH connection of the session `id` when it is an SSH session; nothing otherwise.
std::shared_ptr<ssh::SshConnection> find_ssh_connection(app::AppState& state, std::string_view id);

// Removes the session from the registry; the removed handle, or nothing.
std::shared_ptr<TerminalSession> take_session(app::AppState& state, std::string_view id);

// Records `label` as the owner window of `id`; silently nothing while that map is poisoned.
void set_session_window(app::AppState& state, const std::string& id, const std::string& label);

// The command bodies.
void session_claim(app::AppState& state, const std::string& id, const std::string& window_label);
void session_close(app::App& app, app::AppState& state, const std::string& caller_label, const std::string& id);

// A new session id: a version-4 UUID in lower-case hyphenated form.
std::string new_session_id();

// Terminal sizes: a non-negative integer within bounds, the default otherwise.
std::uint32_t clamp_cells(const Json* value, std::uint32_t lo, std::uint32_t hi, std::uint32_t dflt);

}  // namespace vornik::term
