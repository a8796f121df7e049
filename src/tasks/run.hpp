// A task run: the checks and values of the run, one execution per server over its own
// connection (a few at a time), "task-progress" events, the run record, the history
// and the action log.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/cancel.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "tasks/records.hpp"
#include "tasks/variables.hpp"
#include <boost/asio/awaitable.hpp>

namespace vornik::app { struct AppState; }

namespace vornik::tasks {

using ProgressSink = std::function<void(const Json&)>;

struct TaskRunContext {
    std::string run_id;
    CancelWatch cancel;
    ProgressSink progress;
    SecretValues secrets;
    Task task;
    VariableValues values;
    bool dry_run = false;
    bool several_servers = false;
};

// One server's share of the run; never fails: every failure is a state in the result.
boost::asio::awaitable<Json> run_task_on_server(const std::string& server_id, const TaskRunContext& ctx);

// The run of `tasks_run`: the record, or the refusal text of a task that cannot run.
boost::asio::awaitable<Result<Json>> run_task(const std::shared_ptr<app::AppState>& state, const ProgressSink& progress,
                                              const Json& task, const std::string& run_id, bool dry_run);

// 4 when absent, 0 counts as 1, at most 64.
std::size_t run_concurrency(const Task& task);

}  // namespace vornik::tasks
