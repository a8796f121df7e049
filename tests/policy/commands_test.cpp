// The policy and action-log commands through the real command table.
#include <future>

#include <gtest/gtest.h>

#include "app/command_table.hpp"
#include "commands/register.hpp"
#include "host/host.hpp"
#include "log_fixture.hpp"

using namespace vornik;
using namespace vornik::app;
using namespace std::chrono_literals;

namespace {

class ObservabilityCommands : public test::ActionLogTest {
public:
    host::HeadlessHost host;
    App app{host};
    CommandTable table = commands::build_command_table();

    // The reply as {ok, value}; fails the test when it does not come within the bound.
    std::pair<bool, Json> call(const std::string& name, Json payload) {
        auto p = std::make_shared<std::promise<std::pair<bool, std::string>>>();
        auto f = p->get_future();
        auto once = std::make_shared<std::atomic<bool>>(false);
        CommandRequest req{name, std::move(payload), WindowRef{"main"}, CommandReply([p, once](bool ok, std::string t) {
                               if (!once->exchange(true)) p->set_value({ok, std::move(t)});
                           })};
        handle_request(table, app, std::move(req));
        if (f.wait_for(10s) != std::future_status::ready) {
            ADD_FAILURE() << name << " did not answer";
            return {false, Json()};
        }
        auto [ok, text] = f.get();
        return {ok, Json::parse(text)};
    }
};

TEST_F(ObservabilityCommands, ListVerifyExportAndStatusAnswer) {
    for (int i = 0; i < 3; ++i) append("x", Json{{"i", i}});
    auto [ok, list] = call("action_log_list", Json{{"limit", 2}});
    ASSERT_TRUE(ok) << list;
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["seq"], 3);
    EXPECT_EQ(call("action_log_list", Json{{"limit", nullptr}}).second.size(), 3u);

    auto bad = call("action_log_list", Json{{"limit", -1}});
    EXPECT_FALSE(bad.first);
    EXPECT_NE(bad.second.get<std::string>().find("`limit`"), std::string::npos) << bad.second;

    EXPECT_EQ(call("action_log_verify", Json::object()).second, (Json{{"count", 3}, {"files", 1}, {"ok", true}}));
    auto target = dir.path() / "copy.jsonl";
    EXPECT_EQ(call("action_log_export", Json{{"path", target.string()}}).second, 3);
    auto status = call("action_log_status", Json::object());
    EXPECT_TRUE(status.first);
    EXPECT_EQ(status.second["enabled"], true);
}

TEST_F(ObservabilityCommands, PolicyStatusAnswersThePolicyObject) {
    policy::AdminPolicy p;
    p.forbid_local_terminal = true;
    p.settings = Json{{"offline", true}};
    policy::testing::override_admin_policy(p);
    auto [ok, status] = call("policy_status", Json::object());
    EXPECT_TRUE(ok);
    EXPECT_EQ(status, policy::policy_to_json(p));
    EXPECT_EQ(status["locked"], Json::array({"offline"}));
    EXPECT_EQ(policy::forced_settings(), (Json{{"offline", true}}));
}

}  // namespace
