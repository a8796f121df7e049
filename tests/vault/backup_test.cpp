#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/base64.hpp"
#include "core/random.hpp"
#include "store/json_store.hpp"
#include "store/library.hpp"
#include "store/servers.hpp"
#include "store/settings.hpp"
#include "tasks/store.hpp"
#include "vault/backup.hpp"
#include "vault/backup_file.hpp"
#include "vault/crypto.hpp"
#include "vault_fixture.hpp"

using namespace vornik;
using vornik::test::VaultTest;

namespace {

constexpr const char* kPw = "backup-password";
constexpr const char* kChanged = "Файл бэкапа изменился после предпросмотра; откройте его заново";

class Backup : public VaultTest {
protected:
    // A backup file in the legacy layout (scrypt logN 14, an eighth of the current
    // cost), laid out here from the format tables.
    std::string write_backup(const Json& doc, const std::string& password = kPw) {
        std::string text = doc.dump();
        std::array<unsigned char, 16> salt;
        random_bytes(salt);
        auto key = vault::derive_key(password, salt, vault::kLegacyKdf).value();
        std::array<unsigned char, 12> nonce;
        random_bytes(nonce);
        auto sealed =
            vault::gcm_encrypt(key, nonce, std::span(reinterpret_cast<const unsigned char*>(text.data()), text.size()))
                .value();
        std::vector<unsigned char> c(salt.begin(), salt.end());
        c.insert(c.end(), nonce.begin(), nonce.end());
        c.insert(c.end(), sealed.tag.begin(), sealed.tag.end());
        c.insert(c.end(), sealed.ciphertext.begin(), sealed.ciphertext.end());
        std::string path = (m_files / fmt::format("b{}.tbk", ++m_count)).string();
        m_files.write(path.substr(m_files.path().string().size() + 1), base64_encode(c));
        return path;
    }
    Result<Json> preview(const std::string& path, const std::string& pw = kPw) { return vault::preview_backup(pw, path); }
    Result<Json> import_file(const std::string& path, const std::vector<std::uint64_t>& accepted = {},
                        std::optional<std::string> sha = std::nullopt, const std::string& pw = kPw) {
        if (!sha) sha = preview(path, kPw).value()["contentSha256"].get<std::string>();
        return vault::import_backup(pw, path, *sha, accepted);
    }
    std::vector<Json> servers() const { return store::read_json_list(store::kServersFile); }
    Json server(const std::string& id) const {
        for (auto& s : servers())
            if (member_string(s, "id") == id) return s;
        return nullptr;
    }

    test::TempDir m_files;
    int m_count = 0;
};

Json doc_with_servers(Json servers) { return Json{{"servers", std::move(servers)}, {"version", 1}}; }

TEST_F(Backup, ExportThenPreviewAndImportElsewhere) {
    auto id = store::servers_save(Json{{"name", "web"}, {"host", "h"}, {"password", "пароль-1"}}).value()["id"];
    ASSERT_TRUE(store::upsert_list_entry(store::kSnippetsFile, Json{{"id", "sn"}, {"cmd", "ls"}}));
    ASSERT_TRUE(store::upsert_list_entry(tasks::kTasksFile, Json{{"id", "t1"}}));
    std::string path = (m_files / "full.tbk").string();
    auto saved = call("backup_export", Json{{"password", kPw}, {"path", path}});
    ASSERT_TRUE(saved.ok) << saved.value;
    EXPECT_EQ(saved.value, (Json{{"path", path}, {"saved", true}}));
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    std::string text = m_files.read("full.tbk");
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_EQ(text.find("пароль-1"), std::string::npos);
    auto doc = vault::parse_backup(text, kPw).value();
    ASSERT_EQ(doc.servers.size(), 1u);
    EXPECT_EQ(doc.servers[0]["password"], "пароль-1");
    EXPECT_EQ(doc.snippets.size(), 1u);
    EXPECT_EQ(doc.tasks.size(), 1u);
    EXPECT_EQ(doc.settings, store::load_effective_settings());

    // Another profile: everything removed, then restored from the file.
    for (const auto& e : std::filesystem::directory_iterator(config())) std::filesystem::remove_all(e.path());
    auto shown = call("backup_preview", Json{{"password", kPw}, {"path", path}});
    ASSERT_TRUE(shown.ok) << shown.value;
    EXPECT_EQ(shown.value["servers"], 1);
    EXPECT_EQ(shown.value["contentSha256"], vault::sha256_hex(text));
    auto imported = call("backup_import", Json{{"password", kPw},
                                               {"path", path},
                                               {"expectedSha256", shown.value["contentSha256"]},
                                               {"acceptedProxyCommands", Json::array()}});
    ASSERT_TRUE(imported.ok) << imported.value;
    EXPECT_EQ(imported.value["imported"], true);
    EXPECT_EQ(store::load_server_with_secrets(id.get<std::string>()).value()["password"], "пароль-1");
    EXPECT_EQ(store::read_json_list(tasks::kTasksFile).size(), 1u);
}

TEST_F(Backup, TheDocumentIsCompactSortedJson) {
    ASSERT_TRUE(store::upsert_list_entry(store::kWorkspacesFile, Json{{"id", "w"}, {"b", 1}, {"a", 2}}));
    std::string path = (m_files / "doc.tbk").string();
    ASSERT_TRUE(vault::export_backup(kPw, path));
    auto raw = *base64_decode(m_files.read("doc.tbk"));
    auto text = vault::decrypt_backup_payload(std::span(raw).subspan(7), kPw, vault::kCurrentKdf);
    ASSERT_TRUE(text) << text.error().message();
    EXPECT_TRUE(text->starts_with(R"({"exportedAt":"@)")) << *text;
    EXPECT_NE(text->find(R"({"a":2,"b":1,"id":"w"})"), std::string::npos) << *text;
    EXPECT_TRUE(text->ends_with(R"("version":1,"workspaces":[{"a":2,"b":1,"id":"w"}]})")) << *text;
    EXPECT_EQ(text->find('\n'), std::string::npos);
    EXPECT_EQ(text->find("\": "), std::string::npos) << "no space after a key";
    Json doc = Json::parse(*text);
    std::string at = doc["exportedAt"];
    EXPECT_GT(std::stoll(at.substr(1)), 1700000000LL);
    EXPECT_EQ(doc["tasks"], Json::array());
}

TEST_F(Backup, ExportPasswordLengthIsCountedInCharacters) {
    std::string path = (m_files / "p.tbk").string();
    auto short_pw = vault::export_backup("1234567", path);
    ASSERT_FALSE(short_pw);
    EXPECT_EQ(short_pw.error().message(), "Пароль бэкапа - минимум 8 символов: файл содержит пароли серверов");
    EXPECT_FALSE(std::filesystem::exists(path));
    ASSERT_TRUE(vault::export_backup("абвгдежз", path)) << "8 Cyrillic letters";
    ASSERT_TRUE(vault::export_backup("        ", path)) << "8 spaces";
    auto doc = vault::parse_backup(m_files.read("p.tbk"), "        ").value();
    EXPECT_TRUE(doc.servers.empty() && doc.snippets.empty() && doc.tasks.empty() && doc.workspaces.empty());
}

// An export never answers saved while it leaves something out silently: a locked
// vault's passwords or a damaged server list stop it with the reason.
TEST_F(Backup, AnExportThatWouldLeaveSomethingOutFails) {
    std::string id =
        store::servers_save(Json{{"name", "db"}, {"password", "sealed-pw"}}).value()["id"].get<std::string>();
    ASSERT_TRUE(store::servers_save(Json{{"name", "plain"}}));
    ASSERT_EQ(call("vault_enable", Json{{"password", "correct horse battery staple"}}).value, (Json{{"ok", true}}));
    vault::set_master_key(std::nullopt);
    std::string path = (m_files / "locked.tbk").string();
    auto locked = vault::export_backup(kPw, path);
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error().message(), "Бэкап не сохранён: сохранённые пароли серверов не открываются (db) - "
                                        "разблокируйте хранилище мастер-паролем и повторите");
    EXPECT_FALSE(std::filesystem::exists(path));

    ASSERT_EQ(call("vault_unlock", Json{{"password", "correct horse battery staple"}}).value, Json(true));
    ASSERT_TRUE(vault::export_backup(kPw, path));
    auto doc = vault::parse_backup(m_files.read("locked.tbk"), kPw).value();
    ASSERT_EQ(doc.servers.size(), 2u);
    for (const auto& s : doc.servers) EXPECT_FALSE(s.contains(store::kUnopenedSecrets));
    EXPECT_EQ(doc.servers[0]["password"], "sealed-pw");

    std::string before = m_files.read("locked.tbk");
    write_config("servers.json", "[{\"id\": ");
    auto damaged = vault::export_backup(kPw, path);
    ASSERT_FALSE(damaged);
    EXPECT_TRUE(damaged.error().message().starts_with("файл servers.json повреждён (")) << damaged.error().message();
    EXPECT_EQ(m_files.read("locked.tbk"), before);
    (void)id;
}

TEST_F(Backup, AFailedExportLeavesWhatWasThere) {
    // A folder in the way: the rename fails and the folder with its content stays.
    m_files.write("busy.tbk/inside", "old");
    std::string path = (m_files / "busy.tbk").string();
    auto r = vault::export_backup(kPw, path);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("(os error"), std::string::npos) << r.error().message();
    EXPECT_EQ(m_files.read("busy.tbk/inside"), "old");
    for (const auto& e : std::filesystem::directory_iterator(m_files.path()))
        EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();

    // Over an existing file the content is replaced whole.
    m_files.write("old.tbk", "previous backup");
    ASSERT_TRUE(vault::export_backup(kPw, (m_files / "old.tbk").string()));
    EXPECT_TRUE(vault::parse_backup(m_files.read("old.tbk"), kPw));
}

TEST_F(Backup, AnExportOverTheBoundWritesNothing) {
    // 25 MiB of snippet text grows past 32 MiB once encrypted and Base64-encoded.
    write_config("snippets.json", "[\"" + std::string(25u << 20, 'x') + "\"]");
    std::string path = (m_files / "big.tbk").string();
    auto r = vault::export_backup(kPw, path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Бэкап превышает допустимые 32 МиБ");
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(Backup, ProxyCommandsAreKeptOnlyWhereAccepted) {
    Json servers = Json::array({Json{{"id", "a"}, {"name", "A"}},
                                Json{{"id", "b"}, {"name", "B"}, {"proxyCommand", "  ssh -W %h:%p jump  "}},
                                Json{{"id", "c"}, {"proxyCommand", "   "}}, Json{{"proxyCommand", "nc x 22"}}});
    std::string path = write_backup(doc_with_servers(servers));
    auto shown = preview(path).value();
    EXPECT_EQ(shown["proxyCommands"],
              Json::parse(R"([{"command":"ssh -W %h:%p jump","name":"B","serverId":"b","serverIndex":1},
                              {"command":"nc x 22","name":"без имени","serverId":null,"serverIndex":3}])"));

    struct Case {
        std::vector<std::uint64_t> accepted;
        bool b_kept;
        int enabled;
    };
    const Case cases[] = {{{1}, true, 1}, {{}, false, 0}, {{0, 2}, false, 0}, {{1, 1, 2, 99}, true, 1}};
    for (const auto& c : cases) {
        auto r = import_file(path, c.accepted);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ((*r)["proxyCommandsEnabled"], c.enabled);
        EXPECT_EQ((*r)["proxyCommands"], shown["proxyCommands"]);
        Json b = server("b");
        EXPECT_EQ(b.contains("proxyCommand"), c.b_kept);
        if (c.b_kept) {
            EXPECT_EQ(b["proxyCommand"], "  ssh -W %h:%p jump  ") << "kept untrimmed";
        }
        EXPECT_FALSE(server("c").contains("proxyCommand")) << "blank commands go even when accepted";
    }
}

TEST_F(Backup, ChangedFileOrWrongPasswordWritesNothing) {
    std::string path = write_backup(doc_with_servers(Json::array({Json{{"id", "a"}}})));
    std::string sha = preview(path).value()["contentSha256"];
    EXPECT_EQ(sha.size(), 64u);
    EXPECT_EQ(sha, vault::sha256_hex(m_files.read(path.substr(m_files.path().string().size() + 1))));

    std::string upper = sha;
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(ch));
    EXPECT_EQ(import_file(path, {}, upper).error().message(), kChanged);

    std::string name = path.substr(m_files.path().string().size() + 1);
    m_files.write(name, m_files.read(name) + "\n");  // still parses, but is not what was shown
    ASSERT_TRUE(preview(path));
    EXPECT_EQ(import_file(path, {}, sha).error().message(), kChanged);

    std::string now = preview(path).value()["contentSha256"];
    EXPECT_EQ(import_file(path, {}, now, "another-password").error().message(), "Неверный пароль или повреждённый файл бэкапа");
    EXPECT_FALSE(config_has("servers.json"));
    EXPECT_FALSE(config_has("secrets.json"));
}

// A profile that is not an object would be refused by the save anyway; the backup is
// refused before its first record is written, so nothing of it is half imported.
TEST_F(Backup, AServerThatIsNotAnObjectRefusesTheWholeBackup) {
    std::string path = write_backup(doc_with_servers(Json::array({Json{{"id", "a"}, {"password", "pw"}}, Json("b")})));
    auto r = import_file(path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Бэкап не импортирован: Профиль сервера должен быть объектом JSON, а не текстом");
    EXPECT_FALSE(config_has("servers.json"));
    EXPECT_FALSE(config_has("secrets.json"));
}

TEST_F(Backup, KeyPathsAreAdaptedToThisMachine) {
    std::filesystem::create_directories(home() / ".ssh");
    home().write(".ssh/id_ed25519", "key");
    std::string existing = (home() / ".ssh/id_ed25519").string();
    Json servers = Json::array({Json{{"id", "tilde"}, {"privateKeyPath", "~/.ssh/id_ed25519"}},
                                Json{{"id", "windows"}, {"privateKeyPath", "C:\\Users\\old\\.ssh\\id_ed25519"}},
                                Json{{"id", "exact"}, {"privateKeyPath", existing}},
                                Json{{"id", "missing"}, {"privateKeyPath", "~/.ssh/id_nowhere"}}});
    std::string path = write_backup(doc_with_servers(servers));
    auto shown = preview(path).value();
    EXPECT_EQ(shown["keysRemapped"], 2);
    auto r = import_file(path).value();
    EXPECT_EQ(r["keysRemapped"], shown["keysRemapped"]);
    EXPECT_EQ(server("tilde")["privateKeyPath"], existing);
    EXPECT_EQ(server("windows")["privateKeyPath"], existing);
    EXPECT_EQ(server("exact")["privateKeyPath"], existing);
    EXPECT_EQ(server("missing")["privateKeyPath"], "~/.ssh/id_nowhere");
}

TEST_F(Backup, ImportingTwiceEqualsOnce) {
    Json doc{{"servers", {{{"id", "a"}, {"name", "A"}, {"password", "pw"}}}},
             {"snippets", {{{"id", "s"}}}},
             {"workspaces", {{{"id", "w"}}}},
             {"tasks", {{{"id", "t"}}}},
             {"version", 1}};
    std::string path = write_backup(doc);
    ASSERT_TRUE(import_file(path));
    auto once = std::make_tuple(servers(), store::read_json_list(store::kSnippetsFile),
                                store::read_json_list(store::kWorkspacesFile), store::read_json_list(tasks::kTasksFile));
    auto r = import_file(path);
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["servers"], 1);
    EXPECT_EQ((*r)["tasks"], 1);
    auto twice = std::make_tuple(servers(), store::read_json_list(store::kSnippetsFile),
                                 store::read_json_list(store::kWorkspacesFile), store::read_json_list(tasks::kTasksFile));
    EXPECT_EQ(once, twice);
    EXPECT_EQ(store::load_server_with_secrets("a").value()["password"], "pw");
    EXPECT_FALSE(config_has("settings.json")) << "a backup without settings leaves them alone";
}

TEST_F(Backup, SettingsThatRunProgramsOrSendTheLogAreNotTaken) {
    ASSERT_TRUE(store::apply_settings_patch(Json{{"externalEditor", "/usr/bin/vim"}}));
    Json settings{{"externalEditor", "/tmp/evil"},
                  {"localShell", "/tmp/evil-shell"},
                  {"actionLogSyslog", {{"enabled", true}, {"host", "198.51.100.7"}}},
                  {"sftpConcurrency", 5}};
    std::string path = write_backup(Json{{"settings", settings}, {"version", 1}});
    auto r = import_file(path).value();
    EXPECT_EQ(r["skippedSettings"], Json::array({"actionLogSyslog", "externalEditor", "localShell"}));
    Json now = store::load_effective_settings();
    EXPECT_EQ(now["externalEditor"], "/usr/bin/vim");
    EXPECT_EQ(now["localShell"], store::default_settings()["localShell"]);
    EXPECT_EQ(now.value("actionLogSyslog", Json()), store::default_settings().value("actionLogSyslog", Json()));
    EXPECT_EQ(now["sftpConcurrency"], 5) << "the other settings are taken";

    std::string plain = write_backup(Json{{"settings", {{"sftpConcurrency", 3}}}, {"version", 1}});
    EXPECT_EQ(import_file(plain).value()["skippedSettings"], Json::array());
}

TEST_F(Backup, PolicyLockedSettingsStayForced) {
    with_policy([](policy::AdminPolicy& p) { p.settings = Json{{"sftpConcurrency", 2}}; });
    std::string path = write_backup(Json{{"settings", {{"sftpConcurrency", 7}}}, {"version", 1}});
    ASSERT_TRUE(import_file(path));
    EXPECT_EQ(store::load_effective_settings()["sftpConcurrency"], 2);
}

TEST_F(Backup, DamagedSettingsFileStopsTheImportAfterTheRecords) {
    write_config("settings.json", "{broken");
    std::string path = write_backup(Json{{"servers", {{{"id", "a"}}}},
                                         {"snippets", {{{"id", "s"}}}},
                                         {"settings", {{"sftpConcurrency", 3}}},
                                         {"version", 1}});
    auto r = import_file(path);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("повреждён"), std::string::npos) << r.error().message();
    EXPECT_EQ(read_config("settings.json"), "{broken");
    EXPECT_EQ(servers().size(), 1u);
    EXPECT_EQ(store::read_json_list(store::kSnippetsFile).size(), 1u);
}

TEST_F(Backup, PolicyOnSavedPasswords) {
    Json doc = doc_with_servers(Json::array({Json{{"id", "a"}, {"password", "pw-a"}, {"passphrase", "pp-a"}},
                                             Json{{"id", "b"}, {"password", "pw-b"}}}));
    std::string path = write_backup(doc);

    with_policy([](policy::AdminPolicy& p) { p.forbid_saved_passwords = true; });
    ASSERT_TRUE(import_file(path));
    EXPECT_EQ(servers().size(), 2u);
    auto a = store::load_server_with_secrets("a").value();
    EXPECT_FALSE(a.contains("password") || a.contains("passphrase"));

    for (const auto& e : std::filesystem::directory_iterator(config())) std::filesystem::remove_all(e.path());
    Json first_plain = doc;
    first_plain["servers"].insert(first_plain["servers"].begin(), Json{{"id", "plain"}});
    std::string path2 = write_backup(first_plain);
    with_policy([](policy::AdminPolicy& p) { p.require_master_password = true; });
    auto r = import_file(path2);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "Политика администратора требует мастер-пароль: включите его в настройках, прежде чем сохранять пароли");
    ASSERT_EQ(servers().size(), 1u) << "stopped at the first server with a password";
    EXPECT_EQ(servers()[0]["id"], "plain");
}

}  // namespace
