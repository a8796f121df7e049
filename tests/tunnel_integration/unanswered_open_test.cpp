// A server that never answers channel opens: a SOCKS5 client learns it as reply 04
// once the channel-open limit has passed, and a local tunnel's client is closed.
#include <gtest/gtest.h>

#include "harness/script_server.hpp"
#include "harness/sshd.hpp"
#include "ssh/connect.hpp"
#include "support/run_co.hpp"
#include "support/temp_dir.hpp"
#include "tunnel/tunnel_fixture.hpp"
#include "tunnel_integration/peers.hpp"

using namespace vornik;
using namespace vornik::ssh;
using namespace std::chrono_literals;
using vornik::test::run_co;

TEST(UnansweredChannelOpen, SocksClientGetsHostUnreachableAndLocalClientIsClosed) {
    const test::KbdRound round{{{"Password: ", false}}, {"s3cret"}};
    auto server = test::ScriptServer::start({{round}, "", test::ScriptOptions::Channels::Ignore});
    ASSERT_TRUE(server) << "the scripted server did not start";
    test::TempDir tmp;
    ConnectContext ctx = test::accepting_context(tmp);
    ctx.channel_open_limit = 500ms;
    ConnectParams p;
    p.host = "127.0.0.1";
    p.port = static_cast<std::uint16_t>(server->port());
    p.user = "tester";
    p.password = Secret("s3cret");
    auto c = run_co(connect_ssh(p, ctx));
    ASSERT_TRUE(c) << c.error().text();

    test::RecordingHost host;
    app::App app{host};
    app::AppState state{4};
    test::LinkHolder links;
    auto link = links.link(*c);
    const std::string sid = "3c2b1a09-8f7e-4d6c-9b5a-4f3e2d1c0b9a";
    int dport = test::free_loopback_port();
    int lport = test::free_loopback_port();
    ASSERT_EQ(run_co(tunnel::open_tunnel(app, state, sid, link, Json{{"id", "d"}, {"type", "dynamic"}, {"localPort", dport}})),
              std::nullopt);
    ASSERT_EQ(run_co(tunnel::open_tunnel(app, state, sid, link,
                                         Json{{"id", "l"}, {"localPort", lport}, {"remoteHost", "10.0.0.5"}, {"remotePort", 80}})),
              std::nullopt);

    int s = test::connect_loopback(dport);
    ASSERT_GE(s, 0);
    ASSERT_TRUE(test::send_all(s, std::string("\x05\x01\x00\x05\x01\x00\x03\x04host\x00\x50", 14)));
    EXPECT_EQ(test::recv_to_end(s), std::string("\x05\x00", 2) + std::string("\x05\x04\x00\x01\x00\x00\x00\x00\x00\x00", 10));
    ::close(s);

    int l = test::connect_loopback(lport);
    ASSERT_GE(l, 0);
    bool ended = false;
    EXPECT_EQ(test::recv_to_end(l, &ended), "");
    EXPECT_TRUE(ended);
    ::close(l);
    tunnel::close_session_tunnels(app, state, sid);
}
