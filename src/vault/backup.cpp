#include "vault/backup.hpp"

#include <chrono>
#include <filesystem>
#include <set>

#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/random.hpp"
#include "core/sys_error.hpp"
#include "core/text.hpp"
#include "store/file_write.hpp"
#include "store/json_store.hpp"
#include "store/library.hpp"
#include "store/paths.hpp"
#include "store/servers.hpp"
#include "store/settings.hpp"
#include "tasks/store.hpp"
#include "vault/backup_file.hpp"
#include "vault/crypto.hpp"

namespace vornik::vault {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMinBackupPasswordChars = 8;

std::size_t count_characters(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

std::string exported_at() {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return fmt::format("@{}", secs < 0 ? 0 : secs);
}

// A backup read and opened, with the hash of its text.
struct OpenedBackup {
    BackupDocument doc;
    std::string sha256;
};

// The clear secrets gathered for the document are wiped once it is serialised.
void wipe_server_secrets(Json& servers) {
    for (auto& s : servers) {
        for (const char* field : {"password", "passphrase"}) {
            if (auto it = s.find(field); it != s.end() && it->is_string()) wipe(it->get_ref<std::string&>());
        }
    }
}

Json counts(const BackupDocument& doc) {
    return Json{{"servers", doc.servers.size()},
                {"snippets", doc.snippets.size()},
                {"tasks", doc.tasks.size()},
                {"workspaces", doc.workspaces.size()}};
}

}  // namespace

std::string sha256_hex(std::string_view text) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    return to_hex(digest);
}

Json collect_proxy_commands(const std::vector<Json>& servers) {
    Json out = Json::array();
    for (std::size_t i = 0; i < servers.size(); ++i) {
        const Json& s = servers[i];
        if (!s.is_object()) continue;
        auto command = member_string(s, "proxyCommand");
        if (!command) continue;
        auto trimmed = text::trim(*command);
        if (trimmed.empty()) continue;
        const Json* id = find_member(s, "id");
        const Json* name = find_member(s, "name");
        out.push_back(Json{{"command", std::string(trimmed)},
                           {"name", name && name->is_string() ? *name : Json("без имени")},
                           {"serverId", id && id->is_string() ? *id : Json(nullptr)},
                           {"serverIndex", i}});
    }
    return out;
}

std::pair<Json, bool> remap_private_key(Json server) {
    auto recorded = member_string(server, "privateKeyPath");
    if (!server.is_object() || !recorded || text::trim(*recorded).empty()) return {std::move(server), false};
    std::string resolved = store::resolve_key_path(*recorded);
    if (resolved == *recorded) return {std::move(server), false};
    std::error_code ec;
    (void)fs::status(resolved, ec);  // follows links; a folder counts
    if (ec) return {std::move(server), false};
    server["privateKeyPath"] = resolved;
    return {std::move(server), true};
}

Result<Json> export_backup(const std::string& password, const std::string& path) {
    if (count_characters(password) < kMinBackupPasswordChars)
        return fail("Пароль бэкапа - минимум 8 символов: файл содержит пароли серверов");

    // A backup that silently lacks servers or their passwords would be trusted and
    // then restore less than it seemed to hold: a damaged list or a secret that cannot
    // be opened stops the export with the reason.
    auto listed = VORNIK_TRY(store::read_json_list_strict(store::kServersFile));
    Json servers = Json::array();
    std::vector<std::string> unopened;
    for (const auto& element : listed) {
        auto id = member_string(element, "id");
        if (!element.is_object() || !id) continue;
        if (auto full = store::load_server_with_secrets(*id)) {
            if (full->contains(store::kUnopenedSecrets)) {
                unopened.push_back(member_string(*full, "name").value_or(*id));
                full->erase(store::kUnopenedSecrets);
            }
            servers.push_back(std::move(*full));
        }
    }
    if (!unopened.empty()) {
        wipe_server_secrets(servers);
        std::string names;
        for (const auto& n : unopened) names += (names.empty() ? "" : ", ") + n;
        return fail(fmt::format("Бэкап не сохранён: сохранённые пароли серверов не открываются ({}) - разблокируйте "
                                "хранилище мастер-паролем и повторите",
                                names));
    }
    Json doc{{"version", 1},
             {"exportedAt", exported_at()},
             {"servers", std::move(servers)},
             {"settings", store::load_effective_settings()},
             {"snippets", store::read_json_list(store::kSnippetsFile)},
             {"workspaces", store::read_json_list(store::kWorkspacesFile)},
             {"tasks", store::read_json_list(tasks::kTasksFile)}};
    std::string text = to_compact_json(doc);
    wipe_server_secrets(doc["servers"]);
    auto file = encrypt_backup(text, password);
    wipe(text);
    if (!file) return std::unexpected(file.error());
    if (file->size() > kMaxBackupBytes) return fail("Бэкап превышает допустимые 32 МиБ");
    VORNIK_TRY(store::write_file_replacing(path, *file));
    return Json{{"path", path}, {"saved", true}};
}

namespace {

Result<OpenedBackup> open_backup(const std::string& password, const std::string& path,
                                 const std::string* expected_sha256) {
    auto text = VORNIK_TRY(read_backup_file(path));
    OpenedBackup out;
    out.sha256 = sha256_hex(text);
    if (expected_sha256 && out.sha256 != *expected_sha256)
        return fail("Файл бэкапа изменился после предпросмотра; откройте его заново");
    out.doc = VORNIK_TRY(parse_backup(text, password));
    return out;
}

}  // namespace

Result<Json> preview_backup(const std::string& password, const std::string& path) {
    auto opened = VORNIK_TRY(open_backup(password, path, nullptr));
    std::size_t remapped = 0;
    for (const auto& s : opened.doc.servers) remapped += remap_private_key(s).second;
    Json out = counts(opened.doc);
    out["keysRemapped"] = remapped;
    out["proxyCommands"] = collect_proxy_commands(opened.doc.servers);
    out["contentSha256"] = opened.sha256;
    return out;
}

Result<Json> import_backup(const std::string& password, const std::string& path, const std::string& expected_sha256,
                           const std::vector<std::uint64_t>& accepted_proxy_commands) {
    auto opened = VORNIK_TRY(open_backup(password, path, &expected_sha256));
    BackupDocument& doc = opened.doc;
    Json proxy_commands = collect_proxy_commands(doc.servers);
    std::set<std::uint64_t> accepted(accepted_proxy_commands.begin(), accepted_proxy_commands.end());

    // servers_save refuses a profile that is not an object; finding that halfway would
    // leave the backup half imported, so the whole backup is refused before any write.
    for (const auto& s : doc.servers)
        if (auto refusal = store::record_refusal(s, "Профиль сервера")) return fail("Бэкап не импортирован: " + *refusal);

    std::size_t remapped = 0, proxies_kept = 0;
    for (std::size_t i = 0; i < doc.servers.size(); ++i) {
        auto [record, changed] = remap_private_key(doc.servers[i]);
        remapped += changed;
        if (record.is_object()) {
            auto command = member_string(record, "proxyCommand");
            if (command && !text::trim(*command).empty() && accepted.contains(i)) ++proxies_kept;
            else record.erase("proxyCommand");
        }
        // servers_save applies the administrator policy to the record exactly as a
        // profile saved from the interface, then stores it (and its secrets).
        VORNIK_TRY(store::servers_save(std::move(record)));
    }
    for (auto& s : doc.snippets) VORNIK_TRY(store::upsert_list_entry(store::kSnippetsFile, std::move(s)));
    for (auto& w : doc.workspaces) VORNIK_TRY(store::upsert_list_entry(store::kWorkspacesFile, std::move(w)));
    for (auto& t : doc.tasks) VORNIK_TRY(store::upsert_list_entry(tasks::kTasksFile, std::move(t)));

    Json skipped = Json::array();
    if (doc.settings) {
        Json patch = std::move(*doc.settings);
        if (patch.is_object()) {
            for (auto key : kSettingsKeptOnImport) {
                if (patch.erase(std::string(key)) > 0) skipped.push_back(std::string(key));
            }
        }
        VORNIK_TRY(store::apply_settings_patch(std::move(patch)));
    }

    Json out = counts(doc);
    out["keysRemapped"] = remapped;
    out["proxyCommands"] = std::move(proxy_commands);
    out["proxyCommandsEnabled"] = proxies_kept;
    out["imported"] = true;
    out["skippedSettings"] = std::move(skipped);
    return out;
}

}  // namespace vornik::vault
