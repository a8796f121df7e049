// Saved tasks in `tasks.json`, the run history in `task-runs.json`, and the portable
// export file with its import onto this machine's own server profiles.
#pragma once

#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"

namespace vornik::tasks {

inline constexpr const char* kTasksFile = "tasks.json";
inline constexpr const char* kTaskRunsFile = "task-runs.json";
inline constexpr std::size_t kRunHistoryLimit = 50;
inline constexpr std::size_t kStoredOutputTail = 8192;
inline constexpr std::uintmax_t kImportFileLimit = 4u << 20;

Json tasks_list();
Json task_runs_list();
// Strips run choices and secrets, checks the task and stores it; answers it as stored.
Result<Json> tasks_save(Json task);
Result<Unit> tasks_delete(const std::string& id);

// The export document of a stored task (no ids, no secrets, servers by address).
Result<Json> export_document(const std::string& id);
// Writes it to `path` through a temporary sibling renamed into place.
Result<Unit> export_task(const std::string& id, const std::string& path);
// {task, missing}.
Result<Json> import_task(const std::string& path);

// Appends a real run's record (step outputs cut to their last 8 KiB) to the history,
// keeping the newest 50; a damaged history is left alone. Runs ending together are
// serialised so none of their records is lost.
Result<Unit> append_run_history(const Json& record);

// The pieces of the import, for their own tests.
std::vector<std::string> match_export_servers(const Json* refs, const std::vector<Json>& servers,
                                              std::vector<std::string>& missing);
std::string unique_import_name(const std::string& name, const std::vector<std::string>& taken);

}  // namespace vornik::tasks
