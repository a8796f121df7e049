// The console commands through the real table: what the dispatcher refuses in `params`.
#include <gtest/gtest.h>

#include "app/command_table.hpp"
#include "commands/register.hpp"
#include "host/host.hpp"
#include "support/command_call.hpp"

using namespace vornik;
using namespace vornik::app;

namespace {

class DbCommands : public ::testing::Test {
protected:
    test::CommandAnswer call(std::string name, Json args) { return test::call_command(m_table, m_app, std::move(name), std::move(args)); }
    void SetUp() override { m_app.manage(m_state); }

    host::HeadlessHost m_host;
    App m_app{m_host};
    CommandTable m_table = commands::build_command_table();
    std::shared_ptr<AppState> m_state = std::make_shared<AppState>(4);
};

TEST_F(DbCommands, ParamsFaultsAreArgumentErrors) {
    const std::string lead = "invalid args `params` for command `db_open`: ";
    struct Case {
        Json params;
        std::string error;  // empty: decoded (then refused for the unknown session)
    };
    const Case cases[] = {
        {Json{{"host", "h"}}, lead + "missing field `kind`"},
        {Json{{"kind", "oracle"}},
         lead + "unknown variant `oracle`, expected one of `postgres`, `mysql`, `mssql`, `sqlite`, `mongo` or `redis`"},
        {Json{{"kind", 3}}, lead + "invalid type: integer `3`, expected enum DbKind"},
        {Json{{"kind", "redis"}, {"port", 70000}}, lead + "invalid value: integer `70000`, expected u16"},
        {Json{{"kind", "redis"}, {"port", -1}}, lead + "invalid value: integer `-1`, expected u16"},
        {Json{{"kind", "redis"}, {"user", 5}}, lead + "invalid type: integer `5`, expected a string"},
        {Json{{"kind", "redis"}, {"port", nullptr}, {"user", nullptr}, {"extra", 1}}, ""},
    };
    for (const auto& c : cases) {
        auto a = call("db_open", Json{{"sessionId", "s"}, {"params", c.params}});
        ASSERT_FALSE(a.ok) << c.params.dump();
        EXPECT_EQ(a.value, Json(c.error.empty() ? "Сессия не подключена" : c.error)) << c.params.dump();
    }
    auto no_params = call("db_open", Json{{"sessionId", "s"}});
    EXPECT_EQ(no_params.value, Json("invalid args `params` for command `db_open`: command db_open missing required key params"));
}

TEST_F(DbCommands, UnknownConsoles) {
    EXPECT_EQ(call("db_query", Json{{"id", "db-x"}, {"text", "SELECT 1"}}).value, Json("Соединение с базой закрыто"));
    EXPECT_EQ(call("db_cancel", Json{{"id", "db-x"}}).value, Json(false));
    EXPECT_TRUE(call("db_close", Json{{"id", "db-x"}}).value.is_null());
    EXPECT_TRUE(call("db_current", Json{{"sessionId", "s"}}).value.is_null());
}

}  // namespace
