#include "tasks/variables.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "core/shell.hpp"
#include "core/text.hpp"
#include "tasks/checks.hpp"

namespace vornik::tasks {

namespace {

bool name_char(char c, bool first) {
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    if (first) return letter;
    return letter || (c >= '0' && c <= '9') || c == '.' || c == '-';
}

// Walks the references of `text`: `plain` gets ordinary text, `ref` each name.
template <typename Plain, typename Ref>
bool scan_references(std::string_view text, Plain plain, Ref ref) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto open = text.find("{{", pos);
        if (open == std::string_view::npos) break;
        auto close = text.find("}}", open + 2);
        if (close == std::string_view::npos) break;
        auto name = parse_variable_name(text.substr(open + 2, close - open - 2));
        if (!name) {
            plain(text.substr(pos, close + 2 - pos));
        } else {
            plain(text.substr(pos, open - pos));
            if (!ref(*name)) return false;
        }
        pos = close + 2;
    }
    plain(text.substr(pos));
    return true;
}

std::string trimmed(std::string_view s) { return std::string(text::trim(s)); }

}  // namespace

std::optional<std::string> parse_variable_name(std::string_view t) {
    auto name = text::trim(t);
    if (name.empty()) return std::nullopt;
    for (std::size_t i = 0; i < name.size(); ++i)
        if (!name_char(name[i], i == 0)) return std::nullopt;
    return std::string(name);
}

std::vector<std::string> variable_references(std::string_view text) {
    std::vector<std::string> out;
    scan_references(text, [](std::string_view) {}, [&](const std::string& n) {
        out.push_back(n);
        return true;
    });
    return out;
}

Result<std::string> substitute_variables(std::string_view text, const VariableValues& values) {
    std::string out;
    std::string missing;
    bool ok = scan_references(text, [&](std::string_view p) { out.append(p); }, [&](const std::string& n) {
        auto it = values.find(n);
        if (it == values.end()) {
            missing = n;
            return false;
        }
        out.append(it->second);
        return true;
    });
    if (!ok) return fail(fmt::format("неизвестная переменная «{}»", missing));
    return out;
}

namespace {

struct Builtin {
    const char* name;
    const char* variable;
};
constexpr Builtin kBuiltins[] = {
    {"server.name", "vornik_server_name"},
    {"server.host", "vornik_server_host"},
    {"server.user", "vornik_server_user"},
};

const Builtin* find_builtin(std::string_view name) {
    for (const auto& b : kBuiltins)
        if (name == b.name) return &b;
    return nullptr;
}

// Which quotes of a POSIX shell the text so far leaves open. Only the placement of an
// expansion depends on it: a wrong guess (inside $( ) or a here-document) can print the
// variable's name, never run its value.
class QuoteState {
public:
    enum Kind { Plain, Single, Double };
    void feed(std::string_view text) {
        for (char c : text) {
            if (m_escaped) {
                m_escaped = false;
                continue;
            }
            switch (m_kind) {
                case Plain:
                    if (c == '\\') m_escaped = true;
                    else if (c == '\'') m_kind = Single;
                    else if (c == '"') m_kind = Double;
                    break;
                case Single:
                    if (c == '\'') m_kind = Plain;
                    break;
                case Double:
                    if (c == '\\') m_escaped = true;
                    else if (c == '"') m_kind = Plain;
                    break;
            }
        }
    }
    Kind kind() const { return m_kind; }

private:
    Kind m_kind = Plain;
    bool m_escaped = false;
};

}  // namespace

Result<std::string> substitute_shell_text(std::string_view text, const VariableValues& values) {
    std::string out;
    std::string missing;
    QuoteState quotes;
    bool ok = scan_references(text, [&](std::string_view p) {
        out.append(p);
        quotes.feed(p);
    }, [&](const std::string& n) {
        if (const auto* b = find_builtin(n)) {
            if (quotes.kind() == QuoteState::Single) out += fmt::format("'\"${{{}}}\"'", b->variable);
            else out += fmt::format("${{{}}}", b->variable);
            return true;
        }
        auto it = values.find(n);
        if (it == values.end()) {
            missing = n;
            return false;
        }
        out.append(it->second);
        quotes.feed(it->second);
        return true;
    });
    if (!ok) return fail(fmt::format("неизвестная переменная «{}»", missing));
    return out;
}

std::string builtin_assignments(const VariableValues& values) {
    std::string out;
    for (const auto& b : kBuiltins) {
        auto it = values.find(b.name);
        out += fmt::format("{}={}\n", b.variable, shell_quote(it == values.end() ? std::string_view() : std::string_view(it->second)));
    }
    return out;
}

std::optional<std::string> check_windows_builtins(std::string_view text, const VariableValues& values) {
    // Letters, digits and the marks of names, addresses and paths; everything else is
    // an operator, a quote, an escape or an expansion to cmd.exe or PowerShell.
    auto safe = [](unsigned char c) {
        return c >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == '.' ||
               c == '-' || c == '_' || c == '@' || c == ':' || c == '/' || c == '\\' || c == '+' || c == '=' || c == '~';
    };
    for (const auto& n : variable_references(text)) {
        if (!find_builtin(n)) continue;
        auto it = values.find(n);
        if (it == values.end()) continue;
        for (unsigned char c : it->second)
            if (!safe(c))
                return fmt::format("значение {{{{{}}}}} «{}» не подставить в команду для Windows: в нём есть знаки, которые оболочка "
                                   "сервера выполнит как команду",
                                   n, it->second);
    }
    return std::nullopt;
}

std::vector<std::string> step_text_fields(const Step& s) {
    switch (s.kind) {
        case StepKindId::Command: return {s.command};
        case StepKindId::Upload:
        case StepKindId::Download:
        case StepKindId::Sync: return {s.local_path, s.remote_path};
        case StepKindId::Service: return {s.service, s.action};
        case StepKindId::Docker: return {s.container, s.action};
        case StepKindId::Healthcheck: return {s.target};
    }
    return {};
}

Result<const Profile*> check_task_variables(const Task& task) {
    std::set<std::string> declared;
    for (const auto& v : task.variables) {
        auto name = trimmed(v.name);
        if (!parse_variable_name(name))
            return fail(fmt::format("переменная «{}»: имя из букв, цифр, «_», «.», «-», начиная с буквы", v.name));
        if (name.starts_with("server.")) return fail(fmt::format("переменная «{}»: имена server.* заняты встроенными", name));
        if (!declared.insert(name).second) return fail(fmt::format("переменная «{}» объявлена дважды", name));
    }
    std::set<std::string> environments;
    for (const auto& p : task.profiles) {
        auto name = trimmed(p.name);
        if (name.empty()) return fail("у среды нет названия");
        if (!environments.insert(name).second) return fail(fmt::format("среда «{}» объявлена дважды", p.name));
    }
    static const std::set<std::string> builtins{"server.name", "server.host", "server.user"};
    for (std::size_t i = 0; i < task.steps.size(); ++i)
        for (const auto& field : step_text_fields(task.steps[i]))
            for (const auto& ref : variable_references(field))
                if (!declared.contains(ref) && !builtins.contains(ref))
                    return fail(fmt::format("Шаг {}: неизвестная переменная «{}»", i + 1, ref));
    for (std::size_t i = 0; i < task.steps.size(); ++i) {
        bool has_ref = false;
        for (const auto& field : step_text_fields(task.steps[i])) has_ref |= !variable_references(field).empty();
        if (has_ref) continue;
        if (auto e = check_step(task.steps[i])) return fail(fmt::format("Шаг {}: {}", i + 1, *e));
    }
    const Profile* selected = nullptr;
    if (task.run_profile && !task.run_profile->empty()) {
        for (const auto& p : task.profiles)
            if (p.name == *task.run_profile) {
                selected = &p;
                break;
            }
        if (!selected) return fail(fmt::format("в задаче нет среды «{}»", *task.run_profile));
    }
    return selected;
}

Result<std::pair<VariableValues, SecretValues>> resolve_variable_values(const Task& task, const Profile* selected) {
    VariableValues values;
    std::vector<std::string> secrets;
    // A value typed or stored under the name as written is found as well as one
    // under the trimmed name the references use.
    auto lookup = [](const std::map<std::string, std::string>& m, const std::string& key,
                     const std::string& written) -> const std::string* {
        if (auto it = m.find(key); it != m.end()) return &it->second;
        if (auto it = m.find(written); it != m.end()) return &it->second;
        return nullptr;
    };
    for (const auto& v : task.variables) {
        auto key = trimmed(v.name);
        std::string value;
        if (!v.secret) {
            value = v.default_value;
            if (selected)
                if (auto* p = lookup(selected->values, key, v.name)) value = *p;
        }
        if (auto* r = lookup(task.run_values, key, v.name)) value = *r;
        if (v.secret) {
            if (value.empty()) return fail(fmt::format("не введено значение секретной переменной «{}»", v.name));
            secrets.push_back(value);
        }
        values[key] = std::move(value);
    }
    return std::pair{std::move(values), order_secrets(std::move(secrets))};
}

void add_server_builtins(VariableValues& values, const std::string& server_name, const Json& profile) {
    values["server.name"] = server_name;
    values["server.host"] = member_string(profile, "host").value_or("");
    values["server.user"] = member_string(profile, "username").value_or("");
}

SecretValues order_secrets(std::vector<std::string> secrets) {
    std::erase_if(secrets, [](const std::string& s) { return s.empty(); });
    std::stable_sort(secrets.begin(), secrets.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    secrets.erase(std::unique(secrets.begin(), secrets.end()), secrets.end());
    return secrets;
}

std::string mask_secrets(std::string_view text, const SecretValues& secrets) {
    std::string out(text);
    for (const auto& s : secrets) {
        if (s.empty()) continue;
        std::string next;
        std::size_t pos = 0;
        while (true) {
            auto at = out.find(s, pos);
            if (at == std::string::npos) break;
            next.append(out, pos, at - pos);
            next.append(kSecretMask);
            pos = at + s.size();
        }
        if (pos == 0) continue;
        next.append(out, pos);
        out = std::move(next);
    }
    return out;
}

void strip_task_secrets(Json& task) {
    // A secret's default in a variable written as an array would otherwise stay.
    normalize_task_forms(task);
    if (!task.is_object()) return;
    task.erase("runValues");
    task.erase("runProfile");
    std::set<std::string> names;
    if (auto it = task.find("variables"); it != task.end() && it->is_array()) {
        for (auto& v : *it) {
            if (!v.is_object()) continue;
            auto s = v.find("secret");
            if (s == v.end() || !s->is_boolean() || !s->get<bool>()) continue;
            if (auto n = member_string(v, "name")) {
                names.insert(*n);
                names.insert(trimmed(*n));
            }
            v["default"] = "";
        }
    }
    if (auto it = task.find("profiles"); it != task.end() && it->is_array()) {
        for (auto& p : *it) {
            if (!p.is_object()) continue;
            auto values = p.find("values");
            if (values == p.end() || !values->is_object()) continue;
            for (const auto& n : names) values->erase(n);
        }
    }
}

}  // namespace vornik::tasks
