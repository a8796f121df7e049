#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "core/process.hpp"
#include "core/runtime.hpp"
#include "harness/sshd.hpp"
#include "ssh/agent.hpp"
#include "ssh/connect.hpp"
#include <signal.h>
#include "support/loopback_peers.hpp"
#include "support/run_co.hpp"
#include "support/temp_dir.hpp"
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

using namespace vornik;
using namespace vornik::ssh;
using namespace std::chrono_literals;
using vornik::test::run_co;

namespace {


class SshdTest : public ::testing::Test {
protected:
    void SetUp() override {
        sshd = test::Sshd::start();
        if (!sshd) {
            if (test::under_ci()) FAIL() << "sshd could not start";
            GTEST_SKIP() << "sshd not available";
        }
        store_path = (tmp / "known_hosts.json").string();
        ctx.known_hosts = file_known_hosts_storage(store_path);
        ctx.host_key_ask = HostKeyAsk([this](HostKeyQuestion q) -> asio::awaitable<bool> {
            questions.push_back(q);
            co_return accept_keys;
        });
    }

    ConnectParams key_params() {
        ConnectParams p = test::key_login(*sshd);
        return p;
    }

    std::shared_ptr<SshClient> connect(const ConnectParams& p) {
        auto r = run_co(connect_ssh(p, ctx));
        if (!r) ADD_FAILURE() << r.error().text();
        return r ? *r : nullptr;
    }

    std::unique_ptr<test::Sshd> sshd;
    test::TempDir tmp;
    std::string store_path;
    ConnectContext ctx;
    std::vector<HostKeyQuestion> questions;
    bool accept_keys = true;
};

}  // namespace

TEST_F(SshdTest, ExecReportsOutputStatusAndSignals) {
    auto c = connect(key_params());
    ASSERT_TRUE(c);
    auto r = run_co(run_remote_command(*c, "printf hello; printf oops >&2; exit 3"));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->stdout_text, "hello");
    EXPECT_EQ(r->stderr_text, "oops");
    EXPECT_EQ(r->code, 3u);
    EXPECT_FALSE(r->stdout_truncated);
    // A command killed by a signal is no success: 128 + SIGTERM.
    auto k = run_co(run_remote_command(*c, "kill -TERM $$"));
    ASSERT_TRUE(k) << k.error().message();
    EXPECT_EQ(k->code, 143u);
    auto in = run_co(run_remote_command_with_input(*c, "tr a-z A-Z", "abc"));
    ASSERT_TRUE(in) << in.error().message();
    EXPECT_EQ(in->stdout_text, "ABC");
    // A command that ends without reading its input (a tool refusing an option, say)
    // answers with its own complaint and code, not with the input it never took. Small
    // input can still be written before the end; 8 MiB cannot.
    for (std::size_t size : {std::size_t(3), std::size_t(8) << 20}) {
        auto quit = run_co(run_remote_command_with_input(*c, "echo refused >&2; exit 2", std::string(size, 'x')));
        ASSERT_TRUE(quit) << size << ": " << quit.error().message();
        EXPECT_EQ(quit->stderr_text, "refused\n");
        EXPECT_EQ(quit->code, 2u);
    }
}

TEST_F(SshdTest, LargeOutputIsCappedAndFlagged) {
    auto c = connect(key_params());
    ASSERT_TRUE(c);
    auto r = run_co(run_remote_command(*c, "head -c 2000000 /dev/zero | tr '\\0' x"));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->stdout_truncated);
    EXPECT_GE(r->stdout_text.size(), kStdoutCap);
    EXPECT_LT(r->stdout_text.size(), kStdoutCap + 32768);
}

// Both ways of keeping a command's tail: the last bytes, every byte counted, the text
// never starting inside a character, whether a reader also sees every piece or not.
TEST_F(SshdTest, OutputTailsKeepTheEndAndCountEveryByte) {
    auto c = connect(key_params());
    ASSERT_TRUE(c);
    // 60,000 bytes of two-byte characters; an odd tail starts on a second byte.
    const std::string many = "i=0; while [ $i -lt 3000 ]; do printf 'яяяяяяяяяя'; i=$((i+1)); done; printf err >&2";
    std::string ya;
    for (int i = 0; i < 2048; ++i) ya += "я";
    struct Case {
        const char* name;
        std::string command;
        bool reader;
        std::uint64_t total;
        std::string text;
        bool cut;
    };
    const Case cases[] = {
        {"long, a reader beside", many, true, 60000, ya, true},
        {"long, no reader", many, false, 60000, ya, true},
        {"short, no reader", "printf abc; printf err >&2", false, 3, "abc", false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        std::uint64_t seen = 0;
        OutputCallback reader;
        if (k.reader) reader = [&seen](std::string_view d) { seen += d.size(); };
        auto r = run_co(run_remote_command_streaming(*c, k.command, std::nullopt, reader, 4097));
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(r->stdout_bytes, k.total);
        EXPECT_EQ(r->stdout_truncated, k.cut);
        EXPECT_TRUE(r->stdout_text == k.text) << r->stdout_text.size();
        EXPECT_EQ(r->stderr_text, "err");
        if (k.reader) EXPECT_EQ(seen, k.total);

        auto t = run_co(run_remote_command_tail_timed(60s, *c, k.command, 4097));
        ASSERT_TRUE(t) << t.error().message();
        EXPECT_EQ(t->stdout_total, k.total);
        EXPECT_EQ(t->stdout_bytes.size(), std::min<std::uint64_t>(k.total, 4097));
        EXPECT_TRUE(t->stdout_bytes.ends_with(k.text));
        EXPECT_EQ(t->stderr_bytes, "err");
        EXPECT_EQ(t->stderr_total, 3u);
    }
}

TEST_F(SshdTest, TimedCommandAndCancelStopPromptly) {
    auto c = connect(key_params());
    ASSERT_TRUE(c);
    auto t = run_co(run_remote_command_timed(300ms, *c, "sleep 30"));
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().message(), "Превышено время ожидания: exec «sleep 30»");
    auto [sig, watch] = CancelSignal::create();
    sig.cancel();
    auto x = run_co(run_remote_command(*c, "sleep 30", watch));
    ASSERT_TRUE(x);
    EXPECT_EQ(x->code, 130u);
    // The connection still serves commands after both.
    auto ok = run_co(run_remote_command(*c, "echo still"));
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->stdout_text, "still\n");
}

TEST_F(SshdTest, NewHostKeyIsAskedStoredWithItsFingerprint) {
    auto c = connect(key_params());
    ASSERT_TRUE(c);
    ASSERT_EQ(questions.size(), 1u);
    EXPECT_EQ(questions[0].kind, "new");
    auto expected = test::key_fingerprint(sshd->host_key_pub());
    EXPECT_EQ(questions[0].fingerprint, expected);
    auto hosts = read_known_hosts(ctx.known_hosts);
    ASSERT_EQ(hosts.size(), 1u);
    EXPECT_EQ(hosts[0].host, fmt::format("127.0.0.1:{}", sshd->port()));
    EXPECT_EQ(hosts[0].fingerprint, expected);
    // Known now: the next connection asks nothing.
    auto again = connect(key_params());
    ASSERT_TRUE(again);
    EXPECT_EQ(questions.size(), 1u);
}

TEST_F(SshdTest, ChangedKeyIsRefusedWithoutAskerAndRejectedByUser) {
    std::ofstream(store_path) << fmt::format("{{\"127.0.0.1:{}\": \"SHA256:old\"}}", sshd->port());
    ConnectContext batch = ctx;
    batch.host_key_ask.reset();
    auto r = run_co(connect_ssh(key_params(), batch));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), SshError::Kind::Connect);
    EXPECT_EQ(r.error().phase(), "connect");
    accept_keys = false;
    auto refused = run_co(connect_ssh(key_params(), ctx));
    ASSERT_FALSE(refused);
    ASSERT_EQ(questions.size(), 1u);
    EXPECT_EQ(questions[0].kind, "changed");
    EXPECT_EQ(questions[0].previous, "SHA256:old");
    EXPECT_EQ(read_known_hosts(ctx.known_hosts)[0].fingerprint, "SHA256:old");
}

TEST_F(SshdTest, EncryptedKeyAsksThePassphraseOnce) {
    auto p = key_params();
    p.key_path = sshd->encrypted_client_key();
    int asked = 0;
    ctx.prompt = PromptAsk([&](std::vector<Prompt> q) -> asio::awaitable<std::vector<std::string>> {
        ++asked;
        EXPECT_EQ(q.size(), 1u);
        EXPECT_EQ(q[0].prompt, fmt::format("Парольная фраза ключа {}: ", p.key_path));
        co_return std::vector<std::string>{"correct horse"};
    });
    EXPECT_TRUE(connect(p));
    EXPECT_EQ(asked, 1);
    // Without anyone to ask (a jump host, a batch run) the key cannot load.
    ctx.prompt.reset();
    auto r = run_co(connect_ssh(p, ctx));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), SshError::Kind::Key);
}

TEST_F(SshdTest, MissingKeyFileAndWrongKeyAreNamed) {
    auto p = key_params();
    p.key_path = (tmp / "nope").string();
    auto r = run_co(connect_ssh(p, ctx));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), fmt::format("Файл ключа не найден: {}", p.key_path));
    // A valid key that is not authorized: the server refuses it.
    test::run_ok({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (tmp / "other").string()});
    p.key_path = (tmp / "other").string();
    auto rej = run_co(connect_ssh(p, ctx));
    ASSERT_FALSE(rej);
    EXPECT_EQ(rej.error().text(), fmt::format("Сервер 127.0.0.1:{} отклонил ключ - проверьте путь, passphrase и что ключ добавлен в authorized_keys", sshd->port()));
}

TEST_F(SshdTest, PasswordLoginWithSavedAndAskedPassword) {
    auto user = sshd->password_user();
    if (!user) GTEST_SKIP() << "password user needs root";
    ConnectParams p = key_params();
    p.auth = AuthType::Password;
    p.auth_type_text = "password";
    p.user = *user;
    p.password = Secret("vornik-test-pw");
    auto c = connect(p);
    ASSERT_TRUE(c);
    auto who = run_co(run_remote_command(*c, "id -un"));
    ASSERT_TRUE(who);
    EXPECT_EQ(who->stdout_text, *user + "\n");
    p.password = Secret("wrong");
    auto bad = run_co(connect_ssh(p, ctx));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), SshError::Kind::Auth);
    // No saved password: asked once as "Пароль для {user}: ".
    p.password = Secret();
    std::vector<std::string> prompts;
    ctx.prompt = PromptAsk([&](std::vector<Prompt> q) -> asio::awaitable<std::vector<std::string>> {
        for (auto& x : q) prompts.push_back(x.prompt);
        co_return std::vector<std::string>{"vornik-test-pw"};
    });
    EXPECT_TRUE(connect(p));
    EXPECT_EQ(prompts, std::vector<std::string>{fmt::format("Пароль для {}: ", *user)});
}

TEST_F(SshdTest, AgentLoginPicksTheChosenKeyAndRefusesRsa) {
    auto agent = test::run_ok({"ssh-agent", "-s", "-a", (tmp / "agent.sock").string()});
    auto pid_pos = agent.find("SSH_AGENT_PID=");
    ASSERT_NE(pid_pos, std::string::npos);
    int pid = std::atoi(agent.c_str() + pid_pos + 14);
    struct Kill {
        int pid;
        ~Kill() { ::kill(pid, SIGTERM); }
    } kill_agent{pid};
    ::setenv("SSH_AUTH_SOCK", (tmp / "agent.sock").c_str(), 1);
    test::run_ok({"ssh-keygen", "-q", "-t", "ecdsa", "-N", "", "-f", (tmp / "ec").string()});
    test::run_ok({"ssh-add", "-q", (tmp / "ec").string()});
    test::run_ok({"ssh-add", "-q", sshd->client_key()});
    auto ids = agent_list_identities();
    ASSERT_TRUE(ids) << ids.error().message();
    ASSERT_EQ(ids->size(), 2u);
    auto fp = test::key_fingerprint(sshd->client_key() + ".pub");
    ConnectParams p = key_params();
    p.auth = AuthType::Agent;
    p.auth_type_text = "agent";
    p.agent_key = fp;
    EXPECT_TRUE(connect(p));
    // Only the ecdsa key, which the server does not know: refused.
    p.agent_key = test::key_fingerprint((tmp / "ec.pub").string());
    auto rej = run_co(connect_ssh(p, ctx));
    ASSERT_FALSE(rej);
    EXPECT_EQ(rej.error().text(), fmt::format("Сервер 127.0.0.1:{} отклонил ключ из SSH-агента", sshd->port()));
    p.agent_key = fp + " ";
    auto none = run_co(connect_ssh(p, ctx));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().text(), fmt::format("Выбранного ключа ({} ) нет в SSH-агенте. Добавьте его (ssh-add) или выберите другой в настройках сервера.", fp));
    test::run_ok({"ssh-keygen", "-q", "-t", "rsa", "-b", "2048", "-N", "", "-f", (tmp / "rsa").string()});
    test::run_ok({"ssh-add", "-q", (tmp / "rsa").string()});
    p.agent_key = fp;
    auto rsa = run_co(connect_ssh(p, ctx));
    ASSERT_FALSE(rsa);
    EXPECT_EQ(rsa.error().kind(), SshError::Kind::Key);
    EXPECT_TRUE(rsa.error().text().starts_with("RSA-ключи SSH-агента"));
    ::unsetenv("SSH_AUTH_SOCK");
}

TEST_F(SshdTest, JumpChainCarriesTheTargetThroughEachHop) {
    // The same server three times: first hop by TCP, the others through the
    // direct-tcpip channel of the hop before.
    auto target = key_params();
    auto jump1 = key_params();
    auto jump2 = key_params();
    target.jumps = {jump1, jump2};
    auto c = connect(target);
    ASSERT_TRUE(c);
    auto r = run_co(run_remote_command(*c, "echo via-jumps"));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->stdout_text, "via-jumps\n");
}

TEST_F(SshdTest, JumpToAClosedPortIsAProxyJumpFailure) {
    auto target = key_params();
    target.port = 1;  // nothing listens there
    target.jumps = {key_params()};
    auto r = run_co(connect_ssh(target, ctx));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), SshError::Kind::ProxyJump);
    // The hop is named by its host (and a port other than 22, so two hops on one host are
    // told apart), with the profile's name after it when it has one.
    EXPECT_TRUE(r.error().text().starts_with("ProxyJump к 127.0.0.1:1 не удался: канал до 127.0.0.1 не открылся: ")) << r.error().text();
    target.name = "db-inner";
    auto named = run_co(connect_ssh(target, ctx));
    ASSERT_FALSE(named);
    EXPECT_TRUE(named.error().text().starts_with("ProxyJump к 127.0.0.1:1 (db-inner) не удался: ")) << named.error().text();
}

// sshd refuses start-ups beyond MaxStartups by closing the connection before its
// greeting: the failure says so (not a bare socket error), and a retry once the other
// login is through succeeds.
TEST(SshdStartups, ARefusedStartUpSaysSoAndARetrySucceeds) {
    test::SshdOptions o;
    o.extra_config = "MaxStartups 1\n";
    auto sshd = test::Sshd::start(o);
    if (!sshd) {
        if (test::under_ci()) FAIL() << "sshd could not start";
        GTEST_SKIP() << "sshd not available";
    }
    test::TempDir tmp;
    auto ctx = test::accepting_context(tmp);
    // A login under way (connected, not authenticated) takes the one start-up.
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket holder(io);
    holder.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(sshd->port())});
    char banner[64];
    holder.read_some(boost::asio::buffer(banner));  // sshd has taken it on
    auto refused = run_co(connect_ssh(test::key_login(*sshd), ctx));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), SshError::Kind::Connect);
    EXPECT_EQ(refused.error().phase(), std::optional<std::string>("connect"));
    EXPECT_EQ(refused.error().text(), fmt::format("Подключение к 127.0.0.1:{} не удалось: {}", sshd->port(), kStartupRefused));
    holder.close();
    // sshd frees the start-up when that login's process ends; the user's retry then logs in.
    std::shared_ptr<SshClient> client;
    for (int attempt = 0; attempt < 100 && !client; ++attempt) {
        auto again = run_co(connect_ssh(test::key_login(*sshd), ctx));
        if (again) client = *again;
        else ASSERT_EQ(again.error().text(), refused.error().text());
        if (!client) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(client);
    auto r = run_co(run_remote_command(*client, "echo retried"));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->stdout_text, "retried\n");
}

TEST_F(SshdTest, ProxyCommandCarriesTheConnection) {
    // OpenSSH's own client as the proxy: ssh -W to the same server.
    auto p = key_params();
    p.proxy_command = fmt::format(
        "ssh -q -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -i {} -p %p -l %r -W %h:%p %h",
        sshd->client_key());
    auto c = connect(p);
    ASSERT_TRUE(c);
    auto r = run_co(run_remote_command(*c, "echo via-proxy"));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->stdout_text, "via-proxy\n");
}
