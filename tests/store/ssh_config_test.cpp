#include <gtest/gtest.h>

#include <algorithm>

#include "store/ssh_config.hpp"
#include "store_fixture.hpp"

using namespace vornik;
using vornik::test::StoreTest;

namespace {

using SshConfig = StoreTest;

// A config as people write them: wildcard blocks that fill in what the host's own
// block leaves open, negated patterns, quoted values, "=" forms, Match sections and
// jump chains. Each host gets what OpenSSH would use for it: the first value wins.
const char* kRealistic = R"(Host web-*
    User deploy
Host web-01
    HostName 10.0.0.1
    User ignored
    IdentityFile ~/.ssh/id_web01
Host web-02
    HostName=10.0.0.2
    IdentityFile ~/.ssh/id_first
    IdentityFile ~/.ssh/id_second
Host "quoted name"
    HostName 10.0.0.3
    User "alice"
Host app.internal
Host secret.internal
Host *.internal !secret.internal
    User svc
    Port 2200
Match host web-01
    User matched
Host bad-port
    HostName 10.0.0.6
    Port 70000
Host bad-host
    HostName "evil host"
Host jump-a
    HostName 10.0.0.7
Host jump-b
    HostName 10.0.0.8
Host via-one
    HostName 10.0.0.9
    ProxyJump admin@jump-a:22
Host via-two
    HostName 10.0.0.10
    ProxyJump jump-a,jump-b
Host via-later
    ProxyJump later
Host later
    HostName %h.example.org
Host none-jump
    ProxyJump NONE
Host upper-jump
    ProxyJump SAVED.example.com
Host saved-copy
    HostName Saved.Example.com
    User ops
Host uses-saved
    ProxyJump saved-copy
Host unknown-jump
    ProxyJump nowhere
Host *
    User fallback
    ServerAliveInterval 30
)";

Json find(const store::SshConfigImport& r, std::string_view name) {
    for (const auto& p : r.profiles)
        if (p["name"] == name) return p;
    return nullptr;
}

TEST_F(SshConfig, EachHostGetsTheValuesOpenSshWouldUse) {
    const std::string h = home().path().string();
    std::vector<Json> saved{Json{{"id", "saved-1"}, {"name", "Saved-Name"}, {"host", "saved.example.com"},
                                 {"username", "ops"}, {"port", 22}},
                            Json("not an object")};
    auto r = store::parse_ssh_config(kRealistic, saved);

    std::vector<std::string> names;
    for (const auto& p : r.profiles) names.push_back(p["name"]);
    EXPECT_EQ(names, (std::vector<std::string>{"web-01", "web-02", "quoted name", "app.internal", "secret.internal",
                                               "jump-a", "jump-b", "via-one", "via-two", "via-later", "later",
                                               "none-jump", "upper-jump", "uses-saved", "unknown-jump",
                                               "jump-b через jump-a"}));
    EXPECT_EQ(r.unresolved, (std::vector<std::string>{"unknown-jump"}));
    EXPECT_EQ(r.skipped, (std::vector<std::string>{
                             "bad-port: порт 70000 вне диапазона 1–65535",
                             "bad-host: адрес хоста «evil\\x20host» недопустим: нужно имя из латинских букв, цифр, "
                             "«-», «_» и «.» или IP-адрес"}));

    Json web1 = find(r, "web-01");
    EXPECT_EQ(web1, (Json{{"id", web1["id"]}, {"name", "web-01"}, {"host", "10.0.0.1"}, {"port", 22},
                          {"username", "deploy"}, {"authType", "key"}, {"group", "Импорт SSH"},
                          {"privateKeyPath", h + "/.ssh/id_web01"}}));
    EXPECT_EQ(web1["id"].get<std::string>().size(), 36u);
    EXPECT_EQ(find(r, "web-02")["username"], "deploy");
    EXPECT_EQ(find(r, "web-02")["privateKeyPath"], h + "/.ssh/id_first");
    EXPECT_EQ(find(r, "quoted name")["username"], "alice");
    EXPECT_EQ(find(r, "quoted name")["host"], "10.0.0.3");
    EXPECT_EQ(find(r, "app.internal")["username"], "svc");
    EXPECT_EQ(find(r, "app.internal")["port"], 2200);
    EXPECT_EQ(find(r, "secret.internal")["username"], "fallback");
    EXPECT_EQ(find(r, "secret.internal")["port"], 22);
    EXPECT_EQ(find(r, "later")["host"], "later.example.org");

    Json jump_a = find(r, "jump-a"), jump_b = find(r, "jump-b"), copy = find(r, "jump-b через jump-a");
    EXPECT_EQ(find(r, "via-one")["proxyJump"], jump_a["id"]);  // user and port of the jump cut off
    EXPECT_EQ(find(r, "via-later")["proxyJump"], find(r, "later")["id"]);  // a block further down
    // The chain: via-two -> a copy of jump-b that goes through jump-a; jump-b itself stays direct.
    EXPECT_EQ(find(r, "via-two")["proxyJump"], copy["id"]);
    EXPECT_EQ(copy["proxyJump"], jump_a["id"]);
    EXPECT_EQ(copy["host"], "10.0.0.8");
    EXPECT_EQ(copy["username"], "fallback");
    EXPECT_FALSE(jump_b.contains("proxyJump"));
    EXPECT_FALSE(find(r, "none-jump").contains("proxyJump"));
    EXPECT_EQ(find(r, "upper-jump")["proxyJump"], "saved-1");  // host in other case
    EXPECT_EQ(find(r, "uses-saved")["proxyJump"], "saved-1");  // alias of a recognised saved block
    EXPECT_TRUE(find(r, "saved-copy").is_null());
}

// Include files are read where the Include stands, relative names through the
// reader; a file included under a block that does not apply gives nothing, and an
// unreadable file or one nested too deep is named.
TEST_F(SshConfig, IncludedFilesContributeWhereTheyStand) {
    std::vector<std::string> asked;
    store::IncludeReader reader = [&](std::string_view arg) {
        asked.emplace_back(arg);
        std::vector<store::IncludedFile> out;
        if (arg == "conf.d/*.conf") {
            out.push_back({"/h/.ssh/conf.d/a.conf", std::string("Host inc-a\n HostName 10.1.0.1\nHost inc-*\n User inc\n")});
            out.push_back({"/h/.ssh/conf.d/b.conf", std::nullopt});
        } else if (arg == "only-for-x") {
            out.push_back({"/h/.ssh/only-for-x", std::string("User from-x-block\n")});
        } else if (arg == "loop") {
            out.push_back({"/h/.ssh/loop", std::string("Include loop\n")});
        }
        return out;
    };
    auto r = store::parse_ssh_config(
        "Include conf.d/*.conf loop\nHost x\n Include only-for-x\nHost main\n HostName 10.1.0.2\nHost *\n User last\n",
        {}, reader);
    std::vector<std::string> names;
    for (const auto& p : r.profiles) names.push_back(p["name"]);
    EXPECT_EQ(names, (std::vector<std::string>{"inc-a", "x", "main"}));
    EXPECT_EQ(find(r, "x")["username"], "from-x-block");
    EXPECT_EQ(find(r, "inc-a")["username"], "inc");
    EXPECT_EQ(find(r, "inc-a")["host"], "10.1.0.1");
    EXPECT_EQ(find(r, "main")["username"], "last");
    ASSERT_EQ(r.skipped.size(), 2u);
    EXPECT_EQ(r.skipped[0], "Include /h/.ssh/conf.d/b.conf: файл не читается");
    EXPECT_EQ(r.skipped[1], "Include loop: вложенность глубже 16 файлов");
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "loop"), store::kMaxSshIncludeDepth);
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
        {"NegatedFirstPattern", "Host !a b\n", 0},
        {"UnclosedQuoteLineLeftOut", "Host a\n User \"x\n", 1},
        {"Empty", "", 0},
    };
    for (const auto& c : cases) {
        auto r = store::parse_ssh_config(c.text, {});
        EXPECT_EQ(r.profiles.size(), c.profiles) << c.what;
        EXPECT_TRUE(r.unresolved.empty()) << c.what;
    }
    auto crlf = store::parse_ssh_config("Host a\r\n  Port 2022\r\n", {});
    EXPECT_EQ(crlf.profiles[0]["port"], 2022);
    auto quoted = store::parse_ssh_config("Host a\n User \"x\n", {});
    EXPECT_EQ(quoted.profiles[0]["username"], "root");
    EXPECT_EQ(quoted.skipped, std::vector<std::string>{"~/.ssh/config, строка 2: незакрытая кавычка"});
}

TEST_F(SshConfig, KeywordFormsAreEquivalent) {
    for (const char* line : {"HostName=10.0.0.5", "HostName 10.0.0.5", "HostName = 10.0.0.5", "HOSTNAME\t10.0.0.5"}) {
        auto r = store::parse_ssh_config(std::string("Host a\n") + line + "\n", {});
        ASSERT_EQ(r.profiles.size(), 1u);
        EXPECT_EQ(r.profiles[0]["host"], "10.0.0.5") << line;
    }
}

}  // namespace
