#include "core/process.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fmt/format.h>

#include "core/sys_error.hpp"

extern char** environ;

namespace vornik {

namespace {

struct Pipe {
    Fd read, write;
};

Result<Pipe> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail(fmt::format("pipe: {}", last_os_error_text()));
    return Pipe{Fd(fds[0]), Fd(fds[1])};
}

std::vector<std::string> build_env(const std::map<std::string, std::optional<std::string>>& changes) {
    std::map<std::string, std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string kv = *e;
        auto eq = kv.find('=');
        if (eq == std::string::npos) continue;
        env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : changes) {
        if (v) env[k] = *v;
        else env.erase(k);
    }
    std::vector<std::string> out;
    for (const auto& [k, v] : env) out.push_back(k + "=" + v);
    return out;
}

int decode_status(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace

Result<Child> Child::spawn(const std::vector<std::string>& argv, const SpawnOptions& opts) {
    if (argv.empty()) return fail("нет программы для запуска");
    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
    struct Cleanup {
        posix_spawn_file_actions_t* fa;
        posix_spawnattr_t* attr;
        ~Cleanup() {
            posix_spawn_file_actions_destroy(fa);
            posix_spawnattr_destroy(attr);
        }
    } cleanup{&fa, &attr};

    Child child;
    std::optional<Pipe> pin, pout, perr;
    auto setup = [&](Stdio mode, int target, std::optional<Pipe>& p, bool child_reads) -> Result<Unit> {
        if (mode == Stdio::Pipe) {
            p = VORNIK_TRY(make_pipe());
            int child_end = child_reads ? p->read.get() : p->write.get();
            posix_spawn_file_actions_adddup2(&fa, child_end, target);
        } else if (mode == Stdio::Null) {
            posix_spawn_file_actions_addopen(&fa, target, "/dev/null", child_reads ? O_RDONLY : O_WRONLY, 0);
        }
        return Unit{};
    };
    VORNIK_TRY(setup(opts.in, 0, pin, true));
    VORNIK_TRY(setup(opts.out, 1, pout, false));
    VORNIK_TRY(setup(opts.err, 2, perr, false));
    if (opts.cwd) posix_spawn_file_actions_addchdir_np(&fa, opts.cwd->c_str());
    // Descriptors someone else leaked into our process without close-on-exec must not
    // reach the child either.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);

    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    if (opts.group == ProcessGroup::New) {
        flags |= POSIX_SPAWN_SETPGROUP;
        posix_spawnattr_setpgroup(&attr, 0);
    }
    posix_spawnattr_setflags(&attr, flags);

    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> env_store = build_env(opts.env);
    std::vector<char*> envp;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, argv[0].c_str(), &fa, &attr, args.data(), envp.data());
    if (rc != 0) return fail(fmt::format("{}: {}", argv[0], os_error_text(rc)));
    child.m_pid = pid;
    child.m_own_group = opts.group == ProcessGroup::New;
    if (pin) child.m_in = std::move(pin->write);
    if (pout) child.m_out = std::move(pout->read);
    if (perr) child.m_err = std::move(perr->read);
    return child;
}

Child::Child(Child&& o) noexcept
    : m_pid(std::exchange(o.m_pid, -1)),
      m_own_group(o.m_own_group),
      m_status(o.m_status),
      m_in(std::move(o.m_in)),
      m_out(std::move(o.m_out)),
      m_err(std::move(o.m_err)) {}

Child& Child::operator=(Child&& o) noexcept {
    if (this != &o) {
        this->~Child();
        new (this) Child(std::move(o));
    }
    return *this;
}

Child::~Child() {
    if (m_pid > 0 && !m_status) {
        kill(SIGKILL);
        wait();
    }
}

void Child::kill(int sig) {
    if (m_pid <= 0 || m_status) return;
    if (m_own_group) ::kill(-m_pid, sig);
    else ::kill(m_pid, sig);
}

int Child::wait() {
    if (m_status) return *m_status;
    if (m_pid <= 0) return -1;
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(m_pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    m_status = r < 0 ? -1 : decode_status(status);
    return *m_status;
}

std::optional<int> Child::try_wait() {
    if (m_status) return m_status;
    if (m_pid <= 0) return std::nullopt;
    int status = 0;
    pid_t r = ::waitpid(m_pid, &status, WNOHANG);
    if (r == 0) return std::nullopt;
    m_status = r < 0 ? -1 : decode_status(status);
    return m_status;
}

Result<Output> run_capture(const std::vector<std::string>& argv, const std::string& input,
                           std::optional<std::chrono::milliseconds> timeout, SpawnOptions opts) {
    opts.in = input.empty() ? Stdio::Null : Stdio::Pipe;
    opts.out = Stdio::Pipe;
    opts.err = Stdio::Pipe;
    Child child = VORNIK_TRY(Child::spawn(argv, opts));
    Output result;
    std::size_t written = 0;
    if (child.stdin_pipe()) ::fcntl(child.stdin_pipe().get(), F_SETFL, O_NONBLOCK);
    auto deadline = timeout ? std::optional(std::chrono::steady_clock::now() + *timeout) : std::nullopt;
    char buf[16384];
    while (child.stdout_pipe() || child.stderr_pipe()) {
        pollfd fds[3];
        int n = 0;
        int idx_out = -1, idx_err = -1, idx_in = -1;
        if (child.stdout_pipe()) { idx_out = n; fds[n++] = {child.stdout_pipe().get(), POLLIN, 0}; }
        if (child.stderr_pipe()) { idx_err = n; fds[n++] = {child.stderr_pipe().get(), POLLIN, 0}; }
        if (child.stdin_pipe()) { idx_in = n; fds[n++] = {child.stdin_pipe().get(), POLLOUT, 0}; }
        int wait_ms = -1;
        if (deadline) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                child.kill(SIGKILL);
                result.timed_out = true;
                break;
            }
            wait_ms = static_cast<int>(left.count());
        }
        int pr = ::poll(fds, static_cast<nfds_t>(n), wait_ms);
        if (pr < 0 && errno == EINTR) continue;
        if (pr < 0) break;
        auto drain = [&](int idx, Fd& fd, std::string& sink) {
            if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
            ssize_t r = ::read(fd.get(), buf, sizeof buf);
            if (r > 0) sink.append(buf, static_cast<std::size_t>(r));
            else if (r == 0 || (errno != EINTR && errno != EAGAIN)) fd.reset();
        };
        drain(idx_out, child.stdout_pipe(), result.out);
        drain(idx_err, child.stderr_pipe(), result.err);
        if (idx_in >= 0 && (fds[idx_in].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t w = ::write(child.stdin_pipe().get(), input.data() + written, input.size() - written);
            if (w > 0) written += static_cast<std::size_t>(w);
            if (w < 0 && errno != EAGAIN && errno != EINTR) child.stdin_pipe().reset();
            if (written >= input.size()) child.stdin_pipe().reset();
        }
    }
    child.stdin_pipe().reset();
    result.code = child.wait();
    return result;
}

}  // namespace vornik
