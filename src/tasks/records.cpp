#include "tasks/records.hpp"

#include <set>

#include <fmt/format.h>

#include "tasks/strict.hpp"

namespace vornik::tasks {

namespace {

const std::vector<std::string_view> kWhenNames{"success", "failure", "always"};
const std::vector<std::string_view> kKindNames{"command", "upload", "download", "sync", "service", "docker", "healthcheck"};
const std::vector<std::string_view> kCheckNames{"command", "port", "http"};

template <typename T>
T index_of(const std::vector<std::string_view>& names, const std::string& v) {
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == v) return static_cast<T>(i);
    return static_cast<T>(0);
}

// Reads one required or optional text of the kind part.
struct KindFields {
    const std::map<std::string, const Json*>& rest;
    Result<std::optional<std::string>> text(const char* key) const {
        auto it = rest.find(key);
        if (it == rest.end()) return std::optional<std::string>{};
        auto t = strict::text(*it->second);
        if (!t) return std::unexpected(t.error());
        return std::optional<std::string>(std::move(*t));
    }
};

const std::vector<const char*> kTaskFields{"id",       "name",     "steps",      "serverIds", "concurrency",
                                          "variables", "profiles", "runProfile", "runValues"};
const std::vector<const char*> kVariableFields{"name", "default", "ask", "secret", "description"};
const std::vector<const char*> kProfileFields{"name", "values", "serverIds"};

// A record written as an array of its values in field order, as the object it stands
// for; trailing values may be left out down to the last required one.
Result<Json> object_form(const Json& values, const std::vector<const char*>& fields, std::size_t required,
                         std::string_view record) {
    if (values.size() > fields.size())
        return fail(fmt::format("invalid length {}, expected fewer elements in array", values.size()));
    if (values.size() < required)
        return fail(fmt::format("invalid length {}, expected {} with {} elements", values.size(), record, fields.size()));
    Json out = Json::object();
    for (std::size_t i = 0; i < values.size(); ++i) out[fields[i]] = values[i];
    return out;
}

Result<Unit> read_step_kind(const std::map<std::string, const Json*>& rest, Step& s) {
    auto k = rest.find("kind");
    if (k == rest.end()) return fail(strict::missing_field("kind"));
    // The kind may also be given as its position in the kind table.
    if (const Json& given = *k->second; given.is_number_unsigned() || (given.is_number_integer() && given.get<std::int64_t>() >= 0)) {
        auto at = given.get<std::uint64_t>();
        if (at >= kKindNames.size())
            return fail(strict::invalid_value(given, fmt::format("variant index 0 <= i < {}", kKindNames.size())));
        s.kind = static_cast<StepKindId>(at);
    } else {
        auto kind = strict::variant(given, kKindNames);
        if (!kind) return std::unexpected(kind.error());
        s.kind = index_of<StepKindId>(kKindNames, *kind);
    }

    // Every present key the kind uses is read in key order first; a missing required
    // key is told only after them, in the order of the kind's fields.
    std::vector<std::pair<const char*, std::string*>> texts;
    std::vector<const char*> required;
    switch (s.kind) {
        case StepKindId::Command: texts = {{"command", &s.command}}; required = {"command"}; break;
        case StepKindId::Upload:
        case StepKindId::Sync:
            texts = {{"localPath", &s.local_path}, {"remotePath", &s.remote_path}};
            required = {"localPath", "remotePath"};
            break;
        case StepKindId::Download:
            texts = {{"localPath", &s.local_path}, {"remotePath", &s.remote_path}};
            required = {"remotePath", "localPath"};
            break;
        case StepKindId::Service:
            texts = {{"action", &s.action}, {"service", &s.service}};
            required = {"service", "action"};
            break;
        case StepKindId::Docker:
            texts = {{"action", &s.action}, {"container", &s.container}};
            required = {"container", "action"};
            break;
        case StepKindId::Healthcheck: texts = {{"target", &s.target}}; required = {"check", "target"}; break;
    }
    std::set<std::string> seen;
    for (const auto& [key, value] : rest) {
        if (key == "kind") continue;
        bool used = false;
        for (auto& [name, into] : texts) {
            if (key != name) continue;
            auto t = strict::text(*value);
            if (!t) return std::unexpected(t.error());
            *into = std::move(*t);
            used = true;
        }
        if (s.kind == StepKindId::Sync && key == "includeRemoteNewer") {
            auto b = strict::boolean(*value);
            if (!b) return std::unexpected(b.error());
            s.include_remote_newer = *b;
            used = true;
        }
        if (s.kind == StepKindId::Healthcheck) {
            if (key == "check") {
                auto c = strict::variant(*value, kCheckNames);
                if (!c) return std::unexpected(c.error());
                s.check = index_of<CheckKind>(kCheckNames, *c);
                used = true;
            } else if (key == "attempts") {
                if (!value->is_null()) {
                    auto n = strict::u32(*value);
                    if (!n) return std::unexpected(n.error());
                    s.attempts = *n;
                }
                used = true;
            } else if (key == "intervalSec") {
                if (!value->is_null()) {
                    auto n = strict::u64(*value);
                    if (!n) return std::unexpected(n.error());
                    s.interval_sec = *n;
                }
                used = true;
            }
        }
        if (used) seen.insert(key);
    }
    for (const char* r : required)
        if (!seen.contains(r)) return fail(strict::missing_field(r));
    return Unit{};
}

Result<Step> read_step(const Json& v) {
    if (!v.is_object()) return fail(strict::invalid_type(v, "struct Step"));
    Step s;
    std::map<std::string, const Json*> rest;
    for (const auto& [key, value] : v.items()) {
        if (key == "name") {
            if (!value.is_null()) {
                auto t = strict::text(value);
                if (!t) return std::unexpected(t.error());
                s.name = std::move(*t);
            }
        } else if (key == "when") {
            auto w = strict::variant(value, kWhenNames);
            if (!w) return std::unexpected(w.error());
            s.when = index_of<StepWhen>(kWhenNames, *w);
        } else if (key == "continueOnError") {
            auto b = strict::boolean(value);
            if (!b) return std::unexpected(b.error());
            s.continue_on_error = *b;
        } else if (key == "retries") {
            auto n = strict::u32(value);
            if (!n) return std::unexpected(n.error());
            s.retries = *n;
        } else if (key == "timeoutSec") {
            if (!value.is_null()) {
                auto n = strict::u64(value);
                if (!n) return std::unexpected(n.error());
                s.timeout_sec = *n;
            }
        } else {
            rest.emplace(key, &value);
        }
    }
    if (auto k = read_step_kind(rest, s); !k) return std::unexpected(k.error());
    return s;
}

Result<Variable> read_variable(const Json& v) {
    if (v.is_array()) {
        auto o = VORNIK_TRY(object_form(v, kVariableFields, 1, "struct Variable"));
        return read_variable(o);
    }
    if (!v.is_object()) return fail(strict::invalid_type(v, "struct Variable"));
    Variable out;
    bool has_name = false;
    for (const auto& [key, value] : v.items()) {
        if (key == "name" || key == "default") {
            auto t = strict::text(value);
            if (!t) return std::unexpected(t.error());
            (key == "name" ? out.name : out.default_value) = std::move(*t);
            has_name |= key == "name";
        } else if (key == "ask" || key == "secret") {
            auto b = strict::boolean(value);
            if (!b) return std::unexpected(b.error());
            (key == "ask" ? out.ask : out.secret) = *b;
        } else if (key == "description") {
            if (!value.is_null()) {
                auto t = strict::text(value);
                if (!t) return std::unexpected(t.error());
                out.description = std::move(*t);
            }
        }
    }
    if (!has_name) return fail(strict::missing_field("name"));
    return out;
}

Result<Profile> read_profile(const Json& v) {
    if (v.is_array()) {
        auto o = VORNIK_TRY(object_form(v, kProfileFields, 1, "struct Profile"));
        return read_profile(o);
    }
    if (!v.is_object()) return fail(strict::invalid_type(v, "struct Profile"));
    Profile out;
    bool has_name = false;
    for (const auto& [key, value] : v.items()) {
        if (key == "name") {
            auto t = strict::text(value);
            if (!t) return std::unexpected(t.error());
            out.name = std::move(*t);
            has_name = true;
        } else if (key == "values") {
            auto m = strict::text_map(value);
            if (!m) return std::unexpected(m.error());
            out.values = std::move(*m);
        } else if (key == "serverIds") {
            auto l = strict::texts(value);
            if (!l) return std::unexpected(l.error());
            out.server_ids = std::move(*l);
        }
    }
    if (!has_name) return fail(strict::missing_field("name"));
    return out;
}

template <typename T, typename F>
Result<std::vector<T>> read_list(const Json& v, F read_one) {
    if (!v.is_array()) return fail(strict::invalid_type(v, "a sequence"));
    std::vector<T> out;
    for (const auto& e : v) {
        auto one = read_one(e);
        if (!one) return std::unexpected(one.error());
        out.push_back(std::move(*one));
    }
    return out;
}

}  // namespace

std::string_view when_text(StepWhen w) { return kWhenNames[static_cast<std::size_t>(w)]; }
std::string_view kind_text(StepKindId k) { return kKindNames[static_cast<std::size_t>(k)]; }
std::string_view check_text(CheckKind c) { return kCheckNames[static_cast<std::size_t>(c)]; }

Result<std::vector<Step>> read_steps(const Json& value) { return read_list<Step>(value, read_step); }
Result<std::vector<Variable>> read_variables(const Json& value) { return read_list<Variable>(value, read_variable); }
Result<std::vector<Profile>> read_profiles(const Json& value) { return read_list<Profile>(value, read_profile); }

Result<Task> read_task(const Json& v) {
    if (v.is_array()) {
        auto o = VORNIK_TRY(object_form(v, kTaskFields, 3, "struct Task"));
        return read_task(o);
    }
    if (!v.is_object()) return fail(strict::invalid_type(v, "struct Task"));
    Task t;
    bool has_name = false, has_steps = false;
    for (const auto& [key, value] : v.items()) {
        Result<Unit> ok = Unit{};
        auto take = [&](auto r, auto& into) {
            if (!r) ok = std::unexpected(r.error());
            else into = std::move(*r);
        };
        if (key == "id") {
            if (!value.is_null()) {
                std::string id;
                take(strict::text(value), id);
                t.id = id;
            }
        } else if (key == "name") {
            take(strict::text(value), t.name);
            has_name = true;
        } else if (key == "steps") {
            take(read_steps(value), t.steps);
            has_steps = true;
        } else if (key == "serverIds") {
            take(strict::texts(value), t.server_ids);
        } else if (key == "concurrency") {
            if (!value.is_null()) {
                std::uint32_t n = 0;
                take(strict::u32(value), n);
                t.concurrency = n;
            }
        } else if (key == "variables") {
            take(read_variables(value), t.variables);
        } else if (key == "profiles") {
            take(read_profiles(value), t.profiles);
        } else if (key == "runProfile") {
            if (!value.is_null()) {
                std::string p;
                take(strict::text(value), p);
                t.run_profile = p;
            }
        } else if (key == "runValues") {
            take(strict::text_map(value), t.run_values);
        }
        if (!ok) return std::unexpected(ok.error());
    }
    if (!has_name) return fail(strict::missing_field("name"));
    if (!has_steps) return fail(strict::missing_field("steps"));
    return t;
}

void normalize_task_forms(Json& task) {
    if (task.is_array())
        if (auto o = object_form(task, kTaskFields, 0, "struct Task")) task = std::move(*o);
    if (!task.is_object()) return;
    auto rewrite = [&](const char* key, const std::vector<const char*>& fields) {
        auto it = task.find(key);
        if (it == task.end() || !it->is_array()) return;
        for (auto& e : *it)
            if (e.is_array())
                if (auto o = object_form(e, fields, 0, "")) e = std::move(*o);
    };
    rewrite("variables", kVariableFields);
    rewrite("profiles", kProfileFields);
}

Json step_to_json(const Step& s) {
    Json j{{"name", s.name ? Json(*s.name) : Json(nullptr)},
           {"kind", kind_text(s.kind)},
           {"when", when_text(s.when)},
           {"continueOnError", s.continue_on_error},
           {"retries", s.retries},
           {"timeoutSec", s.timeout_sec ? Json(*s.timeout_sec) : Json(nullptr)}};
    switch (s.kind) {
        case StepKindId::Command: j["command"] = s.command; break;
        case StepKindId::Upload:
        case StepKindId::Download:
            j["localPath"] = s.local_path;
            j["remotePath"] = s.remote_path;
            break;
        case StepKindId::Sync:
            j["localPath"] = s.local_path;
            j["remotePath"] = s.remote_path;
            j["includeRemoteNewer"] = s.include_remote_newer;
            break;
        case StepKindId::Service:
            j["service"] = s.service;
            j["action"] = s.action;
            break;
        case StepKindId::Docker:
            j["container"] = s.container;
            j["action"] = s.action;
            break;
        case StepKindId::Healthcheck:
            j["check"] = check_text(s.check);
            j["target"] = s.target;
            j["attempts"] = s.attempts ? Json(*s.attempts) : Json(nullptr);
            j["intervalSec"] = s.interval_sec ? Json(*s.interval_sec) : Json(nullptr);
            break;
    }
    return j;
}

Json variable_to_json(const Variable& v) {
    return Json{{"name", v.name},
                {"default", v.secret ? std::string() : v.default_value},
                {"ask", v.ask},
                {"secret", v.secret},
                {"description", v.description ? Json(*v.description) : Json(nullptr)}};
}

}  // namespace vornik::tasks
