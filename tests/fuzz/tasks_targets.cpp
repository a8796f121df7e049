// The task import: a file written elsewhere, read by the strict reader (repeated keys
// found in its text, every record checked) and stored without its secrets.
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "fuzz/fuzz.hpp"
#include "tasks/records.hpp"
#include "tasks/store.hpp"
#include "tasks/strict.hpp"

namespace fs = std::filesystem;
using namespace vornik;

VORNIK_FUZZ_TARGET("task_import") {
    const fs::path& home = fuzz::private_home();
    const fs::path file = home / "import.vornik-task.json";
    std::error_code ec;
    fs::remove(home / "config" / tasks::kTasksFile, ec);
    std::ofstream(file, std::ios::binary | std::ios::trunc)
        .write(input.data(), static_cast<std::streamsize>(input.size()));
    auto imported = tasks::import_task(file.string());
    if (!imported) {
        fuzz::require(!imported.error().message().empty(), "a refused import without a text");
    } else {
        const Json& task = (*imported)["task"];
        fuzz::require(task.is_object() && task["name"].is_string() && !task["name"].get<std::string>().empty(),
                      "an imported task without a name");
        fuzz::require(!task.contains("runValues") && !task.contains("runProfile"), "run values kept on import");
        if (auto v = task.find("variables"); v != task.end() && v->is_array())
            for (const auto& var : *v) {
                if (!var.is_object()) continue;
                const auto secret = var.find("secret");
                if (secret != var.end() && secret->is_boolean() && secret->get<bool>())
                    fuzz::require(var.contains("default") && var["default"] == "", "a secret's value kept on import");
            }
        // What was stored reads back as a task, and its steps write and read again the same.
        auto read = tasks::read_task(task);
        fuzz::require(read.has_value(), "a stored task the reader refuses");
        Json steps = Json::array();
        for (const auto& s : read->steps) steps.push_back(tasks::step_to_json(s));
        auto again = tasks::read_steps(steps);
        fuzz::require(again.has_value() && again->size() == read->steps.size(), "steps do not read back");
        for (std::size_t i = 0; i < again->size(); ++i)
            fuzz::require(tasks::step_to_json((*again)[i]) == steps[i], "a step reads back changed");
    }
    // The repeated-key pass on any JSON text, with the parser's own view of it.
    if (auto parsed = parse_json(input); parsed) (void)tasks::strict::repeated_key(input);
    fs::remove(file, ec);
}
