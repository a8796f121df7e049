// The directory search against a real slapd (back_mdb, a temporary slapd.conf), in
// the clear and over TLS with a certificate of the test's own CA.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>

#include "harness/sshd.hpp"
#include "peers.hpp"
#include "policy/policy.hpp"
#include "store/store_fixture.hpp"
#include "support/run_co.hpp"
#include "tools/tools.hpp"

using namespace vornik;
using namespace vornik::test;

namespace {

class Directory : public StoreTest {
protected:
    static void SetUpTestSuite() {
        // As main does: the client reads no ~/.ldaprc or LDAP* variables.
        ::setenv("LDAPNOINIT", "1", 1);
        if (::access("/usr/sbin/slapd", X_OK) != 0) return;
        s = new State;
        auto& d = s->dir;
        s->ca.issue("ldap", "/CN=localhost", "subjectAltName=DNS:localhost,IP:127.0.0.1");
        std::filesystem::create_directories(d / "db");
        std::ofstream(d / "slapd.conf") << fmt::format(
            "include /etc/ldap/schema/core.schema\ninclude /etc/ldap/schema/cosine.schema\n"
            "include /etc/ldap/schema/inetorgperson.schema\npidfile {0}/slapd.pid\nmodulepath /usr/lib/ldap\n"
            "moduleload back_mdb\nTLSCACertificateFile {1}\nTLSCertificateFile {2}/ldap.pem\nTLSCertificateKeyFile {2}/ldap.key\n"
            "database mdb\nsuffix \"dc=example,dc=test\"\nrootdn \"cn=admin,dc=example,dc=test\"\nrootpw secret\n"
            "directory {0}/db\nlimits anonymous size=10\n",
            d.path().string(), s->ca.ca_pem().string(), s->ca.dir().string());
        std::string ldif = "dn: dc=example,dc=test\nobjectClass: dcObject\nobjectClass: organization\ndc: example\no: Example\n\n"
                           "dn: ou=people,dc=example,dc=test\nobjectClass: organizationalUnit\nou: people\n\n";
        for (int i = 1; i <= 49; ++i)
            ldif += fmt::format("dn: cn=user{0},ou=people,dc=example,dc=test\nobjectClass: inetOrgPerson\ncn: user{0}\nsn: U{0}\n"
                                "mail: user{0}@example.test\n{1}\n",
                                i, i == 1 ? "jpegPhoto:: " + std::string(2732, '/') + "\n" : "");
        std::ofstream(d / "data.ldif") << ldif;
        run_ok({"slapadd", "-f", (d / "slapd.conf").string(), "-l", (d / "data.ldif").string()});
        s->port = closed_port();
        s->tls_port = closed_port();
        SpawnOptions o;
        o.out = Stdio::Null;
        o.err = Stdio::Null;
        auto c = Child::spawn({"/usr/sbin/slapd", "-d", "0", "-f", (d / "slapd.conf").string(), "-h",
                               fmt::format("ldap://127.0.0.1:{}/ ldaps://127.0.0.1:{}/", s->port, s->tls_port)},
                              o);
        if (!c) return;
        s->slapd.child.emplace(std::move(*c));
        // Its pid file comes before its listeners: ready when the ports answer.
        s->ready = wait_port(s->port) && wait_port(s->tls_port);
    }
    static void TearDownTestSuite() {
        delete s;
        s = nullptr;
    }
    void SetUp() override {
        StoreTest::SetUp();
        if (!s || !s->ready) {
            if (under_ci()) FAIL() << "slapd did not start";
            GTEST_SKIP() << "slapd not available";
        }
    }
    void TearDown() override {
        tools::set_extra_ca_file("");
        policy::testing::override_admin_policy(std::nullopt);
        StoreTest::TearDown();
    }
    Json params(std::string url, std::string base, std::string bind = "", std::string password = "", std::string filter = "") {
        return Json{{"url", url}, {"base", base}, {"bindDn", bind}, {"password", password}, {"filter", filter}};
    }
    std::string url(bool tls = false, const char* host = "127.0.0.1") {
        return fmt::format("{}://{}:{}", tls ? "ldaps" : "ldap", host, tls ? s->tls_port : s->port);
    }
    struct State {
        TempDir dir;
        TestCa ca;
        Peer slapd;
        std::uint16_t port = 0, tls_port = 0;
        bool ready = false;
    };
    static inline State* s = nullptr;
};

constexpr const char* kAdmin = "cn=admin,dc=example,dc=test";

TEST_F(Directory, BoundSearchShowsFiftyOfFiftyOneWithBinaryValues) {
    auto r = run_co(tools::ldap_search(params("  " + url() + "  ", "dc=example,dc=test", kAdmin, "secret")));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ((*r)["url"], url());
    EXPECT_EQ((*r)["found"], 51);
    EXPECT_EQ((*r)["entries"].size(), 50u);
    EXPECT_EQ((*r)["filter"], "(objectClass=*)");
    EXPECT_EQ((*r)["truncated"], "Показаны первые 50 из 51 - уточните условие поиска");
    auto one = run_co(tools::ldap_search(params(url(), "dc=example,dc=test", kAdmin, "secret", "(cn=user1)")));
    ASSERT_TRUE(one) << one.error().message();
    ASSERT_EQ((*one)["entries"].size(), 1u);
    EXPECT_FALSE(one->contains("truncated"));
    auto attrs = (*one)["entries"][0]["attrs"];
    std::vector<std::string> names;
    for (auto& a : attrs) names.push_back(a["name"]);
    EXPECT_EQ(names, (std::vector<std::string>{"cn", "jpegPhoto", "mail", "objectClass", "sn"}));
    EXPECT_EQ(attrs[1]["values"], Json::array({"<двоичные данные, 2049 байт>"}));
}

TEST_F(Directory, EachStageReportsItsOwnText) {
    struct Case { Json params; const char* starts; };
    const Case cases[] = {
        {params(url(), "dc=example,dc=test", kAdmin, "wrong"), "Каталог не пустил: LDAP operation result: rc=49 (invalidCredentials)"},
        {params(url(), "dc=example,dc=test"), "Каталог отказал в поиске: LDAP operation result: rc=4 (sizeLimitExceeded)"},
        {params(url(), "dc=example,dc=test", kAdmin, "secret", "(cn=x"), "Поиск не выполнился: filter parse error"},
        {params(fmt::format("ldap://127.0.0.1:{}", closed_port()), ""), "Не удалось соединиться с каталогом: "},
        // Not trusted until the test CA is given.
        {params(url(true), "", kAdmin, "secret", "(cn=user2)"), "Не удалось соединиться с каталогом: "},
        {params("LDAP://h", ""), "Адрес должен начинаться с ldap:// или ldaps://"},
        {params("ldapi://x", ""), "Адрес должен начинаться с ldap:// или ldaps://"},
        {params("   ", ""), "Пустой адрес каталога"},
    };
    for (const auto& c : cases) {
        auto r = run_co(tools::ldap_search(c.params));
        ASSERT_FALSE(r) << c.params;
        EXPECT_TRUE(r.error().message().starts_with(c.starts)) << c.params << " -> " << r.error().message();
    }
    EXPECT_EQ(run_co(tools::ldap_search(Json{{"base", ""}})).error().message(),
              "invalid args `params` for command `tools_ldap`: missing field `url`");
    EXPECT_TRUE(run_co(tools::ldap_search(Json{{"url", url()}, {"base", 5}})).error().message().starts_with("invalid args `params`"));
    // A blank bind DN stays anonymous: the small search passes the anonymous limit.
    EXPECT_TRUE(run_co(tools::ldap_search(params(url(), "dc=example,dc=test", "   ", "ignored", "(cn=user3)"))));
}

TEST_F(Directory, LdapsWithTheTestCaAndThePolicyHost) {
    tools::set_extra_ca_file(s->ca.ca_pem().string());
    // The certificate names localhost and 127.0.0.1; slapd listens on 127.0.0.1 only,
    // while localhost resolves to ::1 first here.
    struct Case { const char* host; const char* filter; int found; std::size_t shown; const char* error; };
    const Case cases[] = {
        {"127.0.0.1", "(cn=user2)", 1, 1, nullptr},
        {"localhost", "(cn=user2)", 1, 1, nullptr},
        // Every entry, so answers span many TLS records.
        {"localhost", "", 51, 50, nullptr},
        {"dual.test", "(cn=user2)", 0, 0, "Не удалось соединиться с каталогом: Рукопожатие TLS не состоялось: "},
    };
    for (const auto& c : cases) {
        auto r = run_co(tools::ldap_search(params(url(true, c.host), "dc=example,dc=test", kAdmin, "secret", c.filter)));
        if (c.error) {
            ASSERT_FALSE(r) << c.host;
            EXPECT_TRUE(r.error().message().starts_with(c.error)) << c.host << " -> " << r.error().message();
            continue;
        }
        ASSERT_TRUE(r) << c.host << ": " << r.error().message();
        EXPECT_EQ((*r)["found"], c.found) << c.host;
        EXPECT_EQ((*r)["entries"].size(), c.shown) << c.host;
    }
    auto wrong = run_co(tools::ldap_search(params(url(true, "localhost"), "dc=example,dc=test", kAdmin, "wrong")));
    ASSERT_FALSE(wrong);
    EXPECT_TRUE(wrong.error().message().starts_with("Каталог не пустил: LDAP operation result: rc=49")) << wrong.error().message();
    policy::AdminPolicy p;
    p.allowed_hosts = std::vector<std::string>{"::1"};
    policy::testing::override_admin_policy(p);
    // The user part and the path play no part; the host judged is the one contacted.
    auto refused = run_co(tools::ldap_search(params(fmt::format("ldap://u@127.0.0.1:{}/dc=x#f", s->port), "")));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "подключение к «127.0.0.1» запрещено политикой администратора: разрешены только ::1");
}

}  // namespace
