#include <sys/stat.h>

#include <thread>

#include <gtest/gtest.h>

#include "core/base64.hpp"
#include "platform/protect.hpp"
#include "store/json_store.hpp"
#include "store/servers.hpp"
#include "support/run_co.hpp"
#include "vault/master_key.hpp"
#include "vault/operation_gate.hpp"
#include "vault/vault.hpp"
#include "vault_fixture.hpp"

using namespace vornik;
using vornik::test::VaultTest;

namespace {

constexpr const char* kGood = "correct horse battery staple";

class Vault : public VaultTest {
protected:
    std::string save_server(const std::string& name, Json extra) {
        Json cfg{{"name", name}, {"host", "h"}};
        cfg.update(extra);
        auto saved = store::servers_save(cfg);
        EXPECT_TRUE(saved) << (saved ? "" : saved.error().message());
        return saved ? (*saved)["id"].get<std::string>() : std::string();
    }
    Json secrets() const { return Json::parse(read_config("secrets.json")); }

    // The text inside the data-protection layer of one stored secret.
    static std::string inner_text(const std::string& stored) {
        auto blob = base64_decode(stored);
        if (!blob) return "<not base64>";
        auto opened = platform::unprotect_data(*blob);
        if (!opened) return "<not opened>";
        return std::string(opened->begin(), opened->end());
    }
    std::optional<std::string> readable_password(const std::string& id) {
        auto p = store::load_server_with_secrets(id);
        if (!p) return std::nullopt;
        return member_string(*p, "password");
    }
    Json enable(const std::string& pw) { return call("vault_enable", Json{{"password", pw}}).value; }
    Json disable(const std::string& pw) { return call("vault_disable", Json{{"password", pw}}).value; }
    Json unlock(const std::string& pw) { return call("vault_unlock", Json{{"password", pw}}).value; }
    Json status() { return call("vault_status", Json::object()).value; }
    static Json ok() { return Json{{"ok", true}}; }
    static Json refused(const std::string& e) { return Json{{"error", e}, {"ok", false}}; }
};

TEST_F(Vault, EnableRestartUnlockDisableRoundTrip) {
    std::string id = save_server("web", Json{{"password", "pw-1"}, {"passphrase", "pp-1"}});
    EXPECT_EQ(status(), (Json{{"enabled", false}, {"locked", false}}));

    ASSERT_EQ(enable(kGood), ok());
    EXPECT_EQ(status(), (Json{{"enabled", true}, {"locked", false}}));
    // Every saved secret now carries the master-key layer inside the data protection.
    for (const char* field : {"password", "passphrase"})
        EXPECT_TRUE(inner_text(secrets()[id][field]).starts_with("mk:")) << field;
    EXPECT_EQ(readable_password(id), "pw-1");

    // A restart: the key is gone, the file stays.
    vault::set_master_key(std::nullopt);
    EXPECT_EQ(status(), (Json{{"enabled", true}, {"locked", true}}));
    EXPECT_EQ(readable_password(id), std::nullopt);
    EXPECT_EQ(unlock("correct horse battery stapl"), Json(false));
    EXPECT_EQ(status()["locked"], true);
    EXPECT_EQ(unlock(kGood), Json(true));
    EXPECT_EQ(status(), (Json{{"enabled", true}, {"locked", false}}));
    EXPECT_EQ(readable_password(id), "pw-1");

    EXPECT_EQ(disable("wrong password here"), refused("Неверный пароль"));
    EXPECT_TRUE(config_has("vault.json"));
    ASSERT_EQ(disable(kGood), ok());
    EXPECT_FALSE(config_has("vault.json"));
    EXPECT_EQ(status(), (Json{{"enabled", false}, {"locked", false}}));
    EXPECT_EQ(inner_text(secrets()[id]["password"]), "pw-1");
    EXPECT_EQ(inner_text(secrets()[id]["passphrase"]), "pp-1");
    EXPECT_EQ(vault::current_master_key(), std::nullopt);
    EXPECT_EQ(unlock(kGood), Json(false)) << "a vault that is off never unlocks";
}

TEST_F(Vault, VaultFileIsPrivateAndWrittenWhole) {
    ASSERT_EQ(enable(kGood), ok());
    struct stat st{};
    ASSERT_EQ(::stat((config() / "vault.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    for (const auto& name : config_entries()) EXPECT_EQ(name.find(".tmp-"), std::string::npos) << name;

    Json v = Json::parse(read_config("vault.json"));
    EXPECT_EQ(v["enabled"], true);
    EXPECT_EQ(v["kdf"], (Json{{"logN", 17}, {"p", 1}, {"r", 8}}));
    EXPECT_EQ(v["salt"].get<std::string>().size(), 24u);
    EXPECT_EQ(v["verifier"].get<std::string>().size(), 60u);
    EXPECT_EQ(read_config("vault.json").find("\"enabled\""), 4u) << "pretty form, keys sorted";
}

TEST_F(Vault, PasswordRulesComeInOrder) {
    struct Case {
        const char* what;
        std::string password;
        std::string error;
    };
    const Case cases[] = {
        {"ElevenCyrillicLetters", "абвгдежзийк",
         "Мастер-паролем закрыты все сохранённые доступы, поэтому он должен быть длиннее: минимум 12 символов (сейчас "
         "11). Требований к спецсимволам нет - длинная фраза из нескольких слов подходит лучше короткой мешанины."},
        {"CommonInUpperCase", "PASSWORD1234",
         "Этот пароль есть в списке самых подбираемых. Возьмите фразу, которую не угадать."},
        {"ThreeDistinct", "abcabcabcabc", "Слишком мало разных символов - такой пароль перебирается почти мгновенно."},
        {"CaseCountsButNotEnough", "aAbaAbaAbaAb",
         "Слишком мало разных символов - такой пароль перебирается почти мгновенно."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(enable(c.password), refused(c.error)) << c.what;
        EXPECT_FALSE(config_has("vault.json")) << c.what;
    }
    // Twelve Cyrillic letters are 24 bytes and pass; four distinct letters in two
    // cases pass the variety rule.
    ASSERT_EQ(enable("абвгдежзийкл"), ok());
    EXPECT_EQ(enable("x"), refused("Мастер-пароль уже включён")) << "already-on comes before the length rule";
}

TEST_F(Vault, UndecryptableSecretStopsEnableBeforeAnyFile) {
    write_config("secrets.json", R"({"a": {"passphrase": "kr:whatever"}})");
    EXPECT_EQ(enable(kGood),
              refused("секрет «passphrase» не расшифровывается: закрыто хранилище системы или не введён мастер-пароль"));
    EXPECT_FALSE(config_has("vault.json"));
    EXPECT_EQ(vault::current_master_key(), std::nullopt);
}

TEST_F(Vault, EnableRollsBackWhenSecretsCannotBeWritten) {
    // A clear-form secret opens without the data protection; re-protecting it needs it.
    std::string before = R"({"a": {"password": "plain:)" + base64_encode(std::string_view("pw")) + R"("}})";
    write_config("secrets.json", before);
    break_data_protection();
    EXPECT_EQ(enable(kGood), refused("хранилище секретов системы не приняло пароль - он не сохранён"));
    EXPECT_FALSE(config_has("vault.json"));
    EXPECT_EQ(vault::current_master_key(), std::nullopt);
    EXPECT_EQ(read_config("secrets.json"), before);
    EXPECT_EQ(status(), (Json{{"enabled", false}, {"locked", false}}));
}

TEST_F(Vault, DisableRollsBackWhenSecretsCannotBeWritten) {
    ASSERT_EQ(enable(kGood), ok());
    auto key = vault::current_master_key();
    ASSERT_TRUE(key);
    // A clear-form value whose text carries the master-key layer: it opens with the
    // key alone, so only the re-protection needs the (broken) data protection.
    std::string sealed = vault::encrypt_with_key("pw", *key).value();
    std::string before = R"({"a": {"password": "plain:)" + base64_encode("mk:" + sealed) + R"("}})";
    write_config("secrets.json", before);
    vault::set_master_key(std::nullopt);
    break_data_protection();

    EXPECT_EQ(disable(kGood), refused("хранилище секретов системы не приняло пароль - он не сохранён"));
    EXPECT_EQ(read_config("secrets.json"), before);
    EXPECT_TRUE(config_has("vault.json"));
    EXPECT_EQ(status(), (Json{{"enabled", true}, {"locked", false}})) << "left on and unlocked";
}

TEST_F(Vault, ReadingRulesOfTheVaultFile) {
    write_config("vault.json", R"({"enabled": "true", "salt": "", "verifier": ""})");
    EXPECT_EQ(status()["enabled"], false);
    EXPECT_EQ(disable(kGood), refused("Мастер-пароль не задан"));
    write_config("vault.json", "{not json");
    EXPECT_EQ(status()["enabled"], false);

    // A file without `kdf` is scrypt logN 14; one naming logN 16 never opens.
    std::array<unsigned char, 16> salt{};
    salt.fill(9);
    auto key = vault::derive_key(kGood, salt, vault::kLegacyKdf).value();
    Json legacy{{"enabled", true},
                {"salt", base64_encode(salt)},
                {"verifier", vault::encrypt_with_key(vault::kVaultCheckText, key).value()}};
    write_config("vault.json", legacy.dump());
    EXPECT_EQ(status(), (Json{{"enabled", true}, {"locked", true}}));
    EXPECT_EQ(unlock(kGood), Json(true));
    EXPECT_EQ(vault::current_master_key()->bytes()[0], key.bytes()[0]);

    vault::set_master_key(std::nullopt);
    legacy["kdf"] = Json{{"logN", 16}};
    write_config("vault.json", legacy.dump());
    EXPECT_EQ(unlock(kGood), Json(false));
    legacy["kdf"] = Json{{"logN", 14 + 256}, {"r", 8}};  // narrowed to its low 8 bits
    write_config("vault.json", legacy.dump());
    EXPECT_EQ(unlock(kGood), Json(true));
}

TEST_F(Vault, PolicyRefusalComesFirst) {
    with_policy([](policy::AdminPolicy& p) { p.require_master_password = true; });
    const Json expected = refused("Мастер-пароль обязателен по политике администратора");
    EXPECT_EQ(disable("anything"), expected) << "vault off";
    write_config("vault.json", R"({"enabled": true})");
    EXPECT_EQ(disable("wrong"), expected) << "wrong password";
}

TEST_F(Vault, ServersSaveNeedsTheMasterPasswordWhenThePolicySaysSo) {
    with_policy([](policy::AdminPolicy& p) { p.require_master_password = true; });
    auto refused_save = store::servers_save(Json{{"name", "n"}, {"password", "pw"}});
    ASSERT_FALSE(refused_save);
    EXPECT_EQ(refused_save.error().message(),
              "Политика администратора требует мастер-пароль: включите его в настройках, прежде чем сохранять пароли");
    EXPECT_TRUE(store::servers_save(Json{{"name", "no secret"}}));

    ASSERT_EQ(enable(kGood), ok());
    vault::set_master_key(std::nullopt);  // on but locked still counts as enabled
    EXPECT_TRUE(store::servers_save(Json{{"name", "n"}, {"password", "pw"}}));
}

TEST_F(Vault, SecretSavedWhileLockedHasTheSystemLayerOnly) {
    ASSERT_EQ(enable(kGood), ok());
    vault::set_master_key(std::nullopt);
    std::string id = save_server("later", Json{{"password", "pw-late"}});
    EXPECT_EQ(inner_text(secrets()[id]["password"]), "pw-late");
    EXPECT_EQ(readable_password(id), "pw-late");
}

TEST(OperationGate, WaitersAreServedOneAtATimeInArrivalOrder) {
    vault::OperationGate gate;
    auto first = test::run_co(gate.acquire());
    std::mutex m;
    std::vector<int> order;
    std::vector<std::future<void>> done;
    for (int i = 0; i < 3; ++i) {
        // Each waiter joins only after the previous one is queued, so arrival order is known.
        done.push_back(asio::co_spawn(
            Runtime::instance().io(),
            [&gate, &m, &order, i]() -> asio::awaitable<void> {
                auto acquire = gate.acquire();
                auto permit = co_await std::move(acquire);
                std::lock_guard g(m);
                order.push_back(i);
            },
            asio::use_future));
        for (int spin = 0; gate.waiting() < std::size_t(i + 1) && spin < 5000; ++spin)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(gate.waiting(), std::size_t(i + 1));
    }
    {
        std::lock_guard g(m);
        EXPECT_TRUE(order.empty()) << "nobody passes while the permit is held";
    }
    first.release();
    for (auto& f : done) ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(gate.waiting(), 0u);
    auto again = test::run_co(gate.acquire());  // the permit is free again
}

TEST(OperationGate, AnAbnormalEndIsDescribedAndFreesTheGate) {
    auto job = []() -> int { throw std::runtime_error("рабочий поток упал"); };
    auto outcome = test::run_co(vault::run_gated(job));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "рабочий поток упал");
    auto fine = [] { return 7; };
    EXPECT_EQ(test::run_co(vault::run_gated(fine)).value(), 7) << "the permit came back";
}

}  // namespace
