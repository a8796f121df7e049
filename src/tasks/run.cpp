#include "tasks/run.hpp"

#include <chrono>
#include <mutex>

#include <fmt/format.h>

#include "app/app_state.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "monitor/platform.hpp"
#include "policy/action_log.hpp"
#include "ssh/batch.hpp"
#include "ssh/chain.hpp"
#include "ssh/connection.hpp"
#include "store/servers.hpp"
#include "tasks/checks.hpp"
#include "tasks/steps.hpp"
#include "tasks/store.hpp"
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vornik::tasks {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kPlanLimit = 120s;
constexpr auto kRetryPause = 3s;
// Cancelled work keeps this long to finish or tidy up (a remote command told to stop, a
// transfer removing its part file) before it is dropped.
constexpr auto kCancelGrace = 2s;
constexpr const char* kStopped = "задача остановлена";

std::uint64_t ms_since(Clock::time_point start) {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

std::int64_t unix_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void emit_task_progress(const TaskRunContext& ctx, const std::string& server_id, const std::string& name,
                        std::optional<std::size_t> step, std::string_view state, const std::optional<std::string>& output) {
    Json payload{{"runId", ctx.run_id},
                 {"serverId", server_id},
                 {"name", name},
                 {"step", step ? Json(*step) : Json(nullptr)},
                 {"state", state},
                 {"output", output ? Json(mask_secrets(*output, ctx.secrets)) : Json(nullptr)}};
    if (ctx.progress) ctx.progress(payload);
}

Json make_server_result(const TaskRunContext& ctx, const std::string& server_id, const std::string& name, Clock::time_point start,
                        std::string_view state, const std::optional<std::string>& error, Json steps) {
    std::optional<std::string> masked;
    if (error) masked = mask_secrets(*error, ctx.secrets);
    emit_task_progress(ctx, server_id, name, std::nullopt, state, masked);
    return Json{{"serverId", server_id},
                {"name", name},
                {"state", state},
                {"error", masked ? Json(*masked) : Json(nullptr)},
                {"steps", std::move(steps)},
                {"ms", ms_since(start)}};
}

// The final text of a step: masked whole, then cut to its tail, so a secret that
// straddles the cut never shows its end.
std::string final_text(const TaskRunContext& ctx, const StepOutcome& o) {
    return tail_output(mask_secrets(o.text, ctx.secrets), kStepOutputTail, o.dropped);
}

// The cancel side of a race: completes once the run is cancelled and the grace has run
// out, `raised` telling the race's caller that the cancel came. A watch that only goes
// away (its registration replaced or removed) never completes: the work runs to its end.
asio::awaitable<void> cancel_then_grace(const CancelWatch& cancel_ref, const std::shared_ptr<std::atomic<bool>>& raised_ref) {
    CancelWatch cancel = cancel_ref;
    auto raised = raised_ref;
    co_await cancel.async_wait(asio::use_awaitable);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    if (!cancel.cancelled()) {
        timer.expires_at(asio::steady_timer::time_point::max());
        co_await timer.async_wait(asio::use_awaitable);
    }
    raised->store(true);
    timer.expires_after(kCancelGrace);
    co_await timer.async_wait(asio::use_awaitable);
}

struct Attempts {
    StepOutcome outcome;
    std::uint32_t made = 0;
    bool cancelled = false;
};

asio::awaitable<Attempts> run_attempts(const Step& step, const StepContext& sctx) {
    std::uint32_t total = std::min<std::uint32_t>(step.retries, 10) + 1;
    auto limit = step_time_limit(step);
    Attempts a;
    for (std::uint32_t n = 1; n <= total; ++n) {
        if (sctx.cancel.done()) {
            a.outcome = StepOutcome{false, kStopped};
            a.made = n - 1;
            a.cancelled = true;
            co_return a;
        }
        a.made = n;
        asio::steady_timer timer(co_await asio::this_coro::executor, limit);
        // The command's own limit lies a little beyond the attempt's, so an expired
        // attempt always reads "шаг не уложился", never the command's timeout text.
        auto work = run_task_step(step, sctx, limit + 1s);
        auto raised = std::make_shared<std::atomic<bool>>(false);
        auto stop = cancel_then_grace(sctx.cancel, raised);
        auto raced = co_await (std::move(work) || timer.async_wait(asio::use_awaitable) || std::move(stop));
        if (raised->load()) {
            // Whatever the work answered during the grace is not its outcome.
            a.outcome = StepOutcome{false, kStopped};
            a.cancelled = true;
            co_return a;
        }
        if (raced.index() == 0) {
            a.outcome = std::move(std::get<0>(raced));
            if (a.outcome.ok) co_return a;
        } else {
            a.outcome = StepOutcome{false, fmt::format("шаг не уложился в {} с", limit.count())};
        }
        if (n < total) {
            auto pause = wait_or_cancel(kRetryPause, sctx.cancel);
            if (co_await std::move(pause)) {
                a.outcome = StepOutcome{false, kStopped};
                a.cancelled = true;
                co_return a;
            }
        }
    }
    co_return a;
}

// A dry-run step: its plan within 120 s, or its problem.
asio::awaitable<std::pair<std::string, std::string>> plan_one(const Step& prepared, const StepContext& sctx) {
    asio::steady_timer timer(co_await asio::this_coro::executor, kPlanLimit);
    auto work = plan_step(prepared, sctx);
    auto raised = std::make_shared<std::atomic<bool>>(false);
    auto stop = cancel_then_grace(sctx.cancel, raised);
    auto raced = co_await (std::move(work) || timer.async_wait(asio::use_awaitable) || std::move(stop));
    if (raised->load()) co_return std::pair<std::string, std::string>{"cancelled", kStopped};
    if (raced.index() == 1)
        co_return std::pair<std::string, std::string>{"problem", fmt::format("проверка не уложилась в {} с", kPlanLimit.count())};
    auto& r = std::get<0>(raced);
    if (!r) co_return std::pair<std::string, std::string>{"problem", r.error().message()};
    co_return std::pair<std::string, std::string>{"planned", std::move(*r)};
}

const char* when_suffix(StepWhen w) {
    if (w == StepWhen::Failure) return " (только если задача на сервере остановится из-за ошибки)";
    if (w == StepWhen::Always) return " (в любом случае)";
    return "";
}

}  // namespace

std::size_t run_concurrency(const Task& task) {
    std::uint32_t c = task.concurrency.value_or(4);
    return std::clamp<std::uint32_t>(c, 1, 64);
}

asio::awaitable<Json> run_task_on_server(const std::string& server_id_ref, const TaskRunContext& ctx) {
    std::string server_id = server_id_ref;
    auto start = Clock::now();
    std::string name = store::find_server(server_id);
    auto chain = ssh::resolve_connection_chain(server_id);
    if (!chain) co_return make_server_result(ctx, server_id, name, start, "skipped", chain.error().message(), Json::array());
    if (auto ready = ssh::prepare_batch_connection(*chain); !ready)
        co_return make_server_result(ctx, server_id, name, start, "skipped", ready.error().message(), Json::array());
    VariableValues values = ctx.values;
    add_server_builtins(values, name, chain->front());
    if (ctx.cancel.done())
        co_return make_server_result(ctx, server_id, name, start, "cancelled", "задача остановлена до подключения", Json::array());
    emit_task_progress(ctx, server_id, name, std::nullopt, "connecting", std::nullopt);

    auto connect = ssh::connect_batch(*chain);
    auto raised = std::make_shared<std::atomic<bool>>(false);
    auto stop = cancel_then_grace(ctx.cancel, raised);
    auto raced = co_await (std::move(connect) || std::move(stop));
    // A connection that completes during the grace goes with `raced` at once.
    if (raised->load())
        co_return make_server_result(ctx, server_id, name, start, "cancelled", "задача остановлена во время подключения",
                                     Json::array());
    auto& connected = std::get<0>(raced);
    if (!connected) co_return make_server_result(ctx, server_id, name, start, "failed", connected.error().text(), Json::array());

    StepContext sctx{server_id, name, ssh::SshConnection::create(server_id, {}, *connected),
                     std::make_shared<std::atomic<bool>>(true), ctx.cancel, ctx.several_servers};
    auto platform_key = fmt::format("task:{}:{}", ctx.run_id, server_id);
    auto detect = monitor::detect_platform(sctx.connection, platform_key);
    sctx.platform = (co_await std::move(detect)).kind;
    sctx.builtins = builtin_assignments(values);
    // The continue flag of the server's transfers follows the run's cancel; the watch
    // ends with the server's steps.
    auto [steps_over, steps_over_watch] = CancelSignal::create();
    {
        auto flag = sctx.run_alive;
        CancelWatch run_cancel = ctx.cancel;
        CancelWatch over = steps_over_watch;
        auto ex = co_await asio::this_coro::executor;
        auto watch = [run_cancel, flag, over]() { return watch_run_cancel(run_cancel, flag, over); };
        asio::co_spawn(ex, std::move(watch), asio::detached);
    }

    Json records = Json::array();
    std::uint64_t errors = 0;
    bool failed = false;
    for (std::size_t i = 0; i < ctx.task.steps.size(); ++i) {
        const Step& step = ctx.task.steps[i];
        auto step_start = Clock::now();
        auto record = [&](std::string_view state, const std::string& output, std::uint32_t attempts) {
            emit_task_progress(ctx, server_id, name, i, state, output);
            records.push_back(make_step_entry(i, step, state, output, ms_since(step_start), attempts));
        };
        if (ctx.cancel.done()) {
            emit_task_progress(ctx, server_id, name, i, "cancelled", std::nullopt);
            records.push_back(make_step_entry(i, step, "cancelled", kStopped, 0, 0));
            continue;
        }
        if (ctx.dry_run) {
            emit_task_progress(ctx, server_id, name, i, "running", std::nullopt);
            auto prepared = prepare_step(step, values, sctx.platform, StepUse::Plan);
            if (!prepared) {
                ++errors;
                record("problem", mask_secrets(prepared.error().message(), ctx.secrets), 0);
                continue;
            }
            auto plan = plan_one(*prepared, sctx);
            auto [state, text] = co_await std::move(plan);
            if (state == "cancelled") {
                emit_task_progress(ctx, server_id, name, i, "cancelled", std::nullopt);
                records.push_back(make_step_entry(i, step, "cancelled", kStopped, ms_since(step_start), 0));
                continue;
            }
            if (state == "problem") ++errors;
            text += when_suffix(step.when);
            record(state, mask_secrets(text, ctx.secrets), 0);
            continue;
        }
        bool runs = step.when == StepWhen::Always || (step.when == StepWhen::Success) == !failed;
        if (!runs) {
            std::string reason = failed ? "не выполнялся: задача остановилась на ошибке" : "не выполнялся: ошибок не было";
            emit_task_progress(ctx, server_id, name, i, "skipped", reason);
            records.push_back(make_step_entry(i, step, "skipped", reason, 0, 0));
            continue;
        }
        emit_task_progress(ctx, server_id, name, i, "running", std::nullopt);
        auto prepared = prepare_step(step, values, sctx.platform, StepUse::Run);
        Attempts a;
        if (!prepared) {
            a.outcome = StepOutcome{false, prepared.error().message()};
        } else {
            auto attempts = run_attempts(*prepared, sctx);
            a = co_await std::move(attempts);
        }
        std::string output = a.cancelled || !prepared ? mask_secrets(a.outcome.text, ctx.secrets) : final_text(ctx, a.outcome);
        record(a.outcome.ok ? "done" : "failed", output, a.made);
        if (!a.outcome.ok) {
            ++errors;
            if (!step.continue_on_error) failed = true;
        }
    }
    sctx.run_alive->store(false);
    steps_over.cancel();
    monitor::forget_platform(platform_key);
    sctx.connection->raise_close_signal();

    std::string state = ctx.cancel.cancelled() ? "cancelled"
                        : failed               ? "failed"
                        : ctx.dry_run && errors > 0 ? "problem"
                                                    : "done";
    auto result = make_server_result(ctx, server_id, name, start, state, std::nullopt, std::move(records));
    result["errors"] = errors;
    co_return result;
}

namespace {

// The servers' phase: a few workers take the next server in list order until none is
// left; results are kept in the order the executions finish.
struct ServersPhase {
    std::shared_ptr<TaskRunContext> ctx;
    std::vector<std::string> servers;
    std::size_t next = 0;
    std::size_t running_workers = 0;
    std::mutex mutex;  // guards next, running_workers, results
    std::vector<Json> results;
    std::optional<CancelSignal> done;
};

asio::awaitable<void> phase_worker(std::shared_ptr<ServersPhase> phase) {
    while (true) {
        std::string id;
        {
            std::lock_guard l(phase->mutex);
            if (phase->next >= phase->servers.size()) break;
            id = phase->servers[phase->next++];
        }
        auto run = run_task_on_server(id, *phase->ctx);
        Json result = co_await std::move(run);
        std::lock_guard l(phase->mutex);
        phase->results.push_back(std::move(result));
    }
    std::lock_guard l(phase->mutex);
    if (--phase->running_workers == 0) phase->done->cancel();
}

void log_refused(const Task& task, bool dry_run, const std::string& text) {
    if (!policy::action_log_enabled()) return;
    policy::append_action_log(std::nullopt, std::nullopt, "task.run",
                              Json{{"task", task.name},
                                   {"profile", task.run_profile ? Json(*task.run_profile) : Json(nullptr)},
                                   {"dryRun", dry_run}},
                              text);
}

}  // namespace

asio::awaitable<Result<Json>> run_task(const std::shared_ptr<app::AppState>& state_ref, const ProgressSink& progress_ref,
                                       const Json& task_ref, const std::string& run_id_ref, bool dry_run) {
    std::shared_ptr<app::AppState> state = state_ref;
    ProgressSink progress = progress_ref;
    std::string run_id = run_id_ref;
    auto task = read_task(task_ref);
    if (!task) co_return fail(fmt::format("Задача не разобралась: {}", task.error().message()));

    auto key = fmt::format("task:{}", run_id);
    auto reg = state->cancel_jobs.register_key(key);
    auto refuse = [&](const std::string& text) -> Result<Json> {
        state->cancel_jobs.unregister_key(key, reg.token);
        log_refused(*task, dry_run, text);
        return fail(text);
    };

    const Profile* named = nullptr;
    if (task->run_profile)
        for (const auto& p : task->profiles)
            if (p.name == *task->run_profile) {
                named = &p;
                break;
            }
    std::vector<std::string> servers = named && !named->server_ids.empty() ? named->server_ids : task->server_ids;
    if (text::trim(task->name).empty()) co_return refuse("У задачи нет названия");
    if (task->steps.empty()) co_return refuse("В задаче нет шагов");
    if (servers.empty()) co_return refuse("Не выбран ни один сервер");
    auto selected = check_task_variables(*task);
    if (!selected) co_return refuse(selected.error().message());
    auto resolved = resolve_variable_values(*task, *selected);
    if (!resolved) co_return refuse(resolved.error().message());

    auto started_at = unix_ms();
    auto phase = std::make_shared<ServersPhase>();
    phase->ctx = std::make_shared<TaskRunContext>(TaskRunContext{run_id, reg.watch, progress, resolved->second, *task,
                                                                 resolved->first, dry_run, servers.size() >= 2});
    phase->servers = servers;
    auto [done_signal, done_watch] = CancelSignal::create();
    phase->done.emplace(std::move(done_signal));
    std::size_t workers = std::min(run_concurrency(*task), servers.size());
    phase->running_workers = workers;
    for (std::size_t i = 0; i < workers; ++i) asio::co_spawn(Runtime::instance().task_executor(), [phase]() { return phase_worker(phase); }, asio::detached);
    co_await done_watch.async_wait(asio::use_awaitable);

    std::vector<Json> results;
    {
        std::lock_guard l(phase->mutex);
        results = std::move(phase->results);
    }
    Json record{{"runId", run_id},
                {"taskId", task->id ? Json(*task->id) : Json(nullptr)},
                {"taskName", task->name},
                {"profile", task->run_profile ? Json(*task->run_profile) : Json(nullptr)},
                {"dryRun", dry_run},
                {"cancelled", reg.watch.cancelled()},
                {"startedAt", started_at},
                {"finishedAt", unix_ms()},
                {"servers", Json(results)}};
    if (!dry_run) {
        auto job = [record]() { return append_run_history(record); };
        co_await run_blocking(std::move(job));
    }
    state->cancel_jobs.unregister_key(key, reg.token);
    if (policy::action_log_enabled()) {
        for (const auto& r : results) {
            auto st = r.value("state", "");
            std::optional<std::string> error;
            if (st != "done") error = r.contains("error") && r["error"].is_string() ? r["error"].get<std::string>() : st;
            policy::append_action_log(r.value("serverId", ""), std::nullopt, "task.run",
                                      Json{{"task", task->name},
                                           {"profile", task->run_profile ? Json(*task->run_profile) : Json(nullptr)},
                                           {"dryRun", dry_run},
                                           {"state", st},
                                           {"errors", r.contains("errors") ? r["errors"] : Json(nullptr)}},
                                      error);
        }
    }
    co_return record;
}

}  // namespace vornik::tasks
