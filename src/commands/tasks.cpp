// Saved tasks: the store, export and import, the run history, and task runs with
// their "task-progress" events and cancellation.
#include "app/app.hpp"
#include "app/app_state.hpp"
#include "app/event_flow.hpp"
#include "commands/register.hpp"
#include "tasks/run.hpp"
#include "tasks/store.hpp"

namespace vornik::commands {

using namespace vornik::app;
namespace p = vornik::app::param;

void register_tasks_commands(CommandTable& t) {
    t.sync("tasks_list", params(), []() -> Result<Json> { return tasks::tasks_list(); });
    t.sync("tasks_save", params(p::JsonValue{"t"}), [](Json task) -> Result<Json> { return tasks::tasks_save(std::move(task)); });
    t.sync("tasks_delete", params(p::Text{"id"}), [](std::string id) -> Result<Json> {
        VORNIK_TRY(tasks::tasks_delete(id));
        return Json(nullptr);
    });
    t.sync("tasks_export", params(p::Text{"id"}, p::Text{"path"}), [](std::string id, std::string path) -> Result<Json> {
        VORNIK_TRY(tasks::export_task(id, path));
        return Json(nullptr);
    });
    t.sync("tasks_import", params(p::Text{"path"}), [](std::string path) -> Result<Json> { return tasks::import_task(path); });
    t.sync("task_runs_list", params(), []() -> Result<Json> { return tasks::task_runs_list(); });
    t.async("tasks_run", params(p::AppHandle{}, p::State{}, p::JsonValue{"task"}, p::Text{"runId"}, p::Bool{"dryRun"}),
            [](App& app, std::shared_ptr<AppState> state, Json task, std::string run_id,
               bool dry_run) -> asio::awaitable<Result<Json>> {
                // A step's event carries its output: a window that does not read holds
                // them back here, in order, instead of in its host's queue.
                auto flow = app::EventFlow::create(app::data_emitter(app), "task:" + run_id);
                tasks::ProgressSink progress = [flow](const Json& payload) { flow->send("task-progress", payload); };
                auto run = tasks::run_task(state, progress, task, run_id, dry_run);
                auto r = co_await std::move(run);
                // The answer overtakes the steps' events still queued for the window: it
                // waits until the window has them, or a step shows as running after the run.
                auto drained = flow->wait_drained();
                co_await std::move(drained);
                co_return r;
            });
    t.sync("tasks_cancel", params(p::State{}, p::Text{"runId"}), [](std::shared_ptr<AppState> state, std::string run_id) -> Result<Json> {
        state->cancel_jobs.cancel_job("task:" + run_id);
        return Json(nullptr);
    });
}

}  // namespace vornik::commands
