#include "store/servers.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/host_name.hpp"
#include "core/utf8.hpp"
#include "store/hooks.hpp"
#include "store/json_store.hpp"
#include "store/secrets.hpp"
#include "core/text.hpp"

namespace vornik::store {

namespace {

constexpr std::string_view kSecretFields[] = {"password", "passphrase"};
constexpr std::string_view kServerRecord = "Профиль сервера";

bool non_empty_text(const Json& obj, std::string_view key) {
    auto t = member_string(obj, key);
    return t && !t->empty();
}

}  // namespace

std::optional<std::string> server_address_refusal(const Json& cfg) {
    if (!cfg.is_object()) return std::nullopt;
    // A serial line names its device in `serial`; host and port are not used.
    if (member_string(cfg, "connection") == std::optional<std::string>("serial")) return std::nullopt;
    if (const Json* host = find_member(cfg, "host")) {
        if (!host->is_string()) return "Поле host: адрес хоста должен быть текстом";
        if (auto bad = host_refusal(host->get_ref<const std::string&>())) return "Поле host: " + *bad;
    }
    if (const Json* port = find_member(cfg, "port")) {
        bool ok = false;
        if (port->is_number_unsigned()) ok = port->get<std::uint64_t>() >= 1 && port->get<std::uint64_t>() <= 65535;
        else if (port->is_number_integer()) ok = port->get<std::int64_t>() >= 1 && port->get<std::int64_t>() <= 65535;
        if (!ok) return "Поле port: порт должен быть целым числом от 1 до 65535";
    }
    return std::nullopt;
}

std::vector<Json> list_servers() {
    auto list = read_json_list(kServersFile);
    for (auto& p : list) {
        if (p.is_object()) {
            p.erase("password");
            p.erase("passphrase");
        }
    }
    return list;
}

Result<Json> upsert_server(Json profile) {
    // A profile that is not an object has no name, host or id to list it by; storing
    // it would leave a row in the list that nothing can open or edit.
    if (auto refusal = record_refusal(profile, kServerRecord)) return fail(*refusal);
    // Step 1: the secrets come out of the profile before anything else sees it.
    struct Incoming {
        bool present = false;
        std::optional<std::string> text;
    };
    Incoming incoming[2];
    for (int i = 0; i < 2; ++i) {
        if (const Json* v = find_member(profile, kSecretFields[i])) {
            incoming[i].present = true;
            if (v->is_string()) incoming[i].text = v->get<std::string>();
        }
    }
    if (profile.is_object()) {
        for (auto f : kSecretFields) profile.erase(f);
    }

    std::string id;
    if (auto given = member_string(profile, "id"); given && !given->empty()) id = *given;
    else id = new_record_id();
    if (profile.is_object()) profile["id"] = id;

    FileLock secrets_lock(kSecretsFile);
    FileLock servers_lock(kServersFile);

    auto load = load_json_file(kSecretsFile);
    if (load.is_error()) return fail(load.error());
    Json secrets = load.is_value() ? std::move(load.value()) : Json::object();
    const Json* previous = find_member(secrets, id);

    Json entry = Json::object();
    bool wants_secret = false;
    for (int i = 0; i < 2; ++i) {
        auto field = kSecretFields[i];
        if (incoming[i].present) {
            if (incoming[i].text) {
                auto protected_text = VORNIK_TRY(protect_secret(*incoming[i].text));
                if (protected_text) {
                    entry[field] = std::move(*protected_text);
                    wants_secret = true;
                }
            }
        } else if (const Json* kept = previous ? find_member(*previous, field) : nullptr) {
            entry[field] = *kept;
            wants_secret = true;
        }
    }
    if (secrets.is_object()) {
        secrets[id] = std::move(entry);
    } else if (wants_secret) {
        // A secrets.json that holds some other JSON value has no place for the
        // secret; saving the profile anyway would lose the password silently.
        return fail(fmt::format("файл {} повреждён ({}) - он не перезаписан, разберитесь с ним сначала", kSecretsFile,
                                "expected an object of server secrets"));
    }
    VORNIK_TRY(save_json_file(kSecretsFile, secrets));
    return upsert_list_entry(kServersFile, std::move(profile));
}

Result<Json> servers_save(Json cfg) {
    if (auto refusal = server_address_refusal(cfg)) return fail(*refusal);
    bool carries_secret = non_empty_text(cfg, "password") || non_empty_text(cfg, "passphrase");
    const auto& h = hooks();
    if (h.forbid_saved_passwords && h.forbid_saved_passwords()) {
        if (cfg.is_object()) {
            for (auto f : kSecretFields) cfg.erase(f);
        }
    } else if (carries_secret && h.require_master_password && h.require_master_password()) {
        bool enabled = h.master_password_enabled && h.master_password_enabled();
        if (!enabled)
            return fail(
                "Политика администратора требует мастер-пароль: включите его в настройках, прежде чем сохранять пароли");
    }
    return upsert_server(std::move(cfg));
}

Result<Unit> servers_delete(std::string_view id) {
    FileLock secrets_lock(kSecretsFile);
    FileLock servers_lock(kServersFile);
    VORNIK_TRY(delete_list_entry(kServersFile, id));
    auto load = load_json_file(kSecretsFile);
    if (load.is_error()) return fail(load.error());
    Json secrets = load.is_value() ? std::move(load.value()) : Json::object();
    if (secrets.is_object()) secrets.erase(std::string(id));
    return save_json_file(kSecretsFile, secrets);
}

Result<Unit> servers_reorder(const std::vector<Json>& items) {
    FileLock servers_lock(kServersFile);
    auto list = VORNIK_TRY(read_json_list_strict(kServersFile));
    for (const auto& item : items) {
        auto id = member_string(item, "id");
        if (!id) continue;
        auto it = std::find_if(list.begin(), list.end(),
                               [&](const Json& p) { return member_string(p, "id") == id; });
        if (it == list.end()) continue;
        auto group = member_string(item, "group");
        std::string trimmed = group ? std::string(text::trim(*group)) : std::string();
        if (!trimmed.empty()) (*it)["group"] = trimmed;
        else it->erase("group");
        if (const Json* order = find_member(item, "order")) {
            if (auto n = as_unsigned_integer(*order)) (*it)["order"] = *n;
        }
    }
    return save_json_file(kServersFile, Json(std::move(list)));
}

std::string find_server(std::string_view id) {
    for (const auto& p : read_json_list(kServersFile)) {
        if (member_string(p, "id") == id) {
            if (auto name = member_string(p, "name")) return *name;
            return std::string(id);
        }
    }
    return std::string(id);
}

std::optional<Json> load_server_with_secrets(std::string_view id) {
    std::optional<Json> found;
    for (auto& p : read_json_list(kServersFile)) {
        if (member_string(p, "id") == id) {
            found = std::move(p);
            break;
        }
    }
    if (!found) return std::nullopt;
    auto load = load_json_file(kSecretsFile);
    if (!load.is_value()) return found;
    const Json* entry = find_member(load.value(), id);
    if (!entry) return found;
    Json unopened = Json::array();
    for (auto field : kSecretFields) {
        auto clear = unprotect_secret(*entry, field);
        if (!clear) unopened.push_back(field);
        else if (*clear) (*found)[field] = std::move(**clear);
    }
    if (!unopened.empty() && found->is_object()) (*found)[kUnopenedSecrets] = std::move(unopened);
    return found;
}

}  // namespace vornik::store
