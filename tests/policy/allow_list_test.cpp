#include <gtest/gtest.h>

#include <arpa/inet.h>

#include "policy/allow_list.hpp"
#include "policy/ip_address.hpp"
#include "policy/log_commands.hpp"
#include "log_fixture.hpp"

using namespace vornik;
using namespace vornik::policy;

namespace {

// inet_pton is the independent reference for which texts are addresses; the strict
// reader additionally refuses what inet_pton tolerates nowhere in these rows.
TEST(IpAddress, AgreesWithInetPtonOnStandardForms) {
    const char* v4[] = {"0.0.0.0", "10.0.0.1", "255.255.255.255", "192.168.1.10", "1.2.3.4"};
    for (const char* t : v4) {
        in_addr ref{};
        ASSERT_EQ(inet_pton(AF_INET, t, &ref), 1) << t;
        auto a = parse_ipv4(t);
        ASSERT_TRUE(a) << t;
        EXPECT_EQ(0, std::memcmp(a->bytes.data(), &ref, 4)) << t;
    }
    const char* v6[] = {"::", "::1", "0:0:0:0:0:0:0:1", "fe80::1:2", "2001:db8::", "::ffff:192.168.1.10",
                        "1:2:3:4:5:6:7:8", "1:2:3:4:5:6:1.2.3.4", "1::8", "1:2:3:4:5:6:7::", "::2:3:4:5:6:7:8",
                        "ABCD:ef01::0000", "::1.2.3.4"};
    for (const char* t : v6) {
        in6_addr ref{};
        ASSERT_EQ(inet_pton(AF_INET6, t, &ref), 1) << t;
        auto a = parse_ipv6(t);
        ASSERT_TRUE(a) << t;
        EXPECT_EQ(0, std::memcmp(a->bytes.data(), &ref, 16)) << t;
    }
}

TEST(IpAddress, RefusesNonStandardForms) {
    const char* bad[] = {"",          "1.2.3",       "1.2.3.4.5",  "256.0.0.1", "010.0.0.1", "1.2.3.04",
                         " 1.2.3.4",  "1.2.3.4 ",    "1.2.3.4.",   "1..2.3",    "1234.1.1.1", ":::",
                         "1:2:3:4:5:6:7:8:9", "1::2::3", "12345::",   "[::1]",     "fe80::1%eth0", "1:2:3:4:5:6:7:1.2.3.4",
                         "::1.2.3.4:5", "g::1",       "1:",          ":1",         "1.2.3.4/8"};
    for (const char* t : bad) EXPECT_FALSE(parse_ip(t)) << t;
}

TEST(PrefixLength, DecimalWithOptionalPlusUpTo255) {
    const std::pair<const char*, std::optional<unsigned>> cases[] = {
        {"0", 0u},   {"32", 32u}, {"+8", 8u}, {"008", 8u}, {"255", 255u}, {"256", std::nullopt},
        {"", std::nullopt}, {"+", std::nullopt}, {"-1", std::nullopt}, {"-", std::nullopt}, {"8 ", std::nullopt},
        {"++8", std::nullopt}, {"0x8", std::nullopt}};
    for (const auto& [text, want] : cases) EXPECT_EQ(parse_prefix_length(text), want) << text;
}

TEST(AllowListEntry, ValidationMessages) {
    const std::pair<const char*, const char*> cases[] = {
        {"10.0.0.0/33", "«10.0.0.0/33»: маска подсети от 0 до 32"},
        {"::/129", "«::/129»: маска подсети от 0 до 128"},
        {"10.0.0.0/", "«10.0.0.0/»: маска подсети от 0 до 32"},
        {"10.0.0.0/+", "«10.0.0.0/+»: маска подсети от 0 до 32"},
        {"10.0.0.0/8/8", "«10.0.0.0/8/8»: маска подсети от 0 до 32"},
        {"a.example/24", "«a.example/24»: подсеть должна начинаться с IP-адреса"},
        {"010.0.0.1/8", "«010.0.0.1/8»: подсеть должна начинаться с IP-адреса"},
        {"a*.example", "«a*.example»: звёздочка допустима только как «*» или «*.домен»"},
        {"*.*.example", "«*.*.example»: звёздочка допустима только как «*» или «*.домен»"},
        {"**", "«**»: звёздочка допустима только как «*» или «*.домен»"},
        {"*", nullptr},
        {"*.", nullptr},
        {"*.example", nullptr},
        {"10.0.0.0/+08", nullptr},
        {"::/128", nullptr},
        {"host.example", nullptr},
        {"010.0.0.1", nullptr},
    };
    for (const auto& [entry, want] : cases) {
        auto got = validate_allowed_host_entry(entry);
        if (want == nullptr) EXPECT_FALSE(got) << entry << ": " << got.value_or("");
        else EXPECT_EQ(got.value_or("(accepted)"), want) << entry;
    }
}

AdminPolicy with_list(std::vector<std::string> list) {
    AdminPolicy p;
    p.allowed_hosts = std::move(list);
    return p;
}

// The whole matcher as one table: list, host, allowed?
TEST(AllowList, MatchesNamesDomainsAddressesAndSubnets) {
    struct Case {
        std::vector<std::string> list;
        std::string_view host;
        bool allowed;
    };
    const std::vector<std::string> corp = {"*.corp.example", "10.0.0.0/8"};
    const Case cases[] = {
        {corp, "app.corp.example", true},
        {corp, "APP.Corp.Example.", true},
        {corp, "x.y.corp.example", true},
        {corp, "  app.corp.example  ", false},  // not the name a resolver would be given
        {corp, "corp.example", false},          // the domain itself is not below it
        {corp, "xcorp.example", false},         // only ends with the same letters
        {corp, ".corp.example", false},         // nothing before the dot
        {corp, "10.200.1.1", true},
        {corp, "11.0.0.1", false},
        {corp, "010.0.0.1", false},             // not an address, and no entry has this text
        {{"::1"}, "[::1]", true},
        {{"::1"}, "0:0:0:0:0:0:0:1", true},
        {{"::1"}, "127.0.0.1", false},
        {{"192.168.1.10"}, "192.168.1.10.", true},
        {{"192.168.1.10"}, "::ffff:192.168.1.10", false},  // families never mix
        {{"srv.example."}, "srv.example.", false},          // the host loses its dots, the entry keeps them
        {{"srv.example."}, "srv.example", false},
        {{"Srv.Example"}, "srv.EXAMPLE", true},
        {{"010.0.0.1"}, "010.0.0.1", true},
        {{"10.1.2.3/8"}, "10.9.9.9", true},                 // the entry's host bits do not matter
        {{"0.0.0.0/0"}, "203.0.113.5", true},
        {{"0.0.0.0/0"}, "::1", false},
        {{"::/0"}, "2001:db8::1", true},
        {{"2001:db8::/32"}, "[2001:DB8:0:1::5]", true},
        {{"2001:db8::/32"}, "2001:db9::1", false},
        {{"192.168.1.0/25"}, "192.168.1.127", true},
        {{"192.168.1.0/25"}, "192.168.1.128", false},
        {{"10.0.0.0/8"}, "host.example", false},
        {{"*"}, "", true},
        {{"a.example"}, "", false},
        {{"*.example"}, "[[a.example]]", false},
        {corp, std::string_view("evil.test\0.corp.example", 23), false},
        {{}, "anything", false},
        {{"a.example", "*"}, "b.example", true},
    };
    for (const auto& c : cases) {
        auto r = match_allowed_hosts(with_list(c.list), c.host);
        EXPECT_EQ(!r.has_value(), c.allowed) << "host '" << c.host << "' against " << Json(c.list).dump();
    }
    EXPECT_FALSE(match_allowed_hosts(AdminPolicy{}, "anything"));  // no list: no restriction
}

TEST(AllowList, RefusalNamesTheHostAsPassedAndTheEntriesAsWritten) {
    EXPECT_EQ(match_allowed_hosts(with_list({"*.corp.example", "10.0.0.0/8"}), "Bad.Example"),
              "подключение к «Bad.Example» запрещено политикой администратора: разрешены только *.corp.example, 10.0.0.0/8");
    EXPECT_EQ(match_allowed_hosts(with_list({}), "x"),
              "подключение к «x» запрещено политикой администратора: разрешены только никакие адреса");
}

class CheckHostAllowed : public test::ActionLogTest {};

TEST_F(CheckHostAllowed, ARefusalIsLoggedOnceAsPolicyDenyOnlyWhileTheLogIsOn) {
    policy::testing::override_admin_policy(with_list({"a.example"}));
    EXPECT_FALSE(check_host_allowed("a.example", "туннель"));
    auto refusal = check_host_allowed("b.example", "туннель");
    ASSERT_TRUE(refusal);
    auto records = action_log_list(std::nullopt);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["action"], "policy.deny");
    EXPECT_EQ(records[0]["detail"], (Json{{"host", "b.example"}, {"what", "туннель"}}));
    EXPECT_EQ(records[0]["error"], *refusal);
    EXPECT_EQ(records[0]["ok"], false);
    EXPECT_EQ(records[0]["server"], nullptr);
    EXPECT_EQ(records[0]["session"], nullptr);

    apply_action_log_settings(Json{{"actionLog", false}}, false);
    EXPECT_EQ(check_host_allowed("c.example", "база данных"), match_allowed_hosts("c.example"));
    EXPECT_EQ(action_log_list(std::nullopt).size(), 1u);
}

// A host holding a NUL or control byte is refused with or without a list, before
// the list is asked, and the refusal is not recorded as a policy decision.
TEST_F(CheckHostAllowed, AHostThatIsNoPlainNameIsRefusedWhateverThePolicy) {
    const std::string nul("evil.test\0.corp.example", 23);
    const std::string refusal =
        "адрес хоста «evil.test\\x00.corp.example» недопустим: нужно имя из латинских букв, цифр, «-», «_» и «.» или IP-адрес";
    for (const auto& policy : {AdminPolicy{}, with_list({"*.corp.example"}), with_list({"*"})}) {
        policy::testing::override_admin_policy(policy);
        EXPECT_EQ(check_host_allowed(nul, "туннель SOCKS5"), refusal);
        EXPECT_EQ(match_allowed_hosts(nul), refusal);
        EXPECT_TRUE(match_allowed_hosts("a\tb").has_value());
        EXPECT_TRUE(match_allowed_hosts("host\x7f").has_value());
    }
    EXPECT_TRUE(list_action_log_files().empty());
}

TEST_F(CheckHostAllowed, WithoutAListNothingIsRefusedOrWritten) {
    policy::testing::override_admin_policy(AdminPolicy{});
    EXPECT_FALSE(check_host_allowed("anything.example", "запрос DNS"));
    EXPECT_TRUE(list_action_log_files().empty());
}

}  // namespace
