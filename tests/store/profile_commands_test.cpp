// The profile commands through the real table: arguments in, store effects and
// answers out.
#include <future>

#include <gtest/gtest.h>

#include "app/command_table.hpp"
#include "commands/register.hpp"
#include "support/command_call.hpp"
#include "host/host.hpp"
#include "store_fixture.hpp"

using namespace vornik;
using namespace vornik::app;
using namespace std::chrono_literals;
using vornik::test::StoreTest;

namespace {

class ProfileCommands : public StoreTest {
protected:
    test::CommandAnswer call(std::string name, Json args) { return test::call_command(m_table, m_app, std::move(name), std::move(args)); }

    void SetUp() override {
        StoreTest::SetUp();
        m_app.manage(m_state);
    }

    host::HeadlessHost m_host;
    App m_app{m_host};
    CommandTable m_table = commands::build_command_table();
    std::shared_ptr<AppState> m_state = std::make_shared<AppState>(4);
};

TEST_F(ProfileCommands, SettingsSetUpdatesTheLiveLimit) {
    auto a = call("settings_set", Json{{"patch", {{"sftpConcurrency", 7}}}});
    ASSERT_TRUE(a.ok) << a.value;
    EXPECT_EQ(a.value["sftpConcurrency"], 7);
    EXPECT_EQ(m_state->transfers.limit->load(), 7u);
    EXPECT_EQ(call("settings_get", Json::object()).value["sftpConcurrency"], 7);
}

TEST_F(ProfileCommands, ServersRoundTripWithoutSecretsInAnswers) {
    auto saved = call("servers_save", Json{{"cfg", {{"name", "n"}, {"password", "pw"}}}});
    ASSERT_TRUE(saved.ok) << saved.value;
    EXPECT_FALSE(saved.value.contains("password"));
    auto list = call("servers_list", Json::object());
    ASSERT_EQ(list.value.size(), 1u);
    EXPECT_FALSE(list.value[0].contains("password"));
    auto reorder = call("servers_reorder", Json{{"items", {{{"id", saved.value["id"]}, {"group", "G"}}}}});
    EXPECT_TRUE(reorder.ok);
    EXPECT_EQ(reorder.value, nullptr);
    EXPECT_EQ(call("servers_delete", Json{{"id", saved.value["id"]}}).value, nullptr);
    EXPECT_EQ(call("servers_list", Json::object()).value, Json::array());
}

TEST_F(ProfileCommands, SnippetsAndWorkspacesUseTheirKeys) {
    auto s = call("snippets_save", Json{{"s", {{"cmd", "ls"}}}});
    ASSERT_TRUE(s.ok);
    EXPECT_EQ(s.value["id"].get<std::string>().size(), 36u);
    EXPECT_EQ(call("snippets_list", Json::object()).value.size(), 1u);
    EXPECT_TRUE(call("workspaces_save", Json{{"p", {{"id", "w"}}}}).ok);
    EXPECT_EQ(call("workspaces_delete", Json{{"id", "nope"}}).value, nullptr);
    EXPECT_EQ(call("workspaces_list", Json::object()).value, Json::parse(R"([{"id":"w"}])"));
}

TEST_F(ProfileCommands, LayoutsDefaultAndStoreAnyValue) {
    EXPECT_EQ(call("layout_get", Json::object()).value, Json::array());
    EXPECT_EQ(call("aux_layout_get", Json::object()).value, (Json{{"windows", Json::array()}}));
    EXPECT_TRUE(call("layout_set", Json{{"tabs", nullptr}}).ok);
    EXPECT_EQ(call("layout_get", Json::object()).value, nullptr);
    write_config("aux-layout.json", "{damaged");
    EXPECT_EQ(call("aux_layout_get", Json::object()).value, (Json{{"windows", Json::array()}}));
    EXPECT_TRUE(call("aux_layout_set", Json{{"layout", {{"windows", {1}}}}}).ok);
    EXPECT_EQ(call("aux_layout_get", Json::object()).value, (Json{{"windows", {1}}}));
}

TEST_F(ProfileCommands, DamagedListFailsWithTheStoreText) {
    write_config("snippets.json", "[");
    EXPECT_EQ(call("snippets_list", Json::object()).value, Json::array());
    auto a = call("snippets_save", Json{{"s", Json::object()}});
    EXPECT_FALSE(a.ok);
    EXPECT_TRUE(a.value.get<std::string>().starts_with("файл snippets.json повреждён ("));
    EXPECT_EQ(read_config("snippets.json"), "[");
}

}  // namespace
