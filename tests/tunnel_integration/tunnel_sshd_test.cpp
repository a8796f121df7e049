#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/process.hpp"
#include "harness/sshd.hpp"
#include "policy/policy.hpp"
#include "ssh/connect.hpp"
#include "support/run_co.hpp"
#include "support/temp_dir.hpp"
#include "tunnel/tunnel_fixture.hpp"
#include "tunnel_integration/peers.hpp"

using namespace vornik;
using namespace vornik::ssh;
using namespace std::chrono_literals;
using vornik::test::run_co;
using vornik::test::status;

namespace {

std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
    return s;
}

// Waits (bounded) until `cond` holds.
template <typename F>
bool eventually(F cond, std::chrono::milliseconds limit = 10s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return cond();
}

std::string socks_connect_ipv4(int port, std::uint16_t target_port) {
    std::string r;
    r += std::string("\x05\x01\x00", 3);
    r += std::string("\x05\x01\x00\x01\x7f\x00\x00\x01", 8);
    r.push_back(static_cast<char>(target_port >> 8));
    r.push_back(static_cast<char>(target_port & 0xff));
    return r;
}

const std::string kOkReply("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10);

class TunnelSshd : public ::testing::Test {
protected:
    void SetUp() override {
        sshd = test::Sshd::start();
        if (!sshd) {
            if (test::under_ci()) FAIL() << "sshd could not start";
            GTEST_SKIP() << "sshd not available";
        }
        ctx = test::accepting_context(tmp);
        ConnectParams p = test::key_login(*sshd);
        auto c = run_co(connect_ssh(p, ctx));
        ASSERT_TRUE(c) << c.error().text();
        client = *c;
    }
    void TearDown() override {
        tunnel::close_session_tunnels(app, state, sid);
        policy::testing::override_admin_policy(std::nullopt);
        tunnel::tunnel_settings() = {};
    }

    std::optional<std::string> open(const Json& config) {
        auto link = links.link(client);
        return run_co(tunnel::open_tunnel(app, state, sid, link, config));
    }

    const std::string sid = "5d0c1f3e-8a2b-4c6d-9e0f-1a2b3c4d5e6f";
    std::unique_ptr<test::Sshd> sshd;
    test::TempDir tmp;
    ConnectContext ctx;
    std::shared_ptr<SshClient> client;
    test::RecordingHost host;
    app::App app{host};
    app::AppState state{4};
    test::LinkHolder links;
};

}  // namespace

TEST_F(TunnelSshd, LocalTunnelRelaysBothWaysAndOutlivesItsListener) {
    test::LoopbackServer echo(test::echo);
    int port = test::free_loopback_port();
    Json config{{"id", "l"}, {"localPort", port}, {"remoteHost", "127.0.0.1"}, {"remotePort", echo.port()}};
    ASSERT_EQ(open(config), std::nullopt);
    EXPECT_EQ(host.events(), (std::vector<std::pair<std::string, Json>>{{"tunnel-status", status(sid, "l", false)},
                                                                         {"tunnel-status", status(sid, "l", true)}}));
    EXPECT_EQ(tunnel::tunnel_list_status(state, sid), Json::array({status(sid, "l", true)}));

    // A large exchange with half-close: our end of data reaches the echo server, whose
    // end of data comes back after everything it echoed.
    int a = test::connect_loopback(port);
    ASSERT_GE(a, 0);
    auto data = pattern(3 * 1024 * 1024 + 17);
    std::thread writer([&] {
        test::send_all(a, data);
        ::shutdown(a, SHUT_WR);
    });
    bool ended = false;
    auto back = test::recv_to_end(a, &ended);
    writer.join();
    ::close(a);
    EXPECT_TRUE(ended);
    EXPECT_EQ(back.size(), data.size());
    EXPECT_TRUE(back == data);

    // Stopping the tunnel closes the listener, not the connections it handed on.
    int b = test::connect_loopback(port);
    ASSERT_GE(b, 0);
    ASSERT_TRUE(test::send_all(b, "ping"));
    EXPECT_EQ(test::recv_n(b, 4), "ping");
    host.clear();
    // A user's stop is reported once the port is closed: a connection right after the
    // report is refused, not taken in by a listener on its way out and reset.
    run_co(tunnel::close_tunnel(app, state, sid, "l"));
    EXPECT_EQ(host.events(), (std::vector<std::pair<std::string, Json>>{{"tunnel-status", status(sid, "l", false)}}));
    {
        int c = test::connect_loopback(port);
        EXPECT_LT(c, 0) << "the stopped tunnel's port still took a connection";
        if (c >= 0) ::close(c);
    }
    ASSERT_TRUE(test::send_all(b, "still"));
    EXPECT_EQ(test::recv_n(b, 5), "still");
    EXPECT_EQ(tunnel::tunnel_list_status(state, sid), Json::array());

    // The session's close ends that connection too.
    links.close.first.cancel();
    bool b_ended = false;
    test::recv_to_end(b, &b_ended);
    EXPECT_TRUE(b_ended);
    ::close(b);
}

TEST_F(TunnelSshd, ReopeningStopsThePreviousInstanceFirst) {
    test::LoopbackServer echo(test::echo);
    int port = test::free_loopback_port();
    Json config{{"id", "l"}, {"localPort", port}, {"remoteHost", "127.0.0.1"}, {"remotePort", echo.port()}};
    ASSERT_EQ(open(config), std::nullopt);
    host.clear();
    // The same port again: the first listener must be gone before the second binds.
    ASSERT_EQ(open(config), std::nullopt);
    EXPECT_EQ(host.events(), (std::vector<std::pair<std::string, Json>>{{"tunnel-status", status(sid, "l", false)},
                                                                         {"tunnel-status", status(sid, "l", true)}}));
    int a = test::connect_loopback(port);
    ASSERT_GE(a, 0);
    ASSERT_TRUE(test::send_all(a, "again"));
    EXPECT_EQ(test::recv_n(a, 5), "again");
    ::close(a);
}

TEST_F(TunnelSshd, TakenPortAndUnreachableTargetFailTheirOwnWay) {
    int port = 0;
    int taken = test::loopback_listener(port);
    auto err = open(Json{{"id", "busy"}, {"localPort", port}, {"remoteHost", "127.0.0.1"}, {"remotePort", 1}});
    ::close(taken);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err->starts_with(fmt::format("Не удалось занять порт {}: ", port))) << *err;
    EXPECT_EQ(tunnel::tunnel_list_status(state, sid), Json::array({status(sid, "busy", false, *err)}));

    // A target the server cannot reach: the accepted connection is simply closed.
    int closed_port = test::free_loopback_port();
    int lport = test::free_loopback_port();
    ASSERT_EQ(open(Json{{"id", "dead"}, {"localPort", lport}, {"remoteHost", "127.0.0.1"}, {"remotePort", closed_port}}),
              std::nullopt);
    int a = test::connect_loopback(lport);
    ASSERT_GE(a, 0);
    bool ended = false;
    EXPECT_EQ(test::recv_to_end(a, &ended), "");
    EXPECT_TRUE(ended);
    ::close(a);
}

TEST_F(TunnelSshd, DynamicTunnelServesCurlAndAnswersEveryRefusal) {
    test::LoopbackServer web(test::http_hello);
    int port = test::free_loopback_port();
    ASSERT_EQ(open(Json{{"id", "d"}, {"type", "dynamic"}, {"localPort", port}}), std::nullopt);
    auto curl = run_capture({"curl", "-s", "--max-time", "20", "--socks5-hostname", fmt::format("127.0.0.1:{}", port),
                             fmt::format("http://localhost:{}/x", web.port())},
                            {}, 30000ms);
    ASSERT_TRUE(curl) << curl.error().message();
    EXPECT_EQ(curl->code, 0) << curl->err;
    EXPECT_EQ(curl->out, "tunnelled");

    auto exchange = [&](const std::string& bytes_out) {
        int s = test::connect_loopback(port);
        EXPECT_GE(s, 0);
        test::send_all(s, bytes_out);
        auto got = test::recv_to_end(s);
        ::close(s);
        return got;
    };
    // Nothing listens on the target: 05 05.
    int closed_port = test::free_loopback_port();
    EXPECT_EQ(exchange(socks_connect_ipv4(port, static_cast<std::uint16_t>(closed_port))),
              std::string("\x05\x00", 2) + std::string("\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00", 10));
    // BIND is not served as CONNECT: 05 07.
    EXPECT_EQ(exchange(std::string("\x05\x01\x00\x05\x02\x00\x01\x7f\x00\x00\x01\x00\x50", 13)),
              std::string("\x05\x00", 2) + std::string("\x05\x07\x00\x01\x00\x00\x00\x00\x00\x00", 10));
    // A SOCKS4 client gets nothing at all.
    EXPECT_EQ(exchange(std::string("\x04\x01\x00\x50\x7f\x00\x00\x01\x00", 9)), "");
    // A target outside the allow-list: 05 02, without touching the network.
    policy::AdminPolicy p;
    p.allowed_hosts = std::vector<std::string>{"localhost"};
    policy::testing::override_admin_policy(p);
    EXPECT_EQ(exchange(socks_connect_ipv4(port, 80)),
              std::string("\x05\x00", 2) + std::string("\x05\x02\x00\x01\x00\x00\x00\x00\x00\x00", 10));
}

TEST_F(TunnelSshd, SilentSocksClientIsDroppedAfterTheHandshakeLimit) {
    tunnel::tunnel_settings().socks_handshake = 300ms;
    int port = test::free_loopback_port();
    ASSERT_EQ(open(Json{{"id", "d"}, {"type", "dynamic"}, {"localPort", port}}), std::nullopt);
    int s = test::connect_loopback(port);
    ASSERT_GE(s, 0);
    ASSERT_TRUE(test::send_all(s, std::string("\x05\x01", 2)));  // the methods never come
    bool ended = false;
    EXPECT_EQ(test::recv_to_end(s, &ended), "");
    EXPECT_TRUE(ended);
    ::close(s);
}

TEST_F(TunnelSshd, SocksCopyEndsWithTheSessionNotWithTheTunnel) {
    test::LoopbackServer echo(test::echo);
    int port = test::free_loopback_port();
    ASSERT_EQ(open(Json{{"id", "d"}, {"type", "dynamic"}, {"localPort", port}}), std::nullopt);
    int s = test::connect_loopback(port);
    ASSERT_GE(s, 0);
    // The first data rides in the same segment as the request.
    ASSERT_TRUE(test::send_all(s, socks_connect_ipv4(port, static_cast<std::uint16_t>(echo.port())) + "early"));
    EXPECT_EQ(test::recv_n(s, 2 + 10 + 5), std::string("\x05\x00", 2) + kOkReply + "early");
    tunnel::stop_tunnel(app, state, sid, "d");
    ASSERT_TRUE(test::send_all(s, "after"));
    EXPECT_EQ(test::recv_n(s, 5), "after");
    links.close.first.cancel();
    bool ended = false;
    test::recv_to_end(s, &ended);
    EXPECT_TRUE(ended);
    ::close(s);
}

TEST_F(TunnelSshd, RemoteForwardListensOnTheServerUntilStopped) {
    int rport = test::free_loopback_port();
    ASSERT_EQ(open(Json{{"id", "r"}, {"type", "remote"}, {"remotePort", rport}, {"localPort", 5555}}), std::nullopt);
    EXPECT_EQ(links.forwards->snapshot(), (std::map<std::uint32_t, std::uint16_t>{{static_cast<std::uint32_t>(rport), 5555}}));
    EXPECT_EQ(tunnel::tunnel_list_status(state, sid), Json::array({status(sid, "r", true)}));
    // The server (on this machine) now listens on the port.
    int c = test::connect_loopback(rport);
    EXPECT_GE(c, 0);
    if (c >= 0) ::close(c);

    tunnel::stop_tunnel(app, state, sid, "r");
    EXPECT_TRUE(eventually([&] { return links.forwards->snapshot().empty(); }));
    EXPECT_TRUE(eventually([&] {
        int d = test::connect_loopback(rport);
        if (d >= 0) ::close(d);
        return d < 0;
    }));
    // The connection still serves global requests after the withdrawal.
    ASSERT_EQ(open(Json{{"id", "r2"}, {"type", "remote"}, {"remotePort", rport}, {"localPort", 1}}), std::nullopt);
}

TEST_F(TunnelSshd, RefusedRemoteForwardLeavesNoMapping) {
    // sshd itself holds its own port, so the server cannot listen there.
    auto err = open(Json{{"id", "r"}, {"type", "remote"}, {"remotePort", sshd->port()}, {"localPort", 7}});
    ASSERT_TRUE(err);
    EXPECT_TRUE(err->starts_with("Remote-форвард не удался: ")) << *err;
    EXPECT_TRUE(links.forwards->snapshot().empty());
    EXPECT_EQ(tunnel::tunnel_list_status(state, sid), Json::array({status(sid, "r", false, *err)}));
}

TEST_F(TunnelSshd, RemoteForwardAfterKeepaliveProbesStillReachesTheServer) {
    // Keepalive probes are global requests too; their answers must not be taken for
    // the forward's.
    ConnectContext quick = ctx;
    quick.keepalive.interval = 100ms;
    // Many probes in flight, but a server this machine leaves unscheduled for a second
    // is not taken for dead: the answers' sorting is what this checks.
    quick.keepalive.max_unanswered = 50;
    ConnectParams p = test::key_login(*sshd);
    auto c = run_co(connect_ssh(p, quick));
    ASSERT_TRUE(c) << c.error().text();
    client = *c;
    std::this_thread::sleep_for(600ms);
    for (int round = 0; round < 3; ++round) {
        int rport = test::free_loopback_port();
        ASSERT_EQ(open(Json{{"id", "r"}, {"type", "remote"}, {"remotePort", rport}, {"localPort", 1}}), std::nullopt) << round;
        EXPECT_TRUE(eventually([&] {
            int d = test::connect_loopback(rport);
            if (d >= 0) ::close(d);
            return d >= 0;
        }, 3s)) << round;
        tunnel::stop_tunnel(app, state, sid, "r");
        EXPECT_TRUE(eventually([&] {
            int d = test::connect_loopback(rport);
            if (d >= 0) ::close(d);
            return d < 0;
        }, 3s)) << round;
        std::this_thread::sleep_for(300ms);
    }
}
