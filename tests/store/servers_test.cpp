#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/base64.hpp"
#include "store/json_store.hpp"
#include "store/servers.hpp"
#include "store_fixture.hpp"

using namespace vornik;
using vornik::test::StoreTest;

namespace {

using Servers = StoreTest;

Json secrets_file(const Servers&) { return Json::parse(std::ifstream(store::config_dir() / "secrets.json")); }

// Every file under `dir`, read whole, for checks that a secret never lands anywhere.
std::string all_bytes_under(const std::filesystem::path& dir) {
    std::string all;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
        if (!e.is_regular_file()) continue;
        std::ifstream in(e.path(), std::ios::binary);
        std::ostringstream ss;
        ss << in.rdbuf();
        all += ss.str();
    }
    return all;
}

TEST_F(Servers, ANewProfileKeepsItsPasswordApartAndProtected) {
    auto saved = store::servers_save(Json{{"id", ""}, {"name", "web"}, {"host", "h"}, {"password", "s3cr3t-pw"}});
    ASSERT_TRUE(saved) << saved.error().message();
    std::string id = (*saved)["id"];
    EXPECT_EQ(id.size(), 36u);
    EXPECT_FALSE(saved->contains("password"));

    auto list = store::read_json_list("servers.json");
    ASSERT_EQ(list.size(), 1u);
    EXPECT_FALSE(list[0].contains("password"));
    Json secrets = secrets_file(*this);
    ASSERT_TRUE(secrets[id].is_object());
    EXPECT_EQ(secrets[id].size(), 1u);
    std::string stored = secrets[id]["password"];
    EXPECT_TRUE(base64_decode(stored).has_value());  // the protected form, nothing else

    // Neither the configuration folder nor the home (with the protection key) holds it.
    EXPECT_EQ(all_bytes_under(config()).find("s3cr3t-pw"), std::string::npos);
    EXPECT_EQ(all_bytes_under(home().path()).find("s3cr3t-pw"), std::string::npos);

    auto full = store::load_server_with_secrets(id);
    ASSERT_TRUE(full);
    EXPECT_EQ((*full)["password"], "s3cr3t-pw");
    EXPECT_FALSE(full->contains("passphrase"));
}

TEST_F(Servers, SavingWithoutTheKeyKeepsTheSecretAndEmptyOrNullRemovesIt) {
    auto saved = store::servers_save(Json{{"name", "a"}, {"password", "pw"}, {"passphrase", "pp"}});
    ASSERT_TRUE(saved);
    std::string id = (*saved)["id"];
    ASSERT_TRUE(store::servers_save(Json{{"id", id}, {"name", "b"}}));
    auto full = store::load_server_with_secrets(id);
    EXPECT_EQ((*full)["password"], "pw");
    EXPECT_EQ((*full)["name"], "b");

    ASSERT_TRUE(store::servers_save(Json{{"id", id}, {"password", ""}}));
    full = store::load_server_with_secrets(id);
    EXPECT_FALSE(full->contains("password"));
    EXPECT_EQ((*full)["passphrase"], "pp");

    ASSERT_TRUE(store::servers_save(Json{{"id", id}, {"passphrase", nullptr}}));
    EXPECT_EQ(secrets_file(*this)[id], Json::object());
}

TEST_F(Servers, ForbiddenPasswordsAreDroppedSilentlyAndOldOnesStay) {
    auto saved = store::servers_save(Json{{"name", "a"}, {"password", "old"}});
    std::string id = (*saved)["id"];
    store::hooks().forbid_saved_passwords = [] { return true; };
    ASSERT_TRUE(store::servers_save(Json{{"id", id}, {"password", "new"}}));
    store::hooks() = {};
    EXPECT_EQ((*store::load_server_with_secrets(id))["password"], "old");
}

TEST_F(Servers, RequiredMasterPasswordRefusesOnlyProfilesWithSecrets) {
    const std::string refusal =
        "Политика администратора требует мастер-пароль: включите его в настройках, прежде чем сохранять пароли";
    store::hooks().require_master_password = [] { return true; };
    EXPECT_TRUE(store::servers_save(Json{{"name", "a"}, {"password", ""}}));
    auto r = store::servers_save(Json{{"name", "b"}, {"passphrase", "x"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), refusal);
    EXPECT_EQ(store::read_json_list("servers.json").size(), 1u);
    store::hooks().master_password_enabled = [] { return true; };
    EXPECT_TRUE(store::servers_save(Json{{"name", "b"}, {"passphrase", "x"}}));
}

TEST_F(Servers, ListingNeverShowsSecrets) {
    write_config("servers.json", R"([{"id":"a","password":"x","passphrase":"y","host":"h"},"odd"])");
    EXPECT_EQ(Json(store::list_servers()), Json::parse(R"([{"id":"a","host":"h"},"odd"])"));
}

TEST_F(Servers, FindServerGivesTheNameOrTheId) {
    write_config("servers.json", R"([{"id":"a","name":"Alpha"},{"id":"b"},{"id":"c","name":""},{"id":"d","name":5}])");
    EXPECT_EQ(store::find_server("a"), "Alpha");
    EXPECT_EQ(store::find_server("b"), "b");
    EXPECT_EQ(store::find_server("c"), "");
    EXPECT_EQ(store::find_server("d"), "d");
    EXPECT_EQ(store::find_server("zz"), "zz");
    write_config("servers.json", "[");
    EXPECT_EQ(store::find_server("a"), "a");
}

TEST_F(Servers, ReorderSetsGroupAndOrderByTheRules) {
    write_config("servers.json",
                 R"([{"id":"a","group":"G","order":1},{"id":"b","group":"G","order":2},{"id":"c","order":3}])");
    auto items = Json::parse(R"([
        {"id":"a","group":"  New\u00a0","order":5},
        {"id":"b","group":"  ","order":2.5},
        {"id":"c","order":-1},
        {"id":"missing","group":"X"},
        {"group":"no id"}
    ])");
    ASSERT_TRUE(store::servers_reorder(items.get<std::vector<Json>>()));
    EXPECT_EQ(Json(store::read_json_list("servers.json")),
              Json::parse(R"([{"id":"a","group":"New","order":5},{"id":"b","order":2},{"id":"c","order":3}])"));
}

TEST_F(Servers, DeleteRemovesTheSecretsEntryAndRewritesBoth) {
    auto saved = store::servers_save(Json{{"name", "a"}, {"password", "pw"}});
    std::string id = (*saved)["id"];
    ASSERT_TRUE(store::servers_delete(id));
    EXPECT_TRUE(store::list_servers().empty());
    EXPECT_EQ(secrets_file(*this), Json::object());
    ASSERT_TRUE(store::servers_delete("nobody"));
    EXPECT_EQ(read_config("servers.json"), "[]");
}

TEST_F(Servers, DamagedSecretsFileStopsTheSaveBeforeAnyWrite) {
    write_config("secrets.json", "{");
    auto r = store::servers_save(Json{{"name", "a"}});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("файл secrets.json повреждён ("));
    EXPECT_FALSE(config_has("servers.json"));
    EXPECT_EQ(read_config("secrets.json"), "{");
}

TEST_F(Servers, NonObjectSecretsFileRefusesAPasswordInsteadOfDroppingIt) {
    write_config("secrets.json", "[1]");
    auto r = store::servers_save(Json{{"name", "a"}, {"password", "pw"}});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("файл secrets.json повреждён ("));
    EXPECT_FALSE(config_has("servers.json"));
    EXPECT_EQ(read_config("secrets.json"), "[1]");

    // Without a secret the profile is saved and the file is written back as it was.
    ASSERT_TRUE(store::servers_save(Json{{"name", "a"}}));
    EXPECT_EQ(store::list_servers().size(), 1u);
    EXPECT_EQ(read_config("secrets.json"), "[\n  1\n]");
}

TEST_F(Servers, DamagedServersFileFailsAfterSecretsAndIsNotTouched) {
    write_config("servers.json", "[{");
    EXPECT_FALSE(store::servers_save(Json{{"name", "a"}}));
    EXPECT_FALSE(store::servers_delete("a"));
    EXPECT_FALSE(store::servers_reorder({}));
    EXPECT_EQ(read_config("servers.json"), "[{");
    EXPECT_TRUE(store::list_servers().empty());
    EXPECT_FALSE(store::load_server_with_secrets("a"));
}

TEST_F(Servers, UnopenableSecretsAreLeftOutWithoutError) {
    write_config("servers.json", R"([{"id":"a","host":"h"}])");
    write_config("secrets.json", R"({"a":{"password":"kr:xyz","passphrase":"plain:cHA="}})");
    auto full = store::load_server_with_secrets("a");
    ASSERT_TRUE(full);
    EXPECT_FALSE(full->contains("password"));
    EXPECT_EQ((*full)["passphrase"], "pp");
    EXPECT_FALSE(store::load_server_with_secrets("b"));
}

TEST_F(Servers, ConcurrentSavesKeepEveryProfileAndSecret) {
    constexpr int kThreads = 6, kEach = 10;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < kEach; ++i)
                ASSERT_TRUE(store::servers_save(Json{{"name", fmt::format("{}-{}", t, i)}, {"password", "pw"}}));
        });
    // Deletions of unknown ids take both locks in the other direction's place; they
    // must neither deadlock nor lose a save.
    std::thread deleter([] {
        for (int i = 0; i < 20; ++i) ASSERT_TRUE(store::servers_delete("nobody"));
    });
    for (auto& th : threads) th.join();
    deleter.join();
    auto list = store::list_servers();
    ASSERT_EQ(list.size(), static_cast<std::size_t>(kThreads * kEach));
    Json secrets = secrets_file(*this);
    for (const auto& p : list) EXPECT_TRUE(secrets[p["id"].get<std::string>()].contains("password"));
}

}  // namespace
