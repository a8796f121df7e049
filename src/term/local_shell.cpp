#include "term/local_shell.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "app/app.hpp"
#include "core/sys_error.hpp"
#include "policy/policy.hpp"
#include "store/settings.hpp"
#include "term/output.hpp"
#include "term/readers.hpp"
#include "term/session.hpp"

extern char** environ;

namespace vornik::term {

namespace {

namespace fs = std::filesystem;

std::optional<std::string> env_text(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') return std::nullopt;
    return std::string(v);
}

void run_local_reader(app::App& app, std::string id, Fd pty, SessionOutput out, std::shared_ptr<ReaderStop> stop,
                      std::stop_token token) {
    std::stop_callback on_stop(token, [&stop] { stop->stop(); });
    char buf[8192];
    for (;;) {
        // A backed-up pipe leaves the bytes in the pty, which holds the shell back, for
        // as long as its window is behind.
        wait_session_output_room_while(out, [&stop] { return stop->stopped(); });
        auto w = wait_readable(pty.get(), *stop, std::chrono::milliseconds(-1));
        if (w == WaitResult::Stopped || w == WaitResult::Error) break;
        if (w == WaitResult::Timeout) continue;
        ssize_t n = ::read(pty.get(), buf, sizeof buf);
        if (n > 0) {
            push_session_output(out, std::string_view(buf, static_cast<std::size_t>(n)));
            continue;
        }
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        break;  // end of output (EIO once the shell's side is closed) or any failure
    }
    pty.reset();
    close_session_output(out);
    // At the program's end nobody waits for the last batches.
    if (!token.stop_requested()) wait_session_output_drained(out);
    app.emit("session-exit", Json{{"id", id}, {"code", nullptr}, {"signal", nullptr}, {"error", nullptr}});
}

}  // namespace

std::optional<std::string> find_on_path(std::string_view name) {
    auto path = env_text("PATH");
    if (!path) return std::nullopt;
    std::string_view rest = *path;
    while (true) {
        auto colon = rest.find(':');
        std::string_view dir = rest.substr(0, colon);
        fs::path candidate = dir.empty() ? fs::current_path() / name : fs::path(dir) / name;
        std::error_code ec;
        if (fs::exists(candidate, ec)) return candidate.string();
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

std::string choose_local_shell(const Json& setting) {
    std::string v = setting.is_string() ? setting.get<std::string>() : "auto";
    if (v.find('/') != std::string::npos) return v;
    if (v == "bash" || v == "zsh" || v == "fish" || v == "sh") return find_on_path(v).value_or(v);
    if (auto sh = env_text("SHELL")) return *sh;
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_shell && *pw->pw_shell) return pw->pw_shell;
    return "/bin/sh";
}

Result<std::string> open_local_session(app::App& app, app::AppState& state, const std::string& window_label,
                                       const Json& p) {
    if (policy::admin_policy().forbid_local_terminal) return fail("Локальный терминал запрещён политикой администратора");
    const Json* cols_v = nullptr;
    const Json* rows_v = nullptr;
    std::optional<std::string> cwd;
    if (p.is_object()) {
        if (auto it = p.find("cols"); it != p.end()) cols_v = &*it;
        if (auto it = p.find("rows"); it != p.end()) rows_v = &*it;
        if (auto it = p.find("cwd"); it != p.end() && it->is_string()) cwd = it->get<std::string>();
    }
    std::uint32_t cols = clamp_cells(cols_v, 20, 500, 80);
    std::uint32_t rows = clamp_cells(rows_v, 5, 200, 24);
    Json settings = store::load_effective_settings();
    std::string program = choose_local_shell(settings.is_object() ? settings.value("localShell", Json("auto")) : Json("auto"));
    std::string id = new_session_id();

    // Everything the child needs is built before fork: after it only
    // async-signal-safe calls are allowed in this multi-threaded process.
    std::vector<std::string> env_store;
    for (char** e = environ; e && *e; ++e)
        if (std::strncmp(*e, "TERM=", 5) != 0) env_store.emplace_back(*e);
    env_store.emplace_back("TERM=xterm-256color");
    std::vector<char*> envp;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string argv0 = program;
    char* argv[] = {argv0.data(), nullptr};
    std::string dir;
    std::error_code ec;
    if (cwd && fs::is_directory(*cwd, ec)) dir = *cwd;
    else if (auto home = env_text("HOME"); home && fs::is_directory(*home, ec)) dir = *home;

    int errpipe[2];
    if (::pipe2(errpipe, O_CLOEXEC) != 0) return fail(os_error_text(errno));
    Fd err_read(errpipe[0]), err_write(errpipe[1]);

    // Both sides of the pseudo-terminal are opened close-on-exec, so no other child
    // this process starts meanwhile inherits them; the shell gets the slave side as
    // its standard descriptors only.
    Fd pty(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!pty || ::grantpt(pty.get()) != 0 || ::unlockpt(pty.get()) != 0) return fail(os_error_text(errno));
    char slave_name[128];
    if (::ptsname_r(pty.get(), slave_name, sizeof slave_name) != 0) return fail(os_error_text(errno));
    Fd slave(::open(slave_name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!slave) return fail(os_error_text(errno));
    winsize ws{static_cast<unsigned short>(rows), static_cast<unsigned short>(cols), 0, 0};
    ::ioctl(slave.get(), TIOCSWINSZ, &ws);
    // The descriptor limit, for the child's fallback when close_range cannot mark them.
    rlimit lim{};
    int max_fd = ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY
                     ? static_cast<int>(std::min<rlim_t>(lim.rlim_cur, 65536))
                     : 65536;
    const int slave_fd = slave.get();
    const int err_fd = errpipe[1];

    pid_t pid = ::fork();
    if (pid < 0) return fail(os_error_text(errno));
    if (pid == 0) {
        // Only async-signal-safe calls from here on.
        struct ChildFailure {
            int stage;
            int error;
        };
        auto die = [err_fd](int stage) {
            ChildFailure f{stage, errno};
            [[maybe_unused]] auto r = ::write(err_fd, &f, sizeof f);
            ::_exit(127);
        };
        ::signal(SIGPIPE, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        if (::setsid() < 0) die(0);
        if (::ioctl(slave_fd, TIOCSCTTY, 0) != 0) die(0);
        for (int std_fd = 0; std_fd < 3; ++std_fd)
            if (::dup2(slave_fd, std_fd) < 0) die(0);
        // Whatever else this process holds (sockets of other sessions, files opened by
        // libraries without the flag) is closed at the exec.
        if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0)
            for (int fd = 3; fd < max_fd; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        if (!dir.empty() && ::chdir(dir.c_str()) != 0) die(1);
        ::execve(program.c_str(), argv, envp.data());
        die(2);
    }
    slave.reset();
    err_write.reset();
    int child_failure[2] = {0, 0};
    ssize_t got;
    do got = ::read(err_read.get(), child_failure, sizeof child_failure);
    while (got < 0 && errno == EINTR);
    if (got == static_cast<ssize_t>(sizeof child_failure)) {
        int status;
        ::waitpid(pid, &status, 0);
        if (child_failure[0] == 1)
            return fail(fmt::format("Не удалось перейти в папку {}: {}", dir, os_error_text(child_failure[1])));
        return fail(os_error_text(child_failure[1]));
    }
    const int master = pty.get();
    // The writer and the reader both poll, so the master side is non-blocking.
    set_nonblocking(master);
    auto give_up = [pid](int e) {
        ::kill(-pid, SIGKILL);
        int status;
        ::waitpid(pid, &status, 0);
        return fail(os_error_text(e));
    };
    Fd reader_fd(::fcntl(master, F_DUPFD_CLOEXEC, 0));
    if (!reader_fd) return give_up(errno);
    Fd writer_fd(::fcntl(master, F_DUPFD_CLOEXEC, 0));
    if (!writer_fd) return give_up(errno);

    auto shell = std::make_shared<LocalShell>();
    shell->input = InputQueue::start(std::move(writer_fd), InputDevice::Pty);
    if (!shell->input) {
        give_up(0);
        return fail("программа завершается");
    }
    shell->pty = std::move(pty);
    shell->child = pid;
    shell->reader_stop = std::make_shared<ReaderStop>();
    SessionOutput out = start_session_output(app, id);
    auto reader_stop = shell->reader_stop;
    auto reader = std::make_shared<Fd>(std::move(reader_fd));
    if (!start_reader([&app, id, reader, out, reader_stop](std::stop_token token) {
            run_local_reader(app, id, std::move(*reader), out, reader_stop, token);
        })) {
        close_session_output(out);
        return fail("программа завершается");
    }

    register_session(state, id, std::make_shared<TerminalSession>(shell));
    set_session_window(state, id, window_label);
    schedule_session_status(app, id);
    return id;
}

}  // namespace vornik::term
