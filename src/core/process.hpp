// Child processes with piped standard streams. Every descriptor we create is
// O_CLOEXEC, so a child sees only the three streams it was given.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "core/error.hpp"
#include "core/fd.hpp"

namespace vornik {

enum class Stdio { Inherit, Pipe, Null };
enum class ProcessGroup { Same, New };

struct SpawnOptions {
    Stdio in = Stdio::Null;
    Stdio out = Stdio::Pipe;
    Stdio err = Stdio::Pipe;
    std::optional<std::string> cwd;
    // Variables set (or, with nullopt, removed) on top of our own environment.
    std::map<std::string, std::optional<std::string>> env;
    // A new process group lets kill() reach the whole tree a shell started.
    ProcessGroup group = ProcessGroup::Same;
};

class Child {
public:
    // Starts argv[0] (looked up on PATH when it has no slash). The error text names
    // the program and the system's reason.
    static Result<Child> spawn(const std::vector<std::string>& argv, const SpawnOptions& opts = {});

    Child(Child&&) noexcept;
    Child& operator=(Child&&) noexcept;
    ~Child();  // kills and reaps a child still running

    pid_t pid() const { return m_pid; }
    Fd& stdin_pipe() { return m_in; }
    Fd& stdout_pipe() { return m_out; }
    Fd& stderr_pipe() { return m_err; }

    // Sends `sig` to the child (or its group when it has its own).
    void kill(int sig = 9);
    // Waits for the exit; the exit code, or 128 + signal for a killed child.
    int wait();
    // The exit code when the child has ended, without blocking.
    std::optional<int> try_wait();

private:
    Child() = default;
    pid_t m_pid = -1;
    bool m_own_group = false;
    std::optional<int> m_status;
    Fd m_in, m_out, m_err;
};

struct Output {
    int code = 0;
    std::string out;
    std::string err;
    bool timed_out = false;
};

// Runs a program to its end, feeding `input` and collecting both output streams.
// With a timeout the child is killed when it passes it (timed_out set).
Result<Output> run_capture(const std::vector<std::string>& argv, const std::string& input = {},
                           std::optional<std::chrono::milliseconds> timeout = std::nullopt,
                           SpawnOptions opts = {});

}  // namespace vornik
