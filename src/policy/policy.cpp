// Loading the administrator policy: gather the three sources, then apply them in order.
#include "policy/policy.hpp"

#include <atomic>
#include <cstdint>
#include <mutex>

#include <fmt/format.h>

#include "policy/policy_sources.hpp"
#include "core/text.hpp"

namespace vornik::policy {

namespace fs = std::filesystem;

namespace {

constexpr char kPolicyFile[] = "policy.json";
constexpr char kValuesFile[] = "policy-values.json";

// The machine folder; only tests move it.
std::mutex g_dir_mutex;
std::optional<fs::path> g_dir_override;  // guarded by g_dir_mutex

std::atomic<const AdminPolicy*> g_policy_override{nullptr};

struct Source {
    enum class Kind { Absent, Text, Refused, Failed };
    std::string label;
    Kind kind = Kind::Absent;
    std::string text;
};

Source from_file(std::string label, detail::CheckedFile f) {
    using K = detail::CheckedFile::Kind;
    Source s{std::move(label), Source::Kind::Absent, std::move(f.text)};
    switch (f.kind) {
        case K::Absent: s.kind = Source::Kind::Absent; break;
        case K::Text: s.kind = Source::Kind::Text; break;
        case K::Refused: s.kind = Source::Kind::Refused; break;
        case K::Failed: s.kind = Source::Kind::Failed; break;
    }
    return s;
}

// The values file stands in for the registry key: one object whose members are value
// names, each {"type": "sz" | "dword" | "multi_sz", "value": ...}. A read reports the
// code the registry would: 1630 (ERROR_UNSUPPORTED_TYPE) for a value of another type,
// 13 (ERROR_INVALID_DATA) for an entry that is not shaped as a value at all.
constexpr int kUnsupportedType = 1630;
constexpr int kInvalidData = 13;

struct ValueRead {
    enum class Kind { Absent, Dword, Text, Texts, Failed };
    Kind kind = Kind::Absent;
    std::uint32_t dword = 0;
    std::string text;
    std::vector<std::string> texts;
};

ValueRead read_value(const Json& values, const std::string& name, std::string_view want) {
    const Json* entry = find_member(values, name);
    if (entry == nullptr) return {};
    auto failed = [&](int code) {
        ValueRead r;
        r.kind = ValueRead::Kind::Failed;
        r.text = fmt::format("{}: не прочитано (код {})", name, code);
        return r;
    };
    auto type = member_string(*entry, "type");
    const Json* value = find_member(*entry, "value");
    if (!type || value == nullptr || (*type != "sz" && *type != "dword" && *type != "multi_sz"))
        return failed(kInvalidData);
    if (*type != want) return failed(kUnsupportedType);
    ValueRead r;
    if (want == "dword") {
        auto n = as_unsigned_integer(*value);
        if (!n || *n > 0xFFFFFFFFu) return failed(kInvalidData);
        r.kind = ValueRead::Kind::Dword;
        r.dword = static_cast<std::uint32_t>(*n);
    } else if (want == "sz") {
        if (!value->is_string()) return failed(kInvalidData);
        // A registry string ends at its first zero unit.
        const auto& s = value->get_ref<const std::string&>();
        r.kind = ValueRead::Kind::Text;
        r.text = s.substr(0, s.find('\0'));
    } else {
        if (!value->is_array()) return failed(kInvalidData);
        r.kind = ValueRead::Kind::Texts;
        for (const auto& element : *value) {
            if (!element.is_string()) return failed(kInvalidData);
            // A multi-string is split at every zero unit; empty pieces are dropped.
            const auto& s = element.get_ref<const std::string&>();
            std::size_t start = 0;
            while (start <= s.size()) {
                std::size_t end = s.find('\0', start);
                if (end == std::string::npos) end = s.size();
                if (end > start) r.texts.push_back(s.substr(start, end - start));
                start = end + 1;
            }
        }
    }
    return r;
}

// Source 3: the typed group-policy values turned into one document.
Source group_policy_source(const Json& values, std::string label) {
    Source src{std::move(label)};
    static const char* const kDwords[] = {"ActionLog",           "Offline",
                                          "SyslogPort",          "ForbidLegacySshAlgorithms",
                                          "ForbidSavedPasswords", "RequireMasterPassword",
                                          "ForbidLocalTerminal", "ForbidSessionRecording"};
    std::map<std::string, ValueRead> got;
    auto fail_with = [&](const ValueRead& r) {
        src.kind = Source::Kind::Failed;
        src.text = r.text;
        return src;
    };
    for (const char* name : kDwords) {
        auto r = read_value(values, name, "dword");
        if (r.kind == ValueRead::Kind::Failed) return fail_with(r);
        got[name] = std::move(r);
    }
    for (const char* name : {"SyslogHost", "SyslogProtocol"}) {
        auto r = read_value(values, name, "sz");
        if (r.kind == ValueRead::Kind::Failed) return fail_with(r);
        got[name] = std::move(r);
    }
    auto hosts = read_value(values, "AllowedHosts", "multi_sz");
    if (hosts.kind == ValueRead::Kind::Failed) return fail_with(hosts);

    auto present = [&](const char* name) { return got[name].kind != ValueRead::Kind::Absent; };
    Json doc = Json::object();
    Json settings = Json::object();
    if (present("ActionLog")) settings["actionLog"] = got["ActionLog"].dword != 0;
    if (present("Offline")) settings["offline"] = got["Offline"].dword != 0;
    if (present("SyslogHost")) {
        std::string_view host = vornik::text::trim(got["SyslogHost"].text);
        if (!host.empty()) {
            std::uint32_t port = present("SyslogPort") ? got["SyslogPort"].dword : 514;
            bool tcp = present("SyslogProtocol") && vornik::text::trim(got["SyslogProtocol"].text) == "tcp";
            settings["actionLogSyslog"] = Json{
                {"enabled", true}, {"host", std::string(host)}, {"port", port}, {"protocol", tcp ? "tcp" : "udp"}};
        }
    }
    if (!settings.empty()) doc["settings"] = settings;
    const std::pair<const char*, const char*> kFlags[] = {
        {"ForbidLegacySshAlgorithms", "forbidLegacySshAlgorithms"},
        {"ForbidSavedPasswords", "forbidSavedPasswords"},
        {"RequireMasterPassword", "requireMasterPassword"},
        {"ForbidLocalTerminal", "forbidLocalTerminal"},
        {"ForbidSessionRecording", "forbidSessionRecording"},
    };
    for (const auto& [value_name, key] : kFlags)
        if (present(value_name)) doc[key] = got[value_name].dword != 0;
    if (hosts.kind == ValueRead::Kind::Texts) {
        Json list = Json::array();
        for (const auto& entry : hosts.texts) {
            std::string_view t = vornik::text::trim(entry);
            if (!t.empty()) list.push_back(std::string(t));
        }
        doc["allowedHosts"] = list;
    }
    if (doc.empty()) return src;
    src.kind = Source::Kind::Text;
    src.text = to_compact_json(doc);
    return src;
}

void apply(AdminPolicy& acc, SourcePolicy&& s, const std::string& label) {
    for (auto& [key, value] : s.settings.items()) acc.settings[key] = value;
    auto take = [](bool& field, const std::optional<bool>& v) {
        if (v) field = *v;
    };
    take(acc.forbid_legacy_ssh_algorithms, s.forbid_legacy_ssh_algorithms);
    take(acc.forbid_saved_passwords, s.forbid_saved_passwords);
    take(acc.require_master_password, s.require_master_password);
    take(acc.forbid_local_terminal, s.forbid_local_terminal);
    take(acc.forbid_session_recording, s.forbid_session_recording);
    if (s.allowed_hosts) acc.allowed_hosts = std::move(s.allowed_hosts);
    acc.sources.push_back(label);
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (const auto& p : parts) {
        if (!out.empty()) out += sep;
        out += p;
    }
    return out;
}

}  // namespace

fs::path machine_policy_dir() {
    std::lock_guard lock(g_dir_mutex);
    return g_dir_override.value_or(fs::path("/etc/vornik"));
}

AdminPolicy load_policy() {
    fs::path dir = machine_policy_dir();
    std::vector<std::string> errors;  // refused or failed sources, in source order
    std::vector<Source> sources;

    // Source 1: the policy file.
    std::string file_label = (dir / kPolicyFile).string();
    sources.push_back(from_file(file_label, detail::read_checked_file(dir, kPolicyFile)));

    // Sources 2 and 3 come from the values file, which is tested like the policy file.
    std::string values_path = (dir / kValuesFile).string();
    std::string label2 = values_path + " (Policy)";
    std::string label3 = values_path + " (групповые политики)";
    auto values_file = detail::read_checked_file(dir, kValuesFile);
    using K = detail::CheckedFile::Kind;
    if (values_file.kind == K::Refused) {
        sources.push_back(Source{values_path, Source::Kind::Refused, values_file.text});
    } else if (values_file.kind == K::Failed) {
        sources.push_back(Source{values_path, Source::Kind::Failed, values_file.text});
    } else if (values_file.kind == K::Text) {
        auto parsed = parse_json(values_file.text);
        if (!parsed) {
            sources.push_back(Source{values_path, Source::Kind::Failed,
                                     fmt::format("не JSON: {}", parsed.error().to_string())});
        } else if (!parsed->is_object()) {
            sources.push_back(Source{values_path, Source::Kind::Failed, "ожидался объект JSON"});
        } else {
            auto policy_value = read_value(*parsed, "Policy", "sz");
            Source s2{label2};
            if (policy_value.kind == ValueRead::Kind::Failed) {
                s2.kind = Source::Kind::Failed;
                s2.text = policy_value.text;
            } else if (policy_value.kind == ValueRead::Kind::Text) {
                s2.kind = Source::Kind::Text;
                s2.text = policy_value.text;
            }
            sources.push_back(std::move(s2));
            sources.push_back(group_policy_source(*parsed, label3));
        }
    }

    AdminPolicy acc;
    for (auto& src : sources) {
        switch (src.kind) {
            case Source::Kind::Absent:
                break;
            // A file refused for what it is or who may change it counts as one that is
            // there and cannot be applied: leaving it out would lift what it holds.
            case Source::Kind::Refused:
            case Source::Kind::Failed:
                errors.push_back(fmt::format("{}: {}", src.label, src.text));
                break;
            case Source::Kind::Text: {
                std::string error;
                auto parsed = parse_policy_document(src.text, error);
                if (!parsed) errors.push_back(fmt::format("{}: {}", src.label, error));
                else apply(acc, std::move(*parsed), src.label);
                break;
            }
        }
    }
    if (errors.empty()) return acc;
    // A file that is there but cannot be applied must never lift the policy: until it
    // is mended the strictest reading holds. No host is allowed, every prohibition is
    // on, and what the readable sources force stays forced.
    AdminPolicy strict;
    strict.fail_closed = true;
    strict.allowed_hosts = std::vector<std::string>{};
    strict.forbid_legacy_ssh_algorithms = true;
    strict.forbid_saved_passwords = true;
    strict.require_master_password = true;
    strict.forbid_local_terminal = true;
    strict.forbid_session_recording = true;
    strict.settings = std::move(acc.settings);
    strict.error = join(errors, "; ") + "; " + std::string(kFailClosedNote);
    return strict;
}

const AdminPolicy& admin_policy() {
    if (const AdminPolicy* p = g_policy_override.load(std::memory_order_acquire)) return *p;
    static const AdminPolicy loaded = load_policy();  // thread-safe once-initialisation
    return loaded;
}

Json policy_to_json(const AdminPolicy& p) {
    Json out = Json::object();
    out["allowedHosts"] = p.allowed_hosts ? Json(*p.allowed_hosts) : Json(nullptr);
    out["error"] = p.error ? Json(*p.error) : Json(nullptr);
    out["forbidLegacySshAlgorithms"] = p.forbid_legacy_ssh_algorithms;
    out["forbidLocalTerminal"] = p.forbid_local_terminal;
    out["forbidSavedPasswords"] = p.forbid_saved_passwords;
    out["forbidSessionRecording"] = p.forbid_session_recording;
    out["requireMasterPassword"] = p.require_master_password;
    Json locked = Json::array();
    for (const auto& [key, value] : p.settings.items()) locked.push_back(key);
    out["locked"] = locked;
    out["sources"] = p.sources;
    return out;
}

Json policy_to_json() { return policy_to_json(admin_policy()); }

Json forced_settings() { return admin_policy().settings; }

namespace testing {

void set_machine_policy_dir(std::optional<fs::path> dir) {
    std::lock_guard lock(g_dir_mutex);
    g_dir_override = std::move(dir);
}

void override_admin_policy(std::optional<AdminPolicy> policy) {
    // Overrides are kept for the life of the process so that a reader holding the old
    // reference never sees it freed.
    static std::mutex m;
    static std::vector<std::unique_ptr<AdminPolicy>> keep;
    std::lock_guard lock(m);
    if (!policy) {
        g_policy_override.store(nullptr, std::memory_order_release);
        return;
    }
    keep.push_back(std::make_unique<AdminPolicy>(std::move(*policy)));
    g_policy_override.store(keep.back().get(), std::memory_order_release);
}

}  // namespace testing

}  // namespace vornik::policy
