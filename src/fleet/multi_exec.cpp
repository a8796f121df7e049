#include "fleet/multi_exec.hpp"

#include <deque>
#include <exception>
#include <mutex>

#include <fmt/format.h>

#include "app/app_state.hpp"
#include "core/notify.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "policy/action_log.hpp"
#include "ssh/batch.hpp"
#include "ssh/chain.hpp"
#include "ssh/client.hpp"
#include "ssh/connection.hpp"
#include "store/servers.hpp"
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vornik::fleet {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
// Past the host's limit, how long its server may take over the stop of its command.
constexpr std::chrono::seconds kStopAnswerLimit{5};

Limits effective_limits(std::optional<std::uint64_t> concurrency, std::optional<std::uint64_t> timeout_sec) {
    auto held = [](std::optional<std::uint64_t> v, std::uint64_t dflt, std::uint64_t max) {
        if (!v) return dflt;
        return std::clamp<std::uint64_t>(*v, 1, max);
    };
    return Limits{held(concurrency, kDefaultConcurrency, kMaxConcurrency), held(timeout_sec, kDefaultTimeoutSec, kMaxTimeoutSec)};
}

std::string output_text(const std::string& tail_bytes, std::uint64_t total, bool& cut) {
    cut = total > kOutputTail;
    if (!cut) return utf8_lossy(tail_bytes);
    std::string_view tail(tail_bytes);
    if (tail.size() > kOutputTail) tail.remove_prefix(tail.size() - kOutputTail);
    // The cut may fall inside a character: its remaining bytes go with the cut part.
    return fmt::format("… (начало обрезано, всего {} Б)\n{}", total, utf8_lossy(tail.substr(ssh::tail_character_start(tail))));
}

namespace {

std::int64_t fleet_ms_since(Clock::time_point started) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
}

Json fleet_record(const std::string& id, const std::string& name, const char* state, const std::string& error) {
    return Json{{"serverId", id}, {"name", name}, {"state", state}, {"error", error}};
}

// The connection ends off the runtime's threads: stopping a loop waits for its thread.
struct FleetRelease {
    std::shared_ptr<ssh::SshClient> client;
    ~FleetRelease() {
        if (!client) return;
        asio::post(Runtime::instance().blocking_pool(), [c = std::move(client)] { ssh::disconnect_connection({}, c); });
    }
};

std::string out_of_time_text(const Limits& limits) { return fmt::format("хост не уложился в {} с", limits.timeout_sec); }

// One limit for connecting and running together, counted from `started`. Connecting
// past it is given up (nothing runs yet); a command running at it is told to stop
// (TERM, as a stop of the run tells it), since given up silently it would run on.
asio::awaitable<Json> fleet_host_work(const ssh::HopChain& chain, const std::string& command, const Limits& limits,
                                      const CancelWatch& cancel, const std::string& id, const std::string& name,
                                      Clock::time_point started) {
    const auto deadline = started + std::chrono::seconds(limits.timeout_sec);
    auto ctx = ssh::batch_connect_context();
    asio::steady_timer connect_limit(co_await asio::this_coro::executor, deadline);
    auto raced = co_await (ssh::connect_batch(chain, ctx) || connect_limit.async_wait(asio::use_awaitable));
    if (raced.index() == 1) {
        auto r = fleet_record(id, name, "failed", out_of_time_text(limits));
        r["ms"] = fleet_ms_since(started);
        co_return r;
    }
    auto& connected = std::get<0>(raced);
    if (!connected) {
        auto r = fleet_record(id, name, "failed", connected.error().text());
        r["ms"] = fleet_ms_since(started);
        co_return r;
    }
    FleetRelease release{*connected};
    // A stop that came while connecting: nothing is sent, so a stopped `reboot` never starts.
    if (cancel.done()) {
        auto r = fleet_record(id, name, "skipped", "прогон остановлен - команда не отправлена");
        r["ms"] = fleet_ms_since(started);
        co_return r;
    }
    std::optional<CancelWatch> watch = cancel;
    // Rounded up: a limit cut to whole milliseconds ends the command just before the
    // deadline, and the host would read as failed for a reason of its own.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    auto ran = co_await ssh::run_remote_command_tail_timed(std::max(left, std::chrono::milliseconds(0)), *release.client,
                                                           command, kOutputTail, watch);
    if (!ran) {
        auto r = fleet_record(id, name, "failed", Clock::now() >= deadline ? out_of_time_text(limits) : ran.error().message());
        r["ms"] = fleet_ms_since(started);
        co_return r;
    }
    bool out_cut = false, err_cut = false;
    Json r{{"serverId", id},
           {"name", name},
           {"state", "done"},
           {"code", static_cast<std::int32_t>(ran->code)},
           {"stdout", output_text(ran->stdout_bytes, ran->stdout_total, out_cut)},
           {"stderr", output_text(ran->stderr_bytes, ran->stderr_total, err_cut)}};
    r["truncated"] = out_cut || err_cut;
    r["ms"] = fleet_ms_since(started);
    co_return r;
}

struct FleetFinished {
    std::mutex mutex;
    std::deque<Json> results;
    AsyncNotify notify;
};

asio::awaitable<void> fleet_host_task(FleetFinished& finished, const HostRun& host, const std::string& id,
                                      const std::string& command, const Limits& limits, const CancelWatch& cancel) {
    Json r;
    try {
        r = co_await host(id, command, limits, cancel);
    } catch (const std::exception& e) {
        // The driver counts on one result per started host, whatever happened.
        r = fleet_record(id, store::find_server(id), "failed", e.what());
    }
    {
        std::lock_guard lock(finished.mutex);
        finished.results.push_back(std::move(r));
    }
    finished.notify.notify_all();
}

}  // namespace

asio::awaitable<Json> run_host(const std::string& id_ref, const std::string& command_ref, const Limits& limits_ref,
                               const CancelWatch& cancel_ref) {
    std::string id = id_ref, command = command_ref;
    Limits limits = limits_ref;
    CancelWatch cancel = cancel_ref;
    std::string name = store::find_server(id);
    auto chain = ssh::resolve_connection_chain(id);
    if (!chain) co_return fleet_record(id, name, "skipped", chain.error().message());
    if (auto ready = ssh::prepare_batch_connection(*chain); !ready)
        co_return fleet_record(id, name, "skipped", ready.error().message());
    auto started = Clock::now();
    // The work keeps the limit itself; this bound only gives a host up whose server
    // never answered the stop.
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(limits.timeout_sec) + kStopAnswerLimit);
    auto work = fleet_host_work(*chain, command, limits, cancel, id, name, started);
    auto waited = timer.async_wait(asio::use_awaitable);
    auto r = co_await (std::move(work) || std::move(waited));
    if (r.index() == 0) co_return std::move(std::get<0>(r));
    auto late = fleet_record(id, name, "failed", out_of_time_text(limits));
    late["ms"] = fleet_ms_since(started);
    co_return late;
}

asio::awaitable<std::vector<Json>> run_multi_exec(const std::vector<std::string>& ids_ref, const std::string& command_ref,
                                                  const Limits& limits_ref, const CancelWatch& cancel_ref, const EmitFn& emit_ref,
                                                  const HostRun& host_ref) {
    std::vector<std::string> ids = ids_ref;
    std::string command(text::trim(command_ref));
    Limits limits = limits_ref;
    CancelWatch cancel = cancel_ref;
    EmitFn emit = emit_ref;
    HostRun host = host_ref;
    std::vector<Json> results;
    if (command.empty() || ids.empty()) co_return results;

    auto finished = std::make_shared<FleetFinished>();
    const std::size_t total = ids.size();
    std::size_t next = 0, running = 0;
    auto start_next = [&] {
        // The task's arguments live in the spawned function object until it ends.
        auto call = [finished, host, id = ids[next], command, limits, cancel]() {
            return fleet_host_task(*finished, host, id, command, limits, cancel);
        };
        ++next;
        ++running;
        asio::co_spawn(Runtime::instance().task_executor(), std::move(call), asio::detached);
    };
    auto report = [&](Json r) {
        Json event{{"done", results.size() + 1}, {"total", total}, {"result", r}};
        try {
            if (emit) emit(event);
        } catch (...) {
            // A window that cannot take the event changes nothing about the run.
        }
        results.push_back(std::move(r));
    };

    while (next < total && running < limits.concurrency && !cancel.done()) start_next();
    while (running > 0) {
        auto gen = finished->notify.generation();
        std::deque<Json> got;
        {
            std::lock_guard lock(finished->mutex);
            got.swap(finished->results);
        }
        if (got.empty()) {
            co_await finished->notify.async_wait(gen, asio::use_awaitable);
            continue;
        }
        for (auto& r : got) {
            --running;
            report(std::move(r));
            if (!cancel.done() && next < total) start_next();
        }
    }
    for (; next < total; ++next)
        report(fleet_record(ids[next], store::find_server(ids[next]), "skipped", "прогон остановлен - к хосту не подключались"));
    co_return results;
}

Json fleet_log_detail(const Json& result, const std::string& command) {
    Json code = result.contains("code") ? result["code"] : Json(nullptr);
    return Json{{"command", policy::shorten_for_log(command)}, {"state", result.value("state", "")}, {"code", code}};
}

std::optional<std::string> fleet_log_outcome(const Json& result) {
    auto state = result.value("state", "");
    bool has_code = result.contains("code") && result["code"].is_number_integer();
    if (state == "done" && has_code && result["code"].get<std::int64_t>() == 0) return std::nullopt;
    if (result.contains("error") && result["error"].is_string()) return result["error"].get<std::string>();
    if (has_code) return fmt::format("код {}", result["code"].get<std::int64_t>());
    return state;
}

asio::awaitable<Json> multi_exec(const std::shared_ptr<app::AppState>& state_ref, const EmitFn& emit_ref,
                                 const std::vector<std::string>& ids_ref, const std::string& command_ref,
                                 std::optional<std::uint64_t> concurrency, std::optional<std::uint64_t> timeout_sec) {
    auto state = state_ref;
    EmitFn emit = emit_ref;
    std::vector<std::string> ids = ids_ref;
    std::string command = command_ref;
    Limits limits = effective_limits(concurrency, timeout_sec);
    auto reg = state->cancel_jobs.register_key(kCancelKey);
    HostRun host = run_host;
    auto results = co_await run_multi_exec(ids, command, limits, reg.watch, emit, host);
    state->cancel_jobs.unregister_key(kCancelKey, reg.token);
    if (policy::action_log_enabled()) {
        for (const auto& r : results)
            policy::append_action_log(r.value("serverId", ""), std::nullopt, "fleet.exec", fleet_log_detail(r, command),
                                      fleet_log_outcome(r));
    }
    Json answer = Json::array();
    for (auto& r : results) answer.push_back(std::move(r));
    co_return answer;
}

void multi_exec_cancel(app::AppState& state) { state.cancel_jobs.cancel_job(kCancelKey); }

}  // namespace vornik::fleet
