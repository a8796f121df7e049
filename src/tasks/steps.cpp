#include "tasks/steps.hpp"

#include <fmt/format.h>

#include "core/text.hpp"
#include "docker/conventions.hpp"
#include "monitor/workspace.hpp"
#include "ssh/client.hpp"
#include "ssh/connection.hpp"
#include "ssh/error.hpp"
#include "tasks/checks.hpp"
#include "tasks/file_steps.hpp"
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vornik::tasks {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

namespace {

std::string_view trim_end(std::string_view s) {
    auto t = text::trim(s);
    if (t.empty()) return {};
    return s.substr(0, static_cast<std::size_t>(t.data() - s.data()) + t.size());
}

// A read-only probe of the dry run: exit code and both outputs within 20 s.
asio::awaitable<Result<ssh::ExecOutput>> probe(const StepContext& ctx, const std::string& command) {
    std::optional<CancelWatch> cancel = ctx.cancel;
    auto run = ssh::run_remote_command_timed(20s, *ctx.connection->client, command, cancel);
    co_return co_await std::move(run);
}

}  // namespace

std::chrono::seconds step_time_limit(const Step& step) {
    if (!step.timeout_sec || *step.timeout_sec == 0) return 300s;
    return std::chrono::seconds(std::min<std::uint64_t>(*step.timeout_sec, 21600));
}

Result<Step> prepare_step(const Step& step, const VariableValues& values, monitor::PlatformKind platform, StepUse use) {
    Step s = step;
    auto sub = [&](std::string& field) -> Result<Unit> {
        auto r = substitute_variables(field, values);
        if (!r) return std::unexpected(r.error());
        field = std::move(*r);
        return Unit{};
    };
    // A text the server's shell runs: what a plan shows is the values, what runs takes
    // the built-ins in a form no value can turn into a command.
    auto sub_shell = [&](std::string& field) -> Result<Unit> {
        if (use == StepUse::Plan) return sub(field);
        if (platform == monitor::PlatformKind::Windows) {
            if (auto e = check_windows_builtins(field, values)) return fail(*e);
            return sub(field);
        }
        auto r = substitute_shell_text(field, values);
        if (!r) return std::unexpected(r.error());
        field = std::move(*r);
        return Unit{};
    };
    switch (s.kind) {
        case StepKindId::Command: VORNIK_TRY(sub_shell(s.command)); break;
        case StepKindId::Upload:
        case StepKindId::Sync:
            VORNIK_TRY(sub(s.local_path));
            VORNIK_TRY(sub(s.remote_path));
            break;
        case StepKindId::Download:
            VORNIK_TRY(sub(s.remote_path));
            VORNIK_TRY(sub(s.local_path));
            break;
        case StepKindId::Service:
            VORNIK_TRY(sub(s.service));
            VORNIK_TRY(sub(s.action));
            break;
        case StepKindId::Docker:
            VORNIK_TRY(sub(s.container));
            VORNIK_TRY(sub(s.action));
            break;
        case StepKindId::Healthcheck:
            if (s.check == CheckKind::Command) VORNIK_TRY(sub_shell(s.target));
            else VORNIK_TRY(sub(s.target));
            break;
    }
    if (auto e = check_step(s)) return fail(*e);
    return s;
}

namespace {

// One run of `command`, with `input` on its standard input when there is one; `shown`
// is what a time-out names.
asio::awaitable<StepOutcome> run_step_exec(const StepContext& ctx, const std::string& command_ref,
                                           const std::optional<std::string>& input_ref, const std::string& shown_ref,
                                           std::chrono::milliseconds limit) {
    std::string command = command_ref, shown = shown_ref;
    std::optional<std::string> input = input_ref;
    std::optional<CancelWatch> cancel = ctx.cancel;
    ssh::OutputCallback no_stream;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto run = input ? ssh::run_remote_command_streaming_with_input(*ctx.connection->client, command, *input, cancel, no_stream,
                                                                    kStepReadTail)
                     : ssh::run_remote_command_streaming(*ctx.connection->client, command, cancel, no_stream, kStepReadTail);
    auto raced = co_await (std::move(run) || timer.async_wait(asio::use_awaitable));
    if (raced.index() == 1) co_return StepOutcome{false, ssh::SshError::timeout(fmt::format("exec «{}»", shown)).text()};
    auto& r = std::get<0>(raced);
    if (!r) co_return StepOutcome{false, r.error().message()};
    std::uint64_t dropped = r->stdout_bytes > r->stdout_text.size() ? r->stdout_bytes - r->stdout_text.size() : 0;
    auto out = trim_end(r->stdout_text);
    auto err = trim_end(r->stderr_text);
    std::string text(out);
    if (!err.empty()) {
        if (!text.empty()) text += "\n";
        text += err;
    }
    if (out.empty()) dropped = 0;
    if (r->code == 0) co_return StepOutcome{true, std::move(text), dropped};
    if (text.empty()) co_return StepOutcome{false, fmt::format("код возврата {}", r->code)};
    co_return StepOutcome{false, fmt::format("код возврата {}\n{}", r->code, text), dropped};
}

}  // namespace

asio::awaitable<StepOutcome> run_step_command(const StepContext& ctx, const std::string& command_ref,
                                              std::chrono::milliseconds limit) {
    std::string command = command_ref;
    std::optional<std::string> no_input;
    auto run = run_step_exec(ctx, command, no_input, command, limit);
    co_return co_await std::move(run);
}

asio::awaitable<StepOutcome> run_shell_text(const StepContext& ctx, const std::string& text_ref, std::chrono::milliseconds limit) {
    std::string text = text_ref;
    if (ctx.platform == monitor::PlatformKind::Windows) {
        auto run = run_step_command(ctx, text, limit);
        co_return co_await std::move(run);
    }
    // The braces make the shell read the whole text before it runs any of it, so a
    // command that reads its input cannot take the rest of the script as its data.
    std::optional<std::string> script(ctx.builtins + "{\n" + text + "\n} </dev/null\n");
    static const std::string command = "sh -s";
    auto run = run_step_exec(ctx, command, script, text, limit);
    co_return co_await std::move(run);
}

asio::awaitable<bool> wait_or_cancel(std::chrono::milliseconds pause, const CancelWatch& cancel_ref) {
    CancelWatch cancel = cancel_ref;
    if (cancel.cancelled()) co_return true;
    asio::steady_timer timer(co_await asio::this_coro::executor, pause);
    auto waited = co_await (timer.async_wait(asio::use_awaitable) || cancel.async_wait(asio::use_awaitable));
    if (waited.index() == 1 && cancel.cancelled()) co_return true;
    if (waited.index() == 1) {
        // The registration went away without a cancel: the pause still runs out.
        asio::steady_timer rest(co_await asio::this_coro::executor, pause);
        co_await rest.async_wait(asio::use_awaitable);
    }
    co_return cancel.cancelled();
}

asio::awaitable<void> watch_run_cancel(const CancelWatch& cancel_ref, const std::shared_ptr<std::atomic<bool>>& flag_ref,
                                       const CancelWatch& over_ref) {
    CancelWatch cancel = cancel_ref;
    auto flag = flag_ref;
    CancelWatch over = over_ref;
    auto raced = co_await (cancel.async_wait(asio::use_awaitable) || over.async_wait(asio::use_awaitable));
    (void)raced;
    if (cancel.cancelled()) flag->store(false);
}

namespace {

asio::awaitable<StepOutcome> run_health_check(const Step& step, const StepContext& ctx, std::chrono::milliseconds limit) {
    auto command = build_health_check_command(ctx.platform, step.check, step.target);
    if (!command) co_return StepOutcome{false, command.error().message()};
    std::uint32_t n = step.attempts.value_or(3);
    n = std::clamp<std::uint32_t>(n, 1, 60);
    std::uint64_t interval = std::clamp<std::uint64_t>(step.interval_sec.value_or(5), 1, 600);
    auto attempt_limit = std::min<std::chrono::milliseconds>(limit, 60s);
    std::string last;
    for (std::uint32_t k = 1; k <= n; ++k) {
        auto run = step.check == CheckKind::Command ? run_shell_text(ctx, *command, attempt_limit)
                                                    : run_step_command(ctx, *command, attempt_limit);
        auto r = co_await std::move(run);
        if (r.ok) co_return StepOutcome{true, fmt::format("ответил с попытки {} из {}", k, n)};
        last = std::move(r.text);
        if (k == n) break;
        auto pause = wait_or_cancel(std::chrono::seconds(interval), ctx.cancel);
        if (co_await std::move(pause)) co_return StepOutcome{false, "задача остановлена"};
    }
    co_return StepOutcome{false, fmt::format("не ответил за {} попыток: {}", n, last)};
}

}  // namespace

asio::awaitable<StepOutcome> run_task_step(const Step& step, const StepContext& ctx, std::chrono::milliseconds limit) {
    switch (step.kind) {
        case StepKindId::Command: {
            auto run = run_shell_text(ctx, step.command, limit);
            co_return co_await std::move(run);
        }
        case StepKindId::Service: {
            auto command = monitor::build_service_command(ctx.platform, step.service, step.action);
            if (!command) co_return StepOutcome{false, command.error()};
            auto run = run_step_command(ctx, *command, limit);
            co_return co_await std::move(run);
        }
        case StepKindId::Docker: {
            auto name = docker::check_container_name(text::trim(step.container));
            if (!name) co_return StepOutcome{false, name.error()};
            auto command = docker::build_docker_action_command(*name, step.action);
            if (!command) co_return StepOutcome{false, command.error()};
            auto run = run_step_command(ctx, *command, limit);
            co_return co_await std::move(run);
        }
        case StepKindId::Healthcheck: {
            auto run = run_health_check(step, ctx, limit);
            co_return co_await std::move(run);
        }
        case StepKindId::Upload:
        case StepKindId::Download:
        case StepKindId::Sync: {
            auto run = run_file_step(step, ctx);
            co_return co_await std::move(run);
        }
    }
    co_return StepOutcome{false, "неизвестный шаг"};
}

Result<std::string> build_service_probe_command(monitor::PlatformKind platform, std::string_view service) {
    if (auto e = monitor::check_service_request(service, "restart")) return fail(*e);
    switch (platform) {
        case monitor::PlatformKind::Busybox: return fmt::format("rc-service -e {}", service);
        case monitor::PlatformKind::Windows:
            return monitor::encode_powershell_command(fmt::format(
                "if (Get-Service -Name '{}' -ErrorAction SilentlyContinue) {{ exit 0 }} else {{ exit 1 }}", service));
        default: return fmt::format("systemctl cat -- {}.service >/dev/null 2>&1", service);
    }
}

std::string build_docker_probe_command(std::string_view name) {
    // Double quotes: cmd.exe, the usual shell of a Windows sshd, keeps single quotes in
    // the argument, and Docker would print them around the state.
    return fmt::format("docker inspect --format \"{{{{.State.Status}}}}\" {}", name);
}

asio::awaitable<Result<std::string>> plan_step(const Step& step, const StepContext& ctx) {
    switch (step.kind) {
        case StepKindId::Command: co_return fmt::format("выполнится: {}", short_title(step.command));
        case StepKindId::Service: {
            auto built = monitor::build_service_command(ctx.platform, step.service, step.action);
            if (!built) co_return fail(built.error());
            auto command = build_service_probe_command(ctx.platform, step.service);
            if (!command) co_return std::unexpected(command.error());
            auto run = probe(ctx, *command);
            auto r = co_await std::move(run);
            if (!r) co_return std::unexpected(r.error());
            if (r->code != 0) co_return fail(fmt::format("службы «{}» на сервере нет", step.service));
            co_return fmt::format("служба {} есть, действие: {}", step.service, step.action);
        }
        case StepKindId::Docker: {
            std::string trimmed(text::trim(step.container));
            auto name = docker::check_container_name(trimmed);
            if (!name) co_return fail(name.error());
            auto command = build_docker_probe_command(*name);
            auto run = probe(ctx, command);
            auto r = co_await std::move(run);
            if (!r) co_return std::unexpected(r.error());
            if (r->code != 0) {
                auto err = text::trim(r->stderr_text);
                if (!err.empty()) co_return fail(std::string(err));
                co_return fail(fmt::format("контейнера «{}» нет", trimmed));
            }
            co_return fmt::format("контейнер {}: {}, действие: {}", trimmed, text::trim(r->stdout_text), step.action);
        }
        case StepKindId::Healthcheck: {
            auto command = build_health_check_command(ctx.platform, step.check, step.target);
            if (!command) co_return std::unexpected(command.error());
            std::uint32_t n = std::clamp<std::uint32_t>(step.attempts.value_or(3), 1, 60);
            co_return fmt::format("проверит {}, попыток: {}", step.target, n);
        }
        case StepKindId::Upload:
        case StepKindId::Download:
        case StepKindId::Sync: {
            auto plan = plan_file_step(step, ctx);
            co_return co_await std::move(plan);
        }
    }
    co_return fail("неизвестный шаг");
}

}  // namespace vornik::tasks
