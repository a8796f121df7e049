// The tunnels as the program wires them: the session registry finds the connection,
// the store gives the profile's tunnels, and the connection's handler routes the
// server's forwarded channels through the tunnels' port mapping.
#include <gtest/gtest.h>

#include "harness/sshd.hpp"
#include "ssh/connect.hpp"
#include "ssh/handler.hpp"
#include "store/servers.hpp"
#include "store/store_fixture.hpp"
#include "support/run_co.hpp"
#include "term/hooks.hpp"
#include "term/session.hpp"
#include "tunnel/tunnel_fixture.hpp"
#include "tunnel_integration/peers.hpp"

using namespace vornik;
using namespace vornik::ssh;
using namespace std::chrono_literals;
using vornik::test::run_co;

namespace {

class WiredTunnels : public test::StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        sshd = test::Sshd::start();
        if (!sshd) {
            if (test::under_ci()) FAIL() << "sshd could not start";
            GTEST_SKIP() << "sshd not available";
        }
        tunnel::install_tunnel_hooks();
        ctx = test::accepting_context(tmp);
        ctx.handler = std::make_shared<ConnectionHandler>();
        ConnectParams p = test::key_login(*sshd);
        auto c = run_co(connect_ssh(p, ctx));
        ASSERT_TRUE(c) << c.error().text();
        connection = SshConnection::create("srv-w", {}, *c);
        connection->remote_forwards = ctx.handler->remote_forwards;
        ctx.handler->close_watch.emplace(connection->close_watch());
        auto shell = std::make_shared<term::SshShell>();
        shell->connection = connection;
        shell->stop = [](bool) {};
        term::register_session(state, sid, std::make_shared<term::TerminalSession>(shell));
    }
    void TearDown() override {
        if (connection) connection->raise_close_signal();
        tunnel::close_session_tunnels(app, state, sid);
        StoreTest::TearDown();
    }

    const std::string sid = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";
    std::unique_ptr<test::Sshd> sshd;
    test::TempDir tmp;
    ConnectContext ctx;
    std::shared_ptr<SshConnection> connection;
    test::RecordingHost host;
    app::App app{host};
    std::shared_ptr<app::AppState> state_ptr = std::make_shared<app::AppState>(4);
    app::AppState& state = *state_ptr;
};

bool echoes(int port, const std::string& text) {
    int s = test::connect_loopback(port);
    if (s < 0) return false;
    bool ok = test::send_all(s, text) && test::recv_n(s, text.size()) == text;
    ::close(s);
    return ok;
}

}  // namespace

TEST_F(WiredTunnels, OpenByIdFromTheProfileAndRemoteForwardCarriesData) {
    test::LoopbackServer echo(test::echo);
    int lport = test::free_loopback_port();
    int rport = test::free_loopback_port();
    Json tunnels = Json::array({
        Json{{"id", "web"}, {"type", "local"}, {"localPort", lport}, {"remoteHost", "127.0.0.1"}, {"remotePort", echo.port()}},
        Json{{"id", "back"}, {"type", "remote"}, {"remotePort", rport}, {"localPort", echo.port()}},
    });
    auto saved = store::upsert_server(Json{{"id", "srv-w"}, {"name", "w"}, {"host", "127.0.0.1"}, {"tunnels", tunnels}});
    ASSERT_TRUE(saved) << saved.error().message();

    auto none = run_co(tunnel::tunnel_open(app, state, sid, "missing"));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "Конфиг туннеля не найден");
    auto other = run_co(tunnel::tunnel_open(app, state, "no-such-session", "web"));
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().message(), "Сессия не подключена");
    EXPECT_TRUE(host.events().empty());

    auto web = run_co(tunnel::tunnel_open(app, state, sid, "web"));
    ASSERT_TRUE(web) << web.error().message();
    EXPECT_EQ(*web, Json(nullptr));
    EXPECT_TRUE(echoes(lport, "through the local tunnel"));

    auto back = run_co(tunnel::tunnel_open(app, state, sid, "back"));
    ASSERT_TRUE(back) << back.error().message();
    // A connection made on the server side comes back through the forward to our echo.
    EXPECT_TRUE(echoes(rport, "through the remote forward"));

    // The session's teardown hook stops both and reports each inactive.
    host.clear();
    term::term_hooks().close_session_tunnels(app, state, sid);
    auto ev = host.events();
    EXPECT_EQ(ev.size(), 2u);
    EXPECT_EQ(tunnel::tunnel_list_status(state, sid), Json::array());
}

TEST_F(WiredTunnels, SessionStartOpensEveryListedTunnelInOrder) {
    test::LoopbackServer echo(test::echo);
    int a = test::free_loopback_port();
    int b = test::free_loopback_port();
    Json tunnels = Json::array({
        Json{{"id", "a"}, {"localPort", a}, {"remoteHost", "127.0.0.1"}, {"remotePort", echo.port()}},
        Json{{"id", "bad"}, {"type", "sideways"}},
        Json{{"id", "b"}, {"type", "dynamic"}, {"localPort", b}},
    });
    auto open = term::term_hooks().open_profile_tunnels(app, state_ptr, sid, connection, tunnels);
    run_co(std::move(open));
    auto list = tunnel::tunnel_list_status(state, sid);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0], test::status(sid, "a", true));
    EXPECT_EQ(list[1], test::status(sid, "b", true));
    EXPECT_EQ(list[2], test::status(sid, "bad", false, "неизвестный тип туннеля: \"sideways\""));
    EXPECT_TRUE(echoes(a, "first"));
}
