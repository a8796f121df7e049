// Server-opened channels against Debian's sshd: the forwarded agent answers a remote
// ssh-add, remote port forwards reach a local port (and half-close like TCP), and
// batch connections refuse what nobody confirmed.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "harness/sshd.hpp"
#include "ssh/batch.hpp"
#include "ssh/connect.hpp"
#include "ssh/connection.hpp"
#include "ssh/handler.hpp"
#include "support/loopback_peers.hpp"
#include "support/run_co.hpp"
#include "support/temp_dir.hpp"

using namespace vornik;
using namespace vornik::ssh;
using namespace std::chrono_literals;
using vornik::test::run_co;

namespace {

// A private ssh-agent for one test, killed at the end.
struct Agent {
    int pid = 0;
    std::string sock;
    explicit Agent(const std::filesystem::path& dir) {
        sock = (dir / "agent.sock").string();
        auto out = test::run_ok({"ssh-agent", "-s", "-a", sock});
        auto at = out.find("SSH_AGENT_PID=");
        if (at != std::string::npos) pid = std::atoi(out.c_str() + at + 14);
        ::setenv("SSH_AUTH_SOCK", sock.c_str(), 1);
    }
    ~Agent() {
        ::unsetenv("SSH_AUTH_SOCK");
        if (pid > 0) ::kill(pid, SIGTERM);
    }
};

int tcp_connect(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::string read_to_eof(int fd) {
    std::string out;
    char buf[4096];
    while (true) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

// Accepts one connection, echoes it until end of file, then closes.
struct EchoServer {
    int listener = -1;
    std::uint16_t port = 0;
    std::thread thread;
    // `first_byte_back`: answer the first byte at once, then wait for the end.
    explicit EchoServer(bool first_byte_back = false) {
        listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listener, 4);
        socklen_t len = sizeof a;
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        thread = std::thread([this, first_byte_back] {
            int c = ::accept(listener, nullptr, nullptr);
            if (c < 0) return;
            timeval tv{10, 0};
            ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            if (first_byte_back) {
                char b;
                if (::recv(c, &b, 1, 0) == 1) ::send(c, &b, 1, MSG_NOSIGNAL);
            }
            auto got = read_to_eof(c);
            ::send(c, got.data(), got.size(), MSG_NOSIGNAL);
            ::close(c);
        });
    }
    ~EchoServer() {
        ::shutdown(listener, SHUT_RDWR);
        ::close(listener);
        if (thread.joinable()) thread.join();
    }
};

// Runs `command` on a channel of our own (agent forwarding belongs to one channel).
asio::awaitable<std::string> exec_and_read(Channel& ch, const std::string& command_ref) {
    std::string command = command_ref;
    int id = ch.id();
    auto op = [id, command](SshLoop& l, bool) -> std::optional<int> {
        int rc = ssh_channel_request_exec(l.channel(id), command.c_str());
        if (rc == SSH_AGAIN) return std::nullopt;
        return rc;
    };
    co_await ch.loop()->call<int>(std::move(op));
    std::string out;
    while (true) {
        auto r = co_await ch.read_some();
        if (!r || r->empty()) break;
        out += *r;
    }
    co_return out;
}

class ForwardingTest : public ::testing::Test {
protected:
    void SetUp() override {
        sshd = test::Sshd::start();
        if (!sshd) {
            if (test::under_ci()) FAIL() << "sshd could not start";
            GTEST_SKIP() << "sshd not available";
        }
        ctx = test::accepting_context(tmp);
        ctx.handler = std::make_shared<ConnectionHandler>();
    }
    ConnectParams key_params() {
        ConnectParams p = test::key_login(*sshd);
        return p;
    }
    Json key_profile() {
        return Json{{"host", "127.0.0.1"}, {"port", sshd->port()}, {"username", sshd->user()},
                    {"authType", "key"},   {"privateKeyPath", sshd->client_key()}};
    }
    std::unique_ptr<test::Sshd> sshd;
    test::TempDir tmp;
    ConnectContext ctx;
};

}  // namespace

TEST_F(ForwardingTest, ForwardedAgentAnswersARemoteSshAddOnlyWhenAsked) {
    Agent agent(tmp.path());
    test::run_ok({"ssh-add", "-q", sshd->client_key()});
    auto c = run_co(connect_ssh(key_params(), ctx));
    ASSERT_TRUE(c) << c.error().text();
    auto fp = test::key_fingerprint(sshd->client_key() + ".pub");

    ctx.handler->agent_forward->store(true);
    auto ch = run_co(open_session_channel(**c));
    ASSERT_TRUE(ch) << ch.error().message();
    auto asked = run_co(request_agent_forwarding(**ch));
    ASSERT_TRUE(asked) << asked.error().message();
    auto listed = run_co(exec_and_read(**ch, "ssh-add -l"));
    EXPECT_NE(listed.find(fp), std::string::npos) << listed;

    // Agent channels of a connection that did not ask are refused.
    ctx.handler->agent_forward->store(false);
    auto ch2 = run_co(open_session_channel(**c));
    ASSERT_TRUE(ch2);
    ASSERT_TRUE(run_co(request_agent_forwarding(**ch2)));
    auto refused = run_co(exec_and_read(**ch2, "ssh-add -l 2>&1; echo rc=$?"));
    EXPECT_EQ(refused.find(fp), std::string::npos) << refused;
    EXPECT_EQ(refused.find("rc=0"), std::string::npos) << refused;
}

TEST_F(ForwardingTest, RemoteForwardReachesTheMappedLocalPortAndHalfCloses) {
    auto c = run_co(connect_ssh(key_params(), ctx));
    ASSERT_TRUE(c) << c.error().text();
    auto bound = run_co(listen_remote_forward(**c, "127.0.0.1", 0));
    ASSERT_TRUE(bound) << bound.error().message();
    ASSERT_NE(*bound, 0);
    {
        EchoServer echo;
        ctx.handler->remote_forwards->add(*bound, echo.port);
        int fd = tcp_connect(*bound);
        ASSERT_GE(fd, 0);
        std::string msg = "ping through the tunnel";
        ::send(fd, msg.data(), msg.size(), MSG_NOSIGNAL);
        // Our end of file reaches the local program, whose answer still comes back.
        ::shutdown(fd, SHUT_WR);
        EXPECT_EQ(read_to_eof(fd), msg);
        ::close(fd);
    }
    // Without a mapping the forwarded channel is released: the remote client sees the end.
    ctx.handler->remote_forwards->remove(*bound);
    int fd = tcp_connect(*bound);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(read_to_eof(fd), "");
    ::close(fd);
    EXPECT_TRUE(run_co(cancel_remote_forward(**c, "127.0.0.1", *bound)));
}

TEST_F(ForwardingTest, BatchNeedsConfirmedKeysAndNeverAsks) {
    auto storage = file_known_hosts_storage((tmp / "batch_hosts.json").string());
    HopChain chain{key_profile()};
    auto key = fmt::format("127.0.0.1:{}", sshd->port());
    auto refused = prepare_batch_connection(chain, storage);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              fmt::format("ключ хоста {} не подтверждён - подключитесь к нему обычным способом один раз", key));

    // A stale key passes the preparation but fails the handshake without a question.
    ASSERT_TRUE(remember_host_key(storage, key, "SHA256:stale"));
    EXPECT_TRUE(prepare_batch_connection(chain, storage));
    auto bctx = batch_connect_context();
    bctx.known_hosts = storage;
    auto stale = run_co(connect_batch(chain, bctx));
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().kind(), SshError::Kind::Connect);

    ASSERT_TRUE(remember_host_key(storage, key, test::key_fingerprint(sshd->host_key_pub())));
    auto c = run_co(connect_batch(chain, bctx));
    ASSERT_TRUE(c) << c.error().text();
    auto r = run_co(run_remote_command(**c, "echo batch"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->stdout_text, "batch\n");

    // A key file with a passphrase that is not saved cannot be asked for.
    auto locked = key_profile();
    locked["privateKeyPath"] = sshd->encrypted_client_key();
    auto no_answer = run_co(connect_batch(HopChain{locked}, bctx));
    ASSERT_FALSE(no_answer);
    EXPECT_EQ(no_answer.error().kind(), SshError::Kind::Key);
    HopChain empty;
    auto none = run_co(connect_batch(empty, bctx));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().text(), "Пустая цепочка хостов");
}

TEST_F(ForwardingTest, CloseSignalCutsForwardedConnections) {
    auto conn = SshConnection::create("srv", {}, nullptr);
    ctx.handler = connection_handler_for(*conn);
    auto c = run_co(connect_ssh(key_params(), ctx));
    ASSERT_TRUE(c) << c.error().text();
    conn->client = *c;
    auto bound = run_co(listen_remote_forward(**c, "127.0.0.1", 0));
    ASSERT_TRUE(bound) << bound.error().message();
    EchoServer local(true);
    conn->remote_forwards->add(*bound, local.port);
    int fd = tcp_connect(*bound);
    ASSERT_GE(fd, 0);
    ::send(fd, "x", 1, MSG_NOSIGNAL);
    char byte;
    ASSERT_EQ(::recv(fd, &byte, 1, 0), 1);  // the relay runs
    conn->raise_close_signal();
    // The end of the relay reaches the remote client as end of file, not as silence.
    EXPECT_EQ(::recv(fd, &byte, 1, 0), 0);
    ::close(fd);
    // The connection ends here, before the echo server it relayed to, so no relay task
    // or loop thread is left running into the program's exit.
    auto client = std::move(conn->client);
    disconnect_connection({}, client);
}

TEST_F(ForwardingTest, InteractiveWalkKeepsEveryHopHandleFirstHopFirst) {
    auto target = key_params();
    target.jumps = {key_params(), key_params()};
    auto chain = run_co(connect_ssh_with_hops(target, ctx));
    ASSERT_TRUE(chain) << chain.error().text();
    ASSERT_EQ(chain->hops.size(), 2u);
    for (auto& hop : chain->hops) {
        auto r = run_co(run_remote_command(*hop, "echo hop"));
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(r->stdout_text, "hop\n");
    }
    auto r = run_co(run_remote_command(*chain->client, "echo target"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->stdout_text, "target\n");
    // The desktops' orderly end: target first, then the hops; nothing is left alive.
    disconnect_connection(chain->hops, chain->client);
    EXPECT_FALSE(chain->client->alive());
    EXPECT_FALSE(chain->hops.front()->alive());
}
