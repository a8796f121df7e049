// Task variables: the "{{name}}" references in step texts, the three built-in names of
// each server, the checks a run makes before any server is contacted, the values of
// one run, substitution, the masking of secret values and the removal of secrets
// before a task is stored or exported.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "tasks/records.hpp"

namespace vornik::tasks {

using VariableValues = std::map<std::string, std::string>;
// The secret values of a run, longest first, never empty.
using SecretValues = std::vector<std::string>;

inline constexpr std::string_view kSecretMask = "••••";

// The trimmed name when it is ASCII letters, digits, "_", "." and "-", beginning with a
// letter or "_"; nothing otherwise.
std::optional<std::string> parse_variable_name(std::string_view text);
// The (trimmed) names the text refers to, in order, duplicates kept.
std::vector<std::string> variable_references(std::string_view text);
// Every reference replaced by its value (inserted verbatim, never scanned again), or
// "неизвестная переменная «{}»".
Result<std::string> substitute_variables(std::string_view text, const VariableValues& values);
// A text a shell runs (a command step, a command health check) with the references
// replaced: declared values verbatim, as for every field, but the three built-ins,
// which come from server profiles, as expansions of the shell variables that
// `builtin_assignments` sets, so no name or address can become a command. In single
// quotes the expansion is written as '"${...}"' to keep the text's meaning.
Result<std::string> substitute_shell_text(std::string_view text, const VariableValues& values);
// The shell lines that set those variables to the server's built-in values, quoted.
std::string builtin_assignments(const VariableValues& values);
// The built-ins as they may stand in a command for a Windows host, whose shell
// (cmd.exe or PowerShell) has no quoting every value survives: the first one holding
// a character either shell acts on is refused by name.
std::optional<std::string> check_windows_builtins(std::string_view text, const VariableValues& values);
// The fields of the step's kind that may hold references, in their fixed order.
std::vector<std::string> step_text_fields(const Step& step);

// The variable, environment, reference and step checks of a run, in order; the
// environment `runProfile` selects (none when absent or empty).
Result<const Profile*> check_task_variables(const Task& task);
// Values keyed by the trimmed declared names, and the secret values.
Result<std::pair<VariableValues, SecretValues>> resolve_variable_values(const Task& task, const Profile* selected);
void add_server_builtins(VariableValues& values, const std::string& server_name, const Json& profile);

// Every occurrence of every secret replaced by "••••", the longest secrets first so a
// secret that begins with another is never shown in part.
std::string mask_secrets(std::string_view text, const SecretValues& secrets);
// Sorts the secrets as mask_secrets needs them and drops empty and repeated ones.
SecretValues order_secrets(std::vector<std::string> secrets);

// Removes `runValues` and `runProfile`, empties the default of every secret variable
// and removes the secret variables' values from every environment.
void strip_task_secrets(Json& task);

}  // namespace vornik::tasks
