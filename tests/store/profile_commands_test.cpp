// The profile commands through the real table: arguments in, store effects and
// answers out.
#include <future>

#include <fmt/format.h>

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

// Arguments deeper than a stored file may be never reach a command: the profiles
// saved before stay listed and later saves still work.
TEST_F(ProfileCommands, ArgumentsNestedTooDeepAreRefusedBeforeTheCommand) {
    auto nested = [](std::size_t levels) {
        Json v = Json::array();
        for (std::size_t i = 1; i < levels; ++i) {
            Json outer = Json::array();
            outer.push_back(std::move(v));
            v = std::move(outer);
        }
        return v;
    };
    ASSERT_TRUE(call("servers_save", Json{{"cfg", {{"name", "first"}}}}).ok);
    struct Case {
        const char* command;
        Json args;
        const char* key;
    };
    const Case cases[] = {
        {"servers_save", Json{{"cfg", {{"name", "deep"}, {"x", nested(600)}}}}, "cfg"},
        {"settings_set", Json{{"patch", {{"sftpConcurrency", nested(600)}}}}, "patch"},
        {"layout_set", Json{{"tabs", nested(512)}}, "tabs"},
        {"aux_layout_set", Json{{"layout", nested(5000)}}, "layout"},
    };
    for (const auto& c : cases) {
        auto a = call(c.command, c.args);
        EXPECT_FALSE(a.ok) << c.command;
        EXPECT_EQ(a.value, fmt::format("invalid args `{}` for command `{}`: nesting deeper than 512 levels", c.key,
                                       c.command));
    }
    auto list = call("servers_list", Json::object());
    ASSERT_EQ(list.value.size(), 1u) << list.value;
    EXPECT_EQ(list.value[0]["name"], "first");
    EXPECT_TRUE(call("servers_save", Json{{"cfg", {{"name", "second"}}}}).ok);
    EXPECT_TRUE(call("layout_set", Json{{"tabs", nested(511)}}).ok);
    EXPECT_EQ(call("servers_list", Json::object()).value.size(), 2u);
}

// A port is an integer 1–65535 or absent, and a host a plain name or IP literal:
// anything else is refused on save with a text naming the field, and nothing is stored.
TEST_F(ProfileCommands, ServersSaveRefusesAddressesThatCannotBeConnectedTo) {
    const std::string port_text = "Поле port: порт должен быть целым числом от 1 до 65535";
    const std::string host_prefix = "Поле host: адрес хоста «";
    struct Case {
        const char* what;
        Json cfg;
        std::string error_prefix;
    };
    const Case refused[] = {
        {"port 0", {{"host", "h"}, {"port", 0}}, port_text},
        {"port 65536", {{"host", "h"}, {"port", 65536}}, port_text},
        {"port -1", {{"host", "h"}, {"port", -1}}, port_text},
        {"port 1.5", {{"host", "h"}, {"port", 1.5}}, port_text},
        {"port 22.0", {{"host", "h"}, {"port", 22.0}}, port_text},
        {"port as text", {{"host", "h"}, {"port", "22"}}, port_text},
        {"port true", {{"host", "h"}, {"port", true}}, port_text},
        {"port null", {{"host", "h"}, {"port", nullptr}}, port_text},
        {"telnet port 0", {{"host", "h"}, {"port", 0}, {"connection", "telnet"}}, port_text},
        {"host with NUL", {{"host", std::string("evil.test\0.corp.example", 23)}}, host_prefix + "evil.test\\x00"},
        {"host with a space", {{"host", "web 01"}}, host_prefix + "web\\x2001"},
        {"host as a number", {{"host", 5}}, "Поле host: адрес хоста должен быть текстом"},
    };
    for (const auto& c : refused) {
        Json cfg = c.cfg;
        cfg["name"] = c.what;
        auto a = call("servers_save", Json{{"cfg", cfg}});
        EXPECT_FALSE(a.ok) << c.what;
        ASSERT_TRUE(a.value.is_string()) << c.what << ": " << a.value;
        EXPECT_TRUE(a.value.get<std::string>().starts_with(c.error_prefix)) << c.what << ": " << a.value;
    }
    EXPECT_EQ(call("servers_list", Json::object()).value, Json::array());

    const Json accepted[] = {
        {{"name", "absent"}, {"host", "web.example"}},
        {{"name", "edges"}, {"host", "10.0.0.1"}, {"port", 65535}},
        {{"name", "one"}, {"host", "[::1]"}, {"port", 1}},
        {{"name", "serial"}, {"connection", "serial"}, {"host", ""}, {"port", 0}, {"serial", {{"port", "/dev/ttyS0"}}}},
    };
    for (const auto& cfg : accepted) EXPECT_TRUE(call("servers_save", Json{{"cfg", cfg}}).ok) << cfg;
    EXPECT_EQ(call("servers_list", Json::object()).value.size(), 4u);
}

// A record the interface lists by its members must be an object: every other JSON
// value is refused with a text naming the record and what was sent, and nothing is
// written (not even a secrets entry for a server).
TEST_F(ProfileCommands, SavesRefuseRecordsThatAreNotObjects) {
    struct Kind {
        Json value;
        const char* kind;
    };
    const Kind kinds[] = {
        {Json("web"), "текстом"},       {Json(42), "числом"},  {Json(-1.5), "числом"},
        {Json::array({1, 2}), "массивом"}, {Json(nullptr), "null"}, {Json(true), "логическим значением"},
    };
    struct Command {
        const char* name;
        const char* key;
        const char* record;
        const char* file;
    };
    const Command commands[] = {
        {"servers_save", "cfg", "Профиль сервера", "servers.json"},
        {"snippets_save", "s", "Сниппет", "snippets.json"},
        {"workspaces_save", "p", "Профиль рабочего пространства", "workspaces.json"},
        {"tasks_save", "t", "Задача", "tasks.json"},
    };
    for (const auto& c : commands) {
        for (const auto& k : kinds) {
            auto a = call(c.name, Json{{c.key, k.value}});
            EXPECT_FALSE(a.ok) << c.name << " " << k.value;
            EXPECT_EQ(a.value, fmt::format("{} должен быть объектом JSON, а не {}", c.record, k.kind))
                << c.name << " " << k.value;
        }
        EXPECT_FALSE(config_has(c.file)) << c.name;
    }
    EXPECT_FALSE(config_has("secrets.json"));
    EXPECT_EQ(call("servers_list", Json::object()).value, Json::array());
    EXPECT_TRUE(call("servers_save", Json{{"cfg", Json::object()}}).ok);
    EXPECT_EQ(call("servers_list", Json::object()).value.size(), 1u);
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
