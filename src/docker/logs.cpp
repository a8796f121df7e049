#include "docker/logs.hpp"

#include <fmt/format.h>

#include "app/app_state.hpp"
#include "core/runtime.hpp"
#include "core/utf8.hpp"
#include "docker/compose.hpp"
#include "docker/conventions.hpp"
#include "ssh/client.hpp"
#include "ssh/connection.hpp"
#include "term/session.hpp"
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vornik::docker {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

std::string Utf8Carry::feed(std::string_view piece) {
    m_pending.append(piece);
    auto n = utf8_complete_prefix(m_pending);
    auto text = utf8_lossy(std::string_view(m_pending).substr(0, n));
    m_pending.erase(0, n);
    return text;
}

std::string Utf8Carry::flush() {
    auto text = utf8_lossy(m_pending);
    m_pending.clear();
    return text;
}

namespace {

struct StopJob {
    CancelWatch closed;
    CancelWatch cancel;
    CancelSignal stop;
};

asio::awaitable<void> raise_when_done(StopJob& job) {
    co_await (job.closed.async_wait(asio::use_awaitable) || job.cancel.async_wait(asio::use_awaitable));
    job.stop.cancel();
}

}  // namespace

CancelWatch spawn_cancellable(const CancelWatch& closed, const CancelWatch& cancel) {
    auto [signal, watch] = CancelSignal::create();
    auto job = std::make_shared<StopJob>(StopJob{closed, cancel, std::move(signal)});
    // The job lives in the spawned function object as long as the wait runs.
    asio::co_spawn(Runtime::instance().task_executor(), [job]() { return raise_when_done(*job); }, asio::detached);
    return watch;
}

asio::awaitable<Result<Json>> run_log_stream(std::shared_ptr<app::AppState> state, const EmitFn& emit_ref,
                                             const std::shared_ptr<ssh::SshConnection>& connection_ref,
                                             const std::string& key_ref, const std::string& command_ref,
                                             const std::string& session_id_ref, const std::string& event_id_ref) {
    EmitFn emit = emit_ref;
    std::shared_ptr<ssh::SshConnection> connection = connection_ref;
    std::string key = key_ref, command = command_ref, session_id = session_id_ref, event_id = event_id_ref;
    // Registered before anything reaches the server, so an early cancel is not lost.
    auto registration = state->cancel_jobs.register_key(key);
    std::optional<CancelWatch> stop(spawn_cancellable(connection->close_watch(), registration.watch));
    auto carry = std::make_shared<Utf8Carry>();
    std::shared_ptr<app::EventFlow> flow;
    if (emit) flow = app::EventFlow::create(emit, key);
    auto send = [flow, session_id, event_id](std::string text) {
        if (text.empty() || !flow) return;
        const std::size_t n = text.size();
        Json payload = Json::object();
        payload["sessionId"] = session_id;
        payload["containerId"] = event_id;
        payload["chunk"] = std::move(text);
        flow->send("docker-logs", std::move(payload), n);
    };
    ssh::OutputCallback on_output = [carry, send](std::string_view piece) { send(carry->feed(piece)); };
    ssh::OutputGate gate;
    if (flow) {
        gate.room = [flow] { return flow->has_room(); };
        gate.wait = [flow] { return flow->wait_room(); };
    }
    auto op = ssh::run_remote_command_streaming(*connection->client, command, stop, on_output, gate);
    auto r = co_await std::move(op);
    send(carry->flush());
    state->cancel_jobs.unregister_key(key, registration.token);
    // The answer travels ahead of the windows' queues of stream output: it waits until
    // they have the last pieces, or a view would take the answer for the end and miss them.
    if (flow) {
        auto drained = flow->wait_drained();
        co_await std::move(drained);
    }
    if (!r) co_return std::unexpected(r.error());
    co_return Json{{"ok", true}, {"logs", r->stdout_text}};
}

asio::awaitable<Result<Json>> docker_logs(std::shared_ptr<app::AppState> state, const EmitFn& emit_ref, const std::string& id_ref,
                                          const std::string& container_ref) {
    EmitFn emit = emit_ref;
    std::string id = id_ref, container = container_ref;
    auto connection = term::find_ssh_connection(*state, id);
    if (!connection) co_return fail(std::string(kNotConnected));
    auto name = check_container_name(container);
    if (!name) co_return error_result(name.error());
    auto command = fmt::format("docker logs --tail 200 -f {} 2>&1", *name);
    auto key = fmt::format("{}:docker-logs:{}", id, container);
    auto op = run_log_stream(state, emit, connection, key, command, id, container);
    co_return co_await std::move(op);
}

asio::awaitable<Result<Json>> docker_compose_logs(std::shared_ptr<app::AppState> state, const EmitFn& emit_ref,
                                                  const std::string& id_ref, const std::string& compose_file_ref,
                                                  const std::string& project_ref, const std::string& service_ref) {
    EmitFn emit = emit_ref;
    std::string id = id_ref, compose_file = compose_file_ref, project = project_ref, service = service_ref;
    auto connection = term::find_ssh_connection(*state, id);
    if (!connection) co_return fail(std::string(kNotConnected));
    auto path = check_compose_file(compose_file);
    if (!path) co_return error_result(path.error());
    bool powershell = false;
    if (*path) powershell = co_await windows_host(connection, id);
    auto base = compose_base_command(*path, project, powershell);
    if (!base) co_return error_result(base.error());
    auto s = check_compose_name("службы", service);
    if (!s) co_return error_result(s.error());
    // PowerShell wraps each line a program writes to standard error in an error record;
    // "$_" gives the line back as it was.
    auto command = powershell ? host_command_line(true, fmt::format("{} logs --tail 200 -f {} 2>&1 | ForEach-Object {{ \"$_\" }}", *base, *s))
                              : fmt::format("{} logs --tail 200 -f {} 2>&1", *base, *s);
    auto key = fmt::format("{}:compose-logs:{}:{}", id, compose_file, service);
    auto event_id = fmt::format("compose:{}:{}", compose_file, service);
    auto op = run_log_stream(state, emit, connection, key, command, id, event_id);
    co_return co_await std::move(op);
}

void docker_logs_cancel(app::AppState& state, const std::string& id, const std::optional<std::string>& container) {
    if (container && !container->empty()) state.cancel_jobs.cancel_job(fmt::format("{}:docker-logs:{}", id, *container));
    else state.cancel_jobs.cancel_jobs_with_prefix(fmt::format("{}:docker-logs:", id));
}

void docker_compose_logs_cancel(app::AppState& state, const std::string& id, const std::optional<std::string>& compose_file,
                                const std::optional<std::string>& service) {
    if (compose_file && !compose_file->empty() && service && !service->empty())
        state.cancel_jobs.cancel_job(fmt::format("{}:compose-logs:{}:{}", id, *compose_file, *service));
    else
        state.cancel_jobs.cancel_jobs_with_prefix(fmt::format("{}:compose-logs:", id));
}

}  // namespace vornik::docker
