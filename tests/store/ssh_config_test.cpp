#include <gtest/gtest.h>

#include "store/ssh_config.hpp"
#include "store_fixture.hpp"

using namespace vornik;
using vornik::test::StoreTest;

namespace {

using SshConfig = StoreTest;

// A config as people write them: defaults first, wildcards, Match sections,
// quoted names, several aliases per line, "=" forms and jump chains.
const char* kRealistic = R"(# global defaults
User nobody
Port 2200

Host *
    ServerAliveInterval 30
    IdentityFile ~/.ssh/id_default

Host bastion bastion-alias
    HostName bastion.example.org
    User jump
    IdentityFile ~/.ssh/id_ed25519

Host web-1
    HOSTNAME=10.0.0.5
    Port=+2222
    ProxyJump admin@bastion:22
    ProxyJump other
    IdentityFile C:\keys\id
    IdentityFile ~/.ssh/web

Match host web-1 exec "true"
    User matched

Host db
    HostName = 10.0.0.6
    user postgres
    Port 22a
    ProxyJump later

Host !negated
    Hostname 10.0.0.9
    Port -1

Host "quoted name"
    Port 70000

Host chain
    HostName 10.0.0.7
    ProxyJump bastion,web-1

Host none-jump
    ProxyJump NONE

Host upper-jump
    ProxyJump SAVED.example.com

Host by-name-wrong-case
    ProxyJump saved-name

Host later
    HostName 10.0.0.8

Host web-?
    User wild
Host saved-copy
    HostName Saved.Example.com
    User ops
    Port 22
Host uses-saved
    ProxyJump saved-copy
Host nohost-keyword
Host
)";

Json find(const store::SshConfigImport& r, std::string_view name) {
    for (const auto& p : r.profiles)
        if (p["name"] == name) return p;
    return nullptr;
}

TEST_F(SshConfig, RealisticConfigBecomesProfiles) {
    const std::string h = home().path().string();
    std::vector<Json> saved{Json{{"id", "saved-1"}, {"name", "Saved-Name"}, {"host", "saved.example.com"},
                                 {"username", "ops"}, {"port", 22}},
                            Json("not an object")};
    auto r = store::parse_ssh_config(kRealistic, saved);

    std::vector<std::string> names;
    for (const auto& p : r.profiles) names.push_back(p["name"]);
    EXPECT_EQ(names, (std::vector<std::string>{"bastion", "web-1", "db", "!negated", "\"quoted", "chain", "none-jump",
                                               "upper-jump", "by-name-wrong-case", "later", "uses-saved",
                                               "nohost-keyword"}));
    EXPECT_EQ(r.unresolved, (std::vector<std::string>{"chain", "by-name-wrong-case"}));

    Json bastion = find(r, "bastion");
    EXPECT_EQ(bastion, (Json{{"id", bastion["id"]}, {"name", "bastion"}, {"host", "bastion.example.org"},
                             {"port", 22}, {"username", "jump"}, {"authType", "key"}, {"group", "Импорт SSH"},
                             {"privateKeyPath", h + "/.ssh/id_ed25519"}}));
    EXPECT_EQ(bastion["id"].get<std::string>().size(), 36u);

    Json web = find(r, "web-1");
    EXPECT_EQ(web["host"], "10.0.0.5");
    EXPECT_EQ(web["port"], 2222);
    EXPECT_EQ(web["username"], "root");  // the Match section's User does not reach it
    EXPECT_EQ(web["privateKeyPath"], h + "/.ssh/web");
    EXPECT_EQ(web["proxyJump"], bastion["id"]);  // first ProxyJump wins; user and port cut off

    Json db = find(r, "db");
    EXPECT_EQ(db["host"], "10.0.0.6");
    EXPECT_EQ(db["username"], "postgres");
    EXPECT_EQ(db["port"], 22);
    EXPECT_EQ(db["proxyJump"], find(r, "later")["id"]);  // a block further down
    EXPECT_EQ(db["authType"], "password");
    EXPECT_FALSE(db.contains("privateKeyPath"));

    EXPECT_EQ(find(r, "!negated")["port"], 22);
    EXPECT_EQ(find(r, "\"quoted")["port"], 70000);
    EXPECT_EQ(find(r, "\"quoted")["host"], "\"quoted");
    EXPECT_FALSE(find(r, "chain").contains("proxyJump"));
    EXPECT_FALSE(find(r, "none-jump").contains("proxyJump"));
    EXPECT_EQ(find(r, "upper-jump")["proxyJump"], "saved-1");  // host in other case
    EXPECT_EQ(find(r, "uses-saved")["proxyJump"], "saved-1");  // alias of a recognised saved block
    EXPECT_TRUE(find(r, "saved-copy").is_null());
    EXPECT_EQ(find(r, "nohost-keyword")["host"], "nohost-keyword");
}

TEST_F(SshConfig, SmallCases) {
    struct Case {
        const char* what;
        const char* text;
        std::size_t profiles;
    };
    const Case cases[] = {
        {"OnlyWildcard", "Host *\n  User x\n", 0},
        {"NothingBeforeHost", "User x\nPort 1\nHostName y\n", 0},
        {"TwoPatternsOneProfile", "Host web db\n", 1},
        {"DuplicateServersInOneText", "Host a\n HostName h\nHost b\n HostName h\n", 2},
        {"CrlfLines", "Host a\r\n  Port 2022\r\n", 1},
        {"Empty", "", 0},
    };
    for (const auto& c : cases) {
        auto r = store::parse_ssh_config(c.text, {});
        EXPECT_EQ(r.profiles.size(), c.profiles) << c.what;
        EXPECT_TRUE(r.unresolved.empty()) << c.what;
    }
    auto crlf = store::parse_ssh_config("Host a\r\n  Port 2022\r\n", {});
    EXPECT_EQ(crlf.profiles[0]["port"], 2022);
}

TEST_F(SshConfig, KeywordFormsAreEquivalent) {
    for (const char* line : {"HostName=10.0.0.5", "HostName 10.0.0.5", "HostName = 10.0.0.5", "HOSTNAME\t10.0.0.5"}) {
        auto r = store::parse_ssh_config(std::string("Host a\n") + line + "\n", {});
        ASSERT_EQ(r.profiles.size(), 1u);
        EXPECT_EQ(r.profiles[0]["host"], "10.0.0.5") << line;
    }
}

}  // namespace
