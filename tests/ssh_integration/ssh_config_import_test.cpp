// The OpenSSH import end to end: a ~/.ssh/config with wildcard blocks, quoted names,
// an Include of a folder's files and a two-hop ProxyJump becomes profiles that log
// in, through both hops, to a real sshd.
#include <gtest/gtest.h>

#include <cstdlib>

#include <fmt/format.h>

#include "harness/sshd.hpp"
#include "policy/policy.hpp"
#include "ssh/chain.hpp"
#include "ssh/client.hpp"
#include "ssh/connect.hpp"
#include "store/config_dir.hpp"
#include "store/importers.hpp"
#include "store/servers.hpp"
#include "support/run_co.hpp"
#include "support/temp_dir.hpp"

using namespace vornik;
using vornik::test::run_co;

namespace {

Json named(const std::vector<Json>& list, std::string_view name) {
    for (const auto& p : list)
        if (p["name"] == name) return p;
    return nullptr;
}

TEST(SshConfigImport, WildcardsQuotesIncludeAndATwoHopChainLogIn) {
    auto sshd = test::Sshd::start();
    if (!sshd) {
        if (test::under_ci()) FAIL() << "sshd could not start";
        GTEST_SKIP() << "sshd not available";
    }
    static test::TempDir config;  // the configuration folder is fixed once per process
    test::TempDir home;
    ::setenv("VORNIK_CONFIG_DIR", config.path().c_str(), 1);
    ASSERT_EQ(store::config_dir(), config.path()) << "another test fixed the configuration folder";
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);

    const std::string user = sshd->user();
    // An Include inside a Host block applies only to that block, as in OpenSSH: it
    // stands first here.
    home.write(".ssh/config", fmt::format(R"(Include conf.d/*.conf
# hops, then the hosts, then the defaults
Host "jump one"
    HostName 127.0.0.1
    User "{0}"
Host web-*
    User {0}
    ProxyJump "jump one",jump-two
Host *
    Port {1}
    IdentityFile = "{2}"
    User nobody-at-all
)",
                                          user, sshd->port(), sshd->client_key()));
    home.write(".ssh/conf.d/10-jump.conf", fmt::format("Host jump-two\n  HostName 127.0.0.1\n  User {}\n", user));
    home.write(".ssh/conf.d/20-web.conf", "Host web-01\n  HostName=127.0.0.1\n");

    auto answer = store::servers_import_ssh_config();
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(*answer, (Json{{"imported", 4}, {"skipped", Json::array()}, {"unresolvedJumps", Json::array()}}));

    auto saved = store::list_servers();
    Json web = named(saved, "web-01"), one = named(saved, "jump one"), two = named(saved, "jump-two"),
         two_via_one = named(saved, "jump-two через jump one");
    ASSERT_TRUE(web.is_object() && one.is_object() && two.is_object() && two_via_one.is_object()) << Json(saved).dump();
    for (const auto& p : {web, one, two, two_via_one}) {
        EXPECT_EQ(p["username"], user) << p;
        EXPECT_EQ(p["port"], sshd->port()) << p;
        EXPECT_EQ(p["privateKeyPath"], sshd->client_key()) << p;
        EXPECT_EQ(p["authType"], "key") << p;
    }
    EXPECT_EQ(web["proxyJump"], two_via_one["id"]);
    EXPECT_EQ(two_via_one["proxyJump"], one["id"]);
    EXPECT_FALSE(two.contains("proxyJump"));

    auto load = [](std::string_view id) { return store::load_server_with_secrets(id); };
    auto chain = ssh::resolve_connection_chain(web["id"].get<std::string>(), load, policy::AdminPolicy{});
    ASSERT_TRUE(chain) << chain.error().message();
    auto params = ssh::chain_params(*chain);
    ASSERT_EQ(params.jumps.size(), 2u);
    test::TempDir known;
    auto ctx = test::accepting_context(known);
    auto client = run_co(ssh::connect_ssh(params, ctx));
    ASSERT_TRUE(client) << client.error().text();
    auto r = run_co(ssh::run_remote_command(**client, "echo through-the-chain"));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->stdout_text, "through-the-chain\n");
}

}  // namespace
