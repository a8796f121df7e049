// One attempt of one step on one server, and what a dry run says a step would do.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "core/cancel.hpp"
#include "core/error.hpp"
#include "monitor/platform.hpp"
#include "tasks/records.hpp"
#include "tasks/variables.hpp"
#include <boost/asio/awaitable.hpp>

namespace vornik::ssh { struct SshConnection; }

namespace vornik::tasks {

// The steps of one server share it; built once the server is connected.
struct StepContext {
    std::string server_id;
    std::string server_name;
    std::shared_ptr<ssh::SshConnection> connection;
    // The continue flag every transfer of the server reads: false once the run is
    // cancelled or the server's steps are over.
    std::shared_ptr<std::atomic<bool>> run_alive = std::make_shared<std::atomic<bool>>(true);
    CancelWatch cancel;
    bool several_servers = false;
    monitor::PlatformKind platform = monitor::PlatformKind::Unknown;
    // The shell lines that set the server's built-ins (`builtin_assignments`), put
    // before every text a POSIX shell runs for a step.
    std::string builtins;
};

// A step's success or error text; `dropped` counts the head bytes of the output that
// the reader did not keep, so the final cut can name the true length.
struct StepOutcome {
    bool ok = false;
    std::string text;
    std::uint64_t dropped = 0;
};

// What a step command keeps of its standard output while it runs: more than the tail
// a record shows, so masking sees every secret whole before the cut.
inline constexpr std::size_t kStepReadTail = 2 * 65536;

// The effective limit of one attempt: timeoutSec, 300 s when absent or 0, at most 6 h.
std::chrono::seconds step_time_limit(const Step& step);

// What a prepared step is for: a run, where a text a shell runs takes the built-ins as
// shell variables (`substitute_shell_text`), or a dry run's plan, which only shows it.
enum class StepUse { Run, Plan };

// The run's values in the step's text fields, then the step checks.
Result<Step> prepare_step(const Step& step, const VariableValues& values, monitor::PlatformKind platform, StepUse use);

boost::asio::awaitable<StepOutcome> run_step_command(const StepContext& ctx, const std::string& command,
                                                     std::chrono::milliseconds limit);
// A text the user wrote for the server's shell (a command step, a command check). On
// a POSIX host it is a script `sh -s` reads from standard input, after the built-ins'
// assignments, so neither it nor a secret in it stands on a command line the host's
// process list shows; its commands read nothing from that input. A Windows host gets
// it as the command line.
boost::asio::awaitable<StepOutcome> run_shell_text(const StepContext& ctx, const std::string& text,
                                                   std::chrono::milliseconds limit);
boost::asio::awaitable<StepOutcome> run_task_step(const Step& step, const StepContext& ctx, std::chrono::milliseconds limit);
// True when the run was cancelled before the pause ran out.
boost::asio::awaitable<bool> wait_or_cancel(std::chrono::milliseconds pause, const CancelWatch& cancel);

// Clears the continue flag (`run_alive`) once the run is cancelled, so a transfer in
// progress stops at its next check; ends without touching it when `over` is done first
// or the run's signal only goes away.
boost::asio::awaitable<void> watch_run_cancel(const CancelWatch& cancel, const std::shared_ptr<std::atomic<bool>>& flag,
                                              const CancelWatch& over);

// The dry-run text of a prepared step (read-only probes at most), or its problem.
boost::asio::awaitable<Result<std::string>> plan_step(const Step& step, const StepContext& ctx);
Result<std::string> build_service_probe_command(monitor::PlatformKind platform, std::string_view service);
// The container's state, as the dry run asks for it; `name` is a checked container name.
std::string build_docker_probe_command(std::string_view name);

}  // namespace vornik::tasks
