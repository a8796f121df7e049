#include <gtest/gtest.h>

#include "policy/allow_list.hpp"
#include "policy/log_commands.hpp"
#include "policy/log_fixture.hpp"
#include "policy/session_actions.hpp"
#include "support/run_co.hpp"
#include "tunnel/tunnel_fixture.hpp"

using namespace vornik;
using vornik::test::run_co;
using vornik::test::status;

namespace {

class TunnelOpen : public test::ActionLogTest {
protected:
    void SetUp() override {
        ActionLogTest::SetUp();
        policy::register_session_server(sid, "srv-1");
    }
    void TearDown() override {
        policy::take_session_server(sid);
        ActionLogTest::TearDown();
    }
    std::optional<std::string> open(const Json& config) {
        auto link = links.link(nullptr);
        return run_co(tunnel::open_tunnel(app, state, sid, link, config));
    }
    std::vector<Json> records(const std::string& action) {
        std::vector<Json> out;
        for (auto& r : policy::action_log_list(std::nullopt))
            if (r["action"] == action) out.push_back(r);
        return out;
    }

    const std::string sid = "0b7c4c57-2a4f-4d7e-9d0e-5f6a7b8c9d0e";
    test::RecordingHost host;
    app::App app{host};
    app::AppState state{4};
    test::LinkHolder links;
};

}  // namespace

TEST_F(TunnelOpen, ConfigurationFaultsFailWithStoredErrorEventAndRecord) {
    struct Case {
        Json config;
        std::string error;
    } cases[] = {
        {{{"id", "t"}, {"type", "Local"}}, "неизвестный тип туннеля: \"Local\""},
        {{{"id", "t"}, {"type", 1}}, "неизвестный тип туннеля: 1"},
        {{{"id", "t"}, {"type", Json::array({"local"})}}, "неизвестный тип туннеля: [\"local\"]"},
        // Ports beyond 16 bits are refused, never wrapped onto another port.
        {{{"id", "t"}, {"localPort", 65558}}, "Порт 65558 вне допустимого диапазона 0-65535"},
        {{{"id", "t"}, {"type", "remote"}, {"remotePort", 4294967297ull}}, "Порт 4294967297 вне допустимого диапазона 0-65535"},
        {{{"id", "t"}, {"type", "local"}, {"remotePort", 70000}}, "Порт 70000 вне допустимого диапазона 0-65535"},
    };
    for (auto& c : cases) {
        host.clear();
        EXPECT_EQ(open(c.config), c.error) << c.config.dump();
        auto ev = host.events();
        ASSERT_EQ(ev.size(), 2u) << c.config.dump();
        EXPECT_EQ(ev[0], std::make_pair(std::string("tunnel-status"), status(sid, "t", false)));
        EXPECT_EQ(ev[1], std::make_pair(std::string("tunnel-status"), status(sid, "t", false, c.error)));
        EXPECT_EQ(tunnel::tunnel_list_status(state, sid), Json::array({status(sid, "t", false, c.error)}));
    }
    auto recs = records("tunnel.open");
    ASSERT_EQ(recs.size(), std::size(cases));
    // Newest first.
    EXPECT_EQ(recs.back()["detail"], (Json{{"tunnel", "t"}, {"type", "Local"}, {"localPort", nullptr}, {"remoteHost", nullptr},
                                       {"remotePort", nullptr}}));
    EXPECT_EQ(recs.back()["error"], cases[0].error);
    EXPECT_EQ(recs.back()["ok"], false);
}

TEST_F(TunnelOpen, PolicyRefusalIsLoggedOnceBesideTheOpenRecord) {
    policy::AdminPolicy p;
    p.allowed_hosts = std::vector<std::string>{"allowed.example"};
    policy::testing::override_admin_policy(p);
    auto err = open(Json{{"id", "db"}, {"remoteHost", "db.internal"}, {"remotePort", 5432}});
    ASSERT_TRUE(err);
    EXPECT_EQ(*err, *policy::match_allowed_hosts("db.internal"));
    auto deny = records("policy.deny");
    ASSERT_EQ(deny.size(), 1u);
    EXPECT_EQ(deny[0]["detail"], (Json{{"host", "db.internal"}, {"what", "туннель"}}));
    auto open_recs = records("tunnel.open");
    ASSERT_EQ(open_recs.size(), 1u);
    EXPECT_EQ(open_recs[0]["error"], *err);
    EXPECT_EQ(open_recs[0]["detail"]["remotePort"], 5432);
}

TEST_F(TunnelOpen, CloseAlwaysReportsInactiveAndRemovesOnlyItsEntry) {
    // No entry at all: still one inactive status.
    tunnel::stop_tunnel(app, state, "nobody", "x");
    EXPECT_EQ(host.events(), (std::vector<std::pair<std::string, Json>>{{"tunnel-status", status("nobody", "x", false)}}));
    EXPECT_EQ(tunnel::tunnel_list_status(state, "nobody"), Json::array());
    open(Json{{"id", "a"}, {"type", "bad"}});
    open(Json{{"id", "b"}, {"type", "bad"}});
    EXPECT_EQ(tunnel::tunnel_list_status(state, sid).size(), 2u);
    tunnel::stop_tunnel(app, state, sid, "a");
    EXPECT_EQ(tunnel::tunnel_list_status(state, sid), Json::array({status(sid, "b", false, "неизвестный тип туннеля: \"bad\"")}));
    host.clear();
    tunnel::close_session_tunnels(app, state, sid);
    EXPECT_EQ(host.events(), (std::vector<std::pair<std::string, Json>>{{"tunnel-status", status(sid, "b", false)}}));
    EXPECT_EQ(tunnel::tunnel_list_status(state, sid), Json::array());
}

TEST_F(TunnelOpen, CommandRefusalsLeaveNoTrace) {
    // No SSH connection behind the session: no entry, no event, no record.
    auto r = run_co(tunnel::tunnel_open(app, state, sid, "t"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Сессия не подключена");
    EXPECT_TRUE(host.events().empty());
    EXPECT_TRUE(records("tunnel.open").empty());
}
