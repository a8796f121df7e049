// Servers that speak only old algorithms, and agent certificates chosen by the key
// they certify.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <signal.h>

#include "harness/sshd.hpp"
#include "ssh/agent.hpp"
#include "ssh/connect.hpp"
#include "support/loopback_peers.hpp"
#include "support/run_co.hpp"
#include "support/temp_dir.hpp"

using namespace vornik;
using namespace vornik::ssh;
using vornik::test::run_co;

namespace {

ConnectParams key_params(const test::Sshd& sshd) {
    ConnectParams p;
    p.host = "127.0.0.1";
    p.port = static_cast<std::uint16_t>(sshd.port());
    p.user = sshd.user();
    p.auth = AuthType::Key;
    p.auth_type_text = "key";
    p.key_path = sshd.client_key();
    return p;
}

}  // namespace

TEST(LegacyServer, ReachedOnlyWithLegacyAlgorithmsAndNotWhenThePolicyForbidsThem) {
    test::SshdOptions opts;
    opts.extra_config = "KexAlgorithms diffie-hellman-group14-sha1\nCiphers aes128-cbc\nMACs hmac-sha1\n";
    auto sshd = test::Sshd::start(opts);
    if (!sshd) {
        if (test::under_ci()) FAIL() << "sshd could not start";
        GTEST_SKIP() << "sshd not available";
    }
    test::TempDir tmp;
    auto ctx = test::accepting_context(tmp);
    auto p = key_params(*sshd);
    auto modern = run_co(connect_ssh(p, ctx));
    ASSERT_FALSE(modern);
    EXPECT_EQ(modern.error().kind(), SshError::Kind::Connect);
    p.legacy_algorithms = true;
    auto legacy = run_co(connect_ssh(p, ctx));
    ASSERT_TRUE(legacy) << legacy.error().text();
    auto r = run_co(run_remote_command(**legacy, "echo old"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->stdout_text, "old\n");
    ctx.policy.legacy_algorithms_forbidden = [] { return true; };
    auto forbidden = run_co(connect_ssh(p, ctx));
    ASSERT_FALSE(forbidden);
    EXPECT_EQ(forbidden.error().kind(), SshError::Kind::Connect);
}

TEST(AgentCertificate, ChosenByTheFingerprintOfTheKeyItCertifies) {
    test::TempDir tmp;
    // A CA the server trusts, and a user key it knows only through its certificate.
    test::run_ok({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (tmp / "ca").string()});
    test::run_ok({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "certified", "-f", (tmp / "user").string()});
    test::SshdOptions opts;
    opts.extra_config = fmt::format("TrustedUserCAKeys {}\n", (tmp / "ca.pub").string());
    auto sshd = test::Sshd::start(opts);
    if (!sshd) {
        if (test::under_ci()) FAIL() << "sshd could not start";
        GTEST_SKIP() << "sshd not available";
    }
    test::run_ok({"ssh-keygen", "-q", "-s", (tmp / "ca").string(), "-I", "vornik-test", "-n", sshd->user(), "-V", "-5m:+1h",
                  (tmp / "user.pub").string()});
    auto agent_out = test::run_ok({"ssh-agent", "-s", "-a", (tmp / "agent.sock").string()});
    int pid = std::atoi(agent_out.c_str() + agent_out.find("SSH_AGENT_PID=") + 14);
    struct Kill {
        int pid;
        ~Kill() {
            ::unsetenv("SSH_AUTH_SOCK");
            ::kill(pid, SIGTERM);
        }
    } kill_agent{pid};
    ::setenv("SSH_AUTH_SOCK", (tmp / "agent.sock").c_str(), 1);
    test::run_ok({"ssh-add", "-q", (tmp / "user").string()});  // adds the key and its certificate

    auto ids = agent_list_identities();
    ASSERT_TRUE(ids) << ids.error().message();
    auto key_fp = test::key_fingerprint((tmp / "user.pub").string());
    const AgentIdentity* cert = nullptr;
    for (auto& id : *ids)
        if (id.algo.ends_with("-cert-v01@openssh.com")) cert = &id;
    ASSERT_NE(cert, nullptr);
    // Listed by the whole certificate, chosen by the certified key.
    EXPECT_NE(cert->fingerprint, key_fp);
    EXPECT_EQ(identity_key_fingerprint(*cert), key_fp);

    auto ctx = test::accepting_context(tmp);
    auto p = key_params(*sshd);
    p.auth = AuthType::Agent;
    p.auth_type_text = "agent";
    p.agent_key = key_fp;
    auto c = run_co(connect_ssh(p, ctx));
    ASSERT_TRUE(c) << c.error().text();
    auto who = run_co(run_remote_command(**c, "echo cert-login"));
    ASSERT_TRUE(who);
    EXPECT_EQ(who->stdout_text, "cert-login\n");
}
