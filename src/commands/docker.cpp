// Containers and Compose projects of a session's server, through its own docker tool.
#include "app/app.hpp"
#include "commands/register.hpp"
#include "docker/compose.hpp"
#include "docker/containers.hpp"
#include "docker/logs.hpp"

namespace vornik::commands {

using namespace vornik::app;
namespace p = vornik::app::param;

namespace {
docker::EmitFn emitter_of(App& app) { return app::data_emitter(app); }
}  // namespace

void register_docker_commands(CommandTable& t) {
    t.async("docker_list", params(p::State{}, p::Text{"id"}),
            [](std::shared_ptr<AppState> state, std::string id) -> asio::awaitable<Result<Json>> {
                co_return co_await docker::docker_list(state, id);
            });
    t.async("docker_action", params(p::State{}, p::Text{"id"}, p::Text{"containerId"}, p::Text{"action"}),
            [](std::shared_ptr<AppState> state, std::string id, std::string container,
               std::string action) -> asio::awaitable<Result<Json>> {
                co_return co_await docker::docker_action(state, id, container, action);
            });
    t.async("docker_logs", params(p::AppHandle{}, p::State{}, p::Text{"id"}, p::Text{"containerId"}),
            [](App& app, std::shared_ptr<AppState> state, std::string id, std::string container) -> asio::awaitable<Result<Json>> {
                auto emit = emitter_of(app);
                co_return co_await docker::docker_logs(state, emit, id, container);
            });
    t.async("docker_stats", params(p::State{}, p::Text{"id"}, p::Text{"containerId"}),
            [](std::shared_ptr<AppState> state, std::string id, std::string container) -> asio::awaitable<Result<Json>> {
                co_return co_await docker::docker_stats(state, id, container);
            });
    t.async("docker_stats_all", params(p::State{}, p::Text{"id"}),
            [](std::shared_ptr<AppState> state, std::string id) -> asio::awaitable<Result<Json>> {
                co_return co_await docker::docker_stats_all(state, id);
            });
    t.sync("docker_logs_cancel", params(p::State{}, p::Text{"id"}, p::OptText{"containerId"}),
           [](std::shared_ptr<AppState> state, std::string id, std::optional<std::string> container) -> Result<Json> {
               docker::docker_logs_cancel(*state, id, container);
               return Json(nullptr);
           });
    t.sync("docker_compose_logs_cancel", params(p::State{}, p::Text{"id"}, p::OptText{"composeFile"}, p::OptText{"service"}),
           [](std::shared_ptr<AppState> state, std::string id, std::optional<std::string> file,
              std::optional<std::string> service) -> Result<Json> {
               docker::docker_compose_logs_cancel(*state, id, file, service);
               return Json(nullptr);
           });
    t.async("docker_container_files", params(p::State{}, p::Text{"id"}, p::Text{"containerId"}, p::Text{"path"}),
            [](std::shared_ptr<AppState> state, std::string id, std::string container,
               std::string path) -> asio::awaitable<Result<Json>> {
                co_return co_await docker::docker_container_files(state, id, container, path);
            });
    t.async("docker_compose_list", params(p::State{}, p::Text{"id"}),
            [](std::shared_ptr<AppState> state, std::string id) -> asio::awaitable<Result<Json>> {
                co_return co_await docker::docker_compose_list(state, id);
            });
    t.async("docker_compose_register", params(p::State{}, p::Text{"id"}, p::Text{"composeFile"}),
            [](std::shared_ptr<AppState> state, std::string id, std::string file) -> asio::awaitable<Result<Json>> {
                co_return co_await docker::docker_compose_register(state, id, file);
            });
    t.async("docker_compose_ps", params(p::State{}, p::Text{"id"}, p::Text{"composeFile"}, p::Text{"project"}),
            [](std::shared_ptr<AppState> state, std::string id, std::string file,
               std::string project) -> asio::awaitable<Result<Json>> {
                co_return co_await docker::docker_compose_ps(state, id, file, project);
            });
    t.async("docker_compose_action",
            params(p::State{}, p::Text{"id"}, p::Text{"composeFile"}, p::Text{"project"}, p::Text{"action"}, p::OptText{"service"}),
            [](std::shared_ptr<AppState> state, std::string id, std::string file, std::string project, std::string action,
               std::optional<std::string> service) -> asio::awaitable<Result<Json>> {
                co_return co_await docker::docker_compose_action(state, id, file, project, action, service);
            });
    t.async("docker_compose_read", params(p::State{}, p::Text{"id"}, p::Text{"composeFile"}),
            [](std::shared_ptr<AppState> state, std::string id, std::string file) -> asio::awaitable<Result<Json>> {
                co_return co_await docker::docker_compose_read(state, id, file);
            });
    t.async("docker_compose_logs",
            params(p::AppHandle{}, p::State{}, p::Text{"id"}, p::Text{"composeFile"}, p::Text{"project"}, p::Text{"service"}),
            [](App& app, std::shared_ptr<AppState> state, std::string id, std::string file, std::string project,
               std::string service) -> asio::awaitable<Result<Json>> {
                auto emit = emitter_of(app);
                co_return co_await docker::docker_compose_logs(state, emit, id, file, project, service);
            });
}

}  // namespace vornik::commands
