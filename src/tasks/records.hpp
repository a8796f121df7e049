// The records of a saved task: its steps, variables, environments ("profiles") and the
// task itself, read strictly from the JSON the interface sends, `tasks.json` holds or
// an export file carries, and the step and variable forms the export writes.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"

namespace vornik::tasks {

enum class StepWhen { Success, Failure, Always };
enum class StepKindId { Command, Upload, Download, Sync, Service, Docker, Healthcheck };
enum class CheckKind { Command, Port, Http };

std::string_view when_text(StepWhen w);
std::string_view kind_text(StepKindId k);
std::string_view check_text(CheckKind c);

struct Step {
    std::optional<std::string> name;
    StepWhen when = StepWhen::Success;
    bool continue_on_error = false;
    std::uint32_t retries = 0;
    std::optional<std::uint64_t> timeout_sec;

    StepKindId kind = StepKindId::Command;
    std::string command;      // command
    std::string local_path;   // upload, download, sync
    std::string remote_path;  // upload, download, sync
    bool include_remote_newer = false;  // sync
    std::string service;      // service
    std::string container;    // docker
    std::string action;       // service, docker
    CheckKind check = CheckKind::Http;  // healthcheck
    std::string target;                 // healthcheck
    std::optional<std::uint32_t> attempts;      // healthcheck
    std::optional<std::uint64_t> interval_sec;  // healthcheck
};

struct Variable {
    std::string name;
    std::string default_value;
    bool ask = false;
    bool secret = false;
    std::optional<std::string> description;
};

struct Profile {
    std::string name;
    std::map<std::string, std::string> values;
    std::vector<std::string> server_ids;
};

struct Task {
    std::optional<std::string> id;
    std::string name;
    std::vector<Step> steps;
    std::vector<std::string> server_ids;
    std::optional<std::uint32_t> concurrency;
    std::vector<Variable> variables;
    std::vector<Profile> profiles;
    std::optional<std::string> run_profile;
    std::map<std::string, std::string> run_values;
};

Result<std::vector<Step>> read_steps(const Json& value);
Result<std::vector<Variable>> read_variables(const Json& value);
Result<std::vector<Profile>> read_profiles(const Json& value);
// The task reader of every task command; the error is the reader's own text.
Result<Task> read_task(const Json& value);

// A task, variable or profile written as an array of its values in field order
// rewritten as the object it stands for, so whatever is stored, or stripped of its
// secrets, has keys. Arrays that do not read as such a record are left as they are.
void normalize_task_forms(Json& task);

// The written forms of the export: every field the record holds, nothing it does not.
Json step_to_json(const Step& step);
Json variable_to_json(const Variable& v);

}  // namespace vornik::tasks
