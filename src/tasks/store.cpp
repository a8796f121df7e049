#include "tasks/store.hpp"

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "core/sys_error.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "store/diagnostic_log.hpp"
#include "store/file_write.hpp"
#include "store/json_store.hpp"
#include "store/servers.hpp"
#include "tasks/checks.hpp"
#include "tasks/records.hpp"
#include "tasks/strict.hpp"
#include "tasks/variables.hpp"

namespace vornik::tasks {

namespace fs = std::filesystem;

namespace {

bool blank(std::string_view s) { return text::trim(s).empty(); }

std::vector<std::string> saved_task_names() {
    std::vector<std::string> names;
    for (const auto& t : store::read_json_list(kTasksFile))
        if (auto n = member_string(t, "name")) names.push_back(*n);
    return names;
}

// One side of the import match: trimmed, lower-cased texts and the port (22 unless a
// non-negative integer).
struct ServerKey {
    std::string host, user, name;
    std::uint64_t port = 22;
};

ServerKey key_of(const Json& v) {
    ServerKey k;
    auto norm = [&](const char* f) { return text::to_lower(text::trim(member_string(v, f).value_or(""))); };
    k.host = norm("host");
    k.user = norm("username");
    k.name = norm("name");
    if (const Json* p = find_member(v, "port"))
        if (auto n = as_unsigned_integer(*p)) k.port = *n;
    return k;
}

std::string raw_or_mark(const Json& v, const char* f) {
    if (!v.is_object()) return "?";
    return member_string(v, f).value_or("?");
}

Json server_refs(const std::vector<Json>& servers, const std::vector<std::string>& ids) {
    Json out = Json::array();
    for (const auto& id : ids) {
        for (const auto& s : servers) {
            if (!s.is_object() || member_string(s, "id") != id) continue;
            Json ref = Json::object();
            for (const char* f : {"name", "host", "port", "username"}) {
                const Json* v = find_member(s, f);
                ref[f] = v ? *v : Json(nullptr);
            }
            out.push_back(std::move(ref));
            break;
        }
    }
    return out;
}

std::string cut_stored_output(const std::string& s) {
    if (s.size() <= kStoredOutputTail) return s;
    std::size_t start = s.size() - kStoredOutputTail;
    while (start < s.size() && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) ++start;
    return fmt::format("… (начало обрезано, всего {} Б)\n{}", s.size(), std::string_view(s).substr(start));
}

}  // namespace

Json tasks_list() { return Json(store::read_json_list(kTasksFile)); }
Json task_runs_list() { return Json(store::read_json_list(kTaskRunsFile)); }

Result<Json> tasks_save(Json t) {
    // The reader also takes a task written as an array of its fields, but the value is
    // stored as received: an array would be a task the list cannot name or open.
    if (auto refusal = store::record_refusal(t, "Задача")) return fail(*refusal);
    strip_task_secrets(t);
    auto task = read_task(t);
    if (!task) return fail(fmt::format("Задача не разобралась: {}", task.error().message()));
    if (blank(task->name)) return fail("У задачи нет названия");
    return store::upsert_list_entry(kTasksFile, std::move(t));
}

Result<Unit> tasks_delete(const std::string& id) { return store::delete_list_entry(kTasksFile, id); }

Result<Json> export_document(const std::string& id) {
    const Json* found = nullptr;
    auto list = store::read_json_list(kTasksFile);
    for (const auto& e : list)
        if (e.is_object() && member_string(e, "id") == id) {
            found = &e;
            break;
        }
    if (!found) return fail("Задача не найдена");
    auto task = read_task(*found);
    if (!task) return fail(fmt::format("Задача не разобралась: {}", task.error().message()));
    auto servers = store::list_servers();

    Json steps = Json::array();
    for (const auto& s : task->steps) steps.push_back(step_to_json(s));
    Json variables = Json::array();
    for (const auto& v : task->variables) variables.push_back(variable_to_json(v));
    Json out{{"name", task->name},
             {"steps", std::move(steps)},
             {"concurrency", task->concurrency ? Json(*task->concurrency) : Json(nullptr)},
             {"variables", std::move(variables)},
             {"profiles", Json::array()}};
    for (const auto& p : task->profiles) out["profiles"].push_back(Json{{"name", p.name}, {"values", Json(p.values)}});
    strip_task_secrets(out);
    out["servers"] = server_refs(servers, task->server_ids);
    for (std::size_t i = 0; i < task->profiles.size(); ++i)
        out["profiles"][i]["servers"] = server_refs(servers, task->profiles[i].server_ids);
    return Json{{"format", "vornik-task"}, {"version", 1}, {"task", std::move(out)}};
}

Result<Unit> export_task(const std::string& id, const std::string& path) {
    auto doc = VORNIK_TRY(export_document(id));
    auto w = store::write_file_replacing(path, to_pretty_json(doc));
    if (!w) return fail(fmt::format("не записать {}: {}", path, w.error().message()));
    return Unit{};
}

std::vector<std::string> match_export_servers(const Json* refs, const std::vector<Json>& servers,
                                              std::vector<std::string>& missing) {
    std::vector<std::string> ids;
    if (!refs || !refs->is_array()) return ids;
    std::vector<ServerKey> keys;
    for (const auto& s : servers) keys.push_back(key_of(s));
    for (const auto& e : *refs) {
        ServerKey k = e.is_object() ? key_of(e) : ServerKey{};
        const Json* match = nullptr;
        if (e.is_object() && !k.host.empty())
            for (std::size_t i = 0; i < servers.size() && !match; ++i)
                if (keys[i].host == k.host && keys[i].port == k.port && (k.user.empty() || keys[i].user == k.user))
                    match = &servers[i];
        if (!match && e.is_object() && !k.name.empty())
            for (std::size_t i = 0; i < servers.size() && !match; ++i)
                if (keys[i].name == k.name) match = &servers[i];
        std::optional<std::string> id = match ? member_string(*match, "id") : std::nullopt;
        if (id) {
            if (std::find(ids.begin(), ids.end(), *id) == ids.end()) ids.push_back(*id);
            continue;
        }
        auto label = fmt::format("{} ({}@{})", raw_or_mark(e, "name"), raw_or_mark(e, "username"), raw_or_mark(e, "host"));
        if (std::find(missing.begin(), missing.end(), label) == missing.end()) missing.push_back(label);
    }
    return ids;
}

std::string unique_import_name(const std::string& name, const std::vector<std::string>& taken) {
    auto free = [&](const std::string& n) { return std::find(taken.begin(), taken.end(), n) == taken.end(); };
    if (free(name)) return name;
    auto first = fmt::format("{} (загружена)", name);
    if (free(first)) return first;
    for (std::uint64_t i = 2;; ++i) {
        auto candidate = fmt::format("{} (загружена {})", name, i);
        if (free(candidate)) return candidate;
    }
}

Result<Json> import_task(const std::string& path) {
    std::error_code ec;
    auto size = fs::file_size(path, ec);
    if (ec) return fail(fmt::format("не прочитать {}: {}", path, os_error_text(ec.value())));
    if (size > kImportFileLimit) return fail("файл слишком большой для задачи");
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail(fmt::format("не прочитать {}: {}", path, last_os_error_text()));
    std::ostringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    if (!is_valid_utf8(text)) return fail(fmt::format("не прочитать {}: {}", path, "stream did not contain valid UTF-8"));
    auto parsed = parse_json(text);
    if (!parsed) return fail("файл не JSON");
    auto servers = store::list_servers();
    const Json& doc = *parsed;
    if (!doc.is_object() || doc.empty() || member_string(doc, "format") != "vornik-task")
        return fail("это не выгруженная задача Vornik");
    const Json* task_value = find_member(doc, "task");
    if (!task_value || !task_value->is_object()) return fail("в файле нет задачи");
    // A parsed object cannot show a repeated key; the file's text can.
    if (auto rep = strict::repeated_key(text))
        return fail(fmt::format("задача в файле не разобралась: duplicate field `{}`", *rep));

    Json task = *task_value;
    std::vector<std::string> missing;
    task.erase("id");
    {
        const Json* refs = find_member(task, "servers");
        auto ids = match_export_servers(refs, servers, missing);
        task.erase("servers");
        task["serverIds"] = ids;
    }
    if (auto p = task.find("profiles"); p != task.end() && p->is_array()) {
        for (auto& profile : *p) {
            if (!profile.is_object()) continue;
            auto ids = match_export_servers(find_member(profile, "servers"), servers, missing);
            profile.erase("servers");
            profile["serverIds"] = ids;
        }
    }
    strip_task_secrets(task);
    auto read = read_task(task);
    if (!read) return fail(fmt::format("задача в файле не разобралась: {}", read.error().message()));
    if (blank(read->name)) return fail("у задачи в файле нет названия");
    task["name"] = unique_import_name(read->name, saved_task_names());
    auto stored = VORNIK_TRY(store::upsert_list_entry(kTasksFile, std::move(task)));
    return Json{{"task", std::move(stored)}, {"missing", missing}};
}

Result<Unit> append_run_history(const Json& record) {
    Json cut = record;
    if (auto s = cut.find("servers"); s != cut.end() && s->is_array())
        for (auto& server : *s) {
            if (!server.is_object()) continue;
            auto steps = server.find("steps");
            if (steps == server.end() || !steps->is_array()) continue;
            for (auto& step : *steps) {
                if (!step.is_object()) continue;
                auto out = step.find("output");
                if (out != step.end() && out->is_string()) *out = cut_stored_output(out->get<std::string>());
            }
        }
    // Two runs that end together would otherwise both extend the same old list and
    // one record would be lost.
    store::FileLock lock(kTaskRunsFile);
    auto list = store::read_json_list_strict(kTaskRunsFile);
    if (!list) {
        store::append_diagnostic_log(fmt::format("история задач не записана: {}", list.error().message()));
        return std::unexpected(list.error());
    }
    list->push_back(std::move(cut));
    if (list->size() > kRunHistoryLimit) list->erase(list->begin(), list->end() - kRunHistoryLimit);
    auto saved = store::save_json_file(kTaskRunsFile, Json(std::move(*list)));
    if (!saved) store::append_diagnostic_log(fmt::format("история задач не записана: {}", saved.error().message()));
    return saved;
}

}  // namespace vornik::tasks
