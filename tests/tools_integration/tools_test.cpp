// The network tools against real peers on loopback: listeners, an HTTP server of the
// test's own, openssl s_server, dnsmasq, slapd and the harness sshd whose PATH holds
// only the programs a case wants.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "app/app_state.hpp"
#include "harness/sshd.hpp"
#include "monitor/platform.hpp"
#include "peers.hpp"
#include "policy/policy.hpp"
#include "ssh/connect.hpp"
#include "ssh/connection.hpp"
#include "store/store_fixture.hpp"
#include "support/run_co.hpp"
#include "term/session.hpp"
#include "tools/target.hpp"
#include "tools/tools.hpp"

#include <boost/asio/use_future.hpp>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

using namespace vornik;
using namespace vornik::test;
using vornik::test::run_co;

namespace {

void allow_only(std::vector<std::string> hosts) {
    policy::AdminPolicy p;
    p.allowed_hosts = std::move(hosts);
    policy::testing::override_admin_policy(p);
}

class Tools : public StoreTest {
protected:
    void TearDown() override {
        policy::testing::override_admin_policy(std::nullopt);
        tools::set_extra_ca_file("");
        StoreTest::TearDown();
    }
};

// ---- port test and scan from this machine ----

TEST_F(Tools, PortTestOpenRefusedAndTargetsWithTheirOwnPort) {
    Listener l;
    auto open = run_co(tools::port_test(fmt::format("127.0.0.1:{}", l.port()), 22, std::nullopt));
    ASSERT_TRUE(open) << open.error().message();
    EXPECT_EQ((*open)["ok"], true);
    EXPECT_EQ((*open)["port"], l.port());  // the port in the text wins over the argument
    EXPECT_TRUE((*open)["latencyMs"].is_number_unsigned());
    auto closed = closed_port();
    auto refused = run_co(tools::port_test("127.0.0.1", closed, 0));
    ASSERT_TRUE(refused);
    EXPECT_EQ((*refused)["ok"], false);
    EXPECT_EQ((*refused)["error"], "Connection refused (os error 111)");
    Listener l6(true);
    auto v6 = run_co(tools::port_test(fmt::format("[::1]:{}", l6.port()), 1, std::nullopt));
    ASSERT_TRUE(v6);
    EXPECT_EQ((*v6)["host"], "::1");
    EXPECT_EQ((*v6)["ok"], true);
    auto zero = run_co(tools::port_test("127.0.0.1", 0, std::nullopt));
    ASSERT_TRUE(zero);
    EXPECT_EQ((*zero)["ok"], false);
    EXPECT_EQ(run_co(tools::port_test("h:abc", 1, std::nullopt)).error().message(), "Неверный порт");
}

TEST_F(Tools, AllowListAdmittingAHostAdmitsItWrittenWithAPort) {
    allow_only({"srv1"});
    Listener l;
    auto target = fmt::format("srv1:{}", l.port());
    auto test = run_co(tools::port_test(target, 1, std::nullopt));
    ASSERT_TRUE(test) << test.error().message();
    if (in_private_network()) EXPECT_EQ((*test)["ok"], true);
    auto scan = run_co(tools::port_scan(target, l.port(), l.port(), std::nullopt));
    ASSERT_TRUE(scan) << scan.error().message();
    EXPECT_EQ((*scan)["host"], "srv1");
    auto cert = run_co(tools::tls_cert(target, std::nullopt));
    ASSERT_FALSE(cert);  // reached the listener (which never answers TLS), not the policy
    EXPECT_EQ(cert.error().message().find("запрещено политикой"), std::string::npos) << cert.error().message();
    auto other = run_co(tools::port_test(fmt::format("127.0.0.1:{}", l.port()), 1, std::nullopt));
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().message(), "подключение к «127.0.0.1» запрещено политикой администратора: разрешены только srv1");
    EXPECT_FALSE(run_co(tools::trace("127.0.0.1:80", 1)));
    auto traced = run_co(tools::trace("srv1:8080", 1));
    ASSERT_TRUE(traced) << traced.error().message();
    EXPECT_EQ((*traced)["host"], "srv1");
}

TEST_F(Tools, ScanFindsExactlyTheListeningPorts) {
    // Sixteen listeners spread over a range, around a free port the kernel gave.
    std::vector<std::unique_ptr<Listener>> ls;
    // Below the ephemeral range: a probe of a free port there can connect to itself.
    std::uint16_t first = static_cast<std::uint16_t>(20000 + ::getpid() % 5000);
    std::vector<std::uint16_t> want;
    for (int i = 0; i < 16; ++i) {
        auto l = Listener::at(static_cast<std::uint16_t>(first + i * 61));
        if (l->port() == 0) continue;
        want.push_back(l->port());
        ls.push_back(std::move(l));
    }
    ASSERT_GE(want.size(), 2u);
    auto r = run_co(tools::port_scan("127.0.0.1", want.front(), static_cast<std::uint16_t>(want.back()), std::nullopt));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ((*r)["open"], Json(want));
    EXPECT_EQ((*r)["scanned"], want.back() - want.front() + 1);
    allow_only({"nothing.example"});
    // The refusal comes before the range rules.
    EXPECT_TRUE(run_co(tools::port_scan("127.0.0.1", 80, 79, std::nullopt)).error().message().find("запрещено") != std::string::npos);
}

TEST_F(Tools, NinthExchangeWaitsForAPermit) {
    // Eight permits held (as by eight slow exchanges): a certificate fetch waits.
    std::vector<AsyncSemaphore::Permit> held;
    for (int i = 0; i < 8; ++i) held.push_back(run_co(tools::network_tool_permits().acquire()));
    auto port = closed_port();
    const std::string host = "127.0.0.1";  // outlives the task, which holds a reference
    auto pending = asio::co_spawn(Runtime::instance().io(), tools::tls_cert(host, port), asio::use_future);
    for (int i = 0; i < 3000 && tools::network_tool_permits().waiting() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(tools::network_tool_permits().waiting(), 1u);
    EXPECT_NE(pending.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    held.pop_back();
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(pending.get().error().message(), "TCP: Connection refused (os error 111)");
}

// ---- name lookup through the private resolver ----

class Resolver : public Tools {
protected:
    void SetUp() override {
        Tools::SetUp();
        if (!in_private_network()) GTEST_SKIP() << "needs the private network namespace (root)";
        if (!s_dnsmasq) {
            SpawnOptions o;
            o.out = Stdio::Null;
            o.err = Stdio::Null;
            auto c = Child::spawn({"dnsmasq", "-k", "--conf-file=/dev/null", "--no-resolv", "--no-hosts", "--listen-address=127.0.0.1",
                                   "--bind-interfaces", "--port=53", "--local=/test/", "--host-record=multi.test,127.0.0.11,::11",
                                   "--host-record=multi.test,127.0.0.13", "--user=root", "--pid-file="},
                                  o);
            ASSERT_TRUE(c) << c.error().message();
            s_dnsmasq = new Peer;
            s_dnsmasq->child.emplace(std::move(*c));
            // Ready once it answers a name.
            for (int i = 0; i < 500; ++i) {
                auto r = run_co(tools::dns_lookup("multi.test"));
                if (r) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
    }
    // One resolver for the suite: a dnsmasq left running would outlive the test program.
    static void TearDownTestSuite() {
        delete s_dnsmasq;
        s_dnsmasq = nullptr;
    }
    static inline Peer* s_dnsmasq = nullptr;
};

TEST_F(Resolver, EveryRecordInTheResolversOrderAndNxdomain) {
    auto r = run_co(tools::dns_lookup("  multi.test.. "));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ((*r)["name"], "multi.test");
    auto addrs = (*r)["addresses"];
    EXPECT_EQ(addrs.size(), 3u) << addrs;  // one entry per address, not one per socket type
    for (const char* a : {"127.0.0.11", "127.0.0.13", "::11"})
        EXPECT_NE(std::find(addrs.begin(), addrs.end(), Json(a)), addrs.end()) << a << addrs;
    auto dual = run_co(tools::dns_lookup("dual.test"));
    EXPECT_EQ((*dual)["addresses"], Json::array({"::1", "127.0.0.1"}));
    EXPECT_EQ(run_co(tools::dns_lookup("nothing.test")).error().message(), "DNS: Name or service not known");
    EXPECT_EQ((*run_co(tools::dns_lookup("10.1.2.3")))["addresses"], Json::array({"10.1.2.3"}));
    // An IPv6 literal, bare or in brackets, is its own address.
    for (const char* v6 : {"::1", "[::1]"}) {
        auto one = run_co(tools::dns_lookup(v6));
        ASSERT_TRUE(one) << v6 << ": " << one.error().message();
        EXPECT_EQ((*one)["addresses"], Json::array({"::1"})) << v6;
        EXPECT_EQ((*one)["name"], v6);
    }
    EXPECT_FALSE(run_co(tools::dns_lookup("[nothing.test]")));
    EXPECT_EQ(run_co(tools::dns_lookup("...")).error().message(), "Пустое имя");
}

// ---- HTTP from this machine ----

std::string ok_reply(const std::string& body, const std::string& extra = "") {
    return fmt::format("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n{}\r\n{}", extra, body);
}

TEST_F(Tools, HttpStepsRedirectsAndBodies) {
    ScriptedHttp a, b;
    a.on("/plain", [](const std::string&) { return ok_reply("hello", "X-A: 1\r\nX-A: 2\r\n"); });
    a.on("/chunked", [](const std::string&) {
        return std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n3;x=y\r\nefg\r\n0\r\n\r\n");
    });
    a.on("/a/rel", [](const std::string&) { return std::string("HTTP/1.1 302 Found\r\nLocation: plain\r\n\r\n"); });
    a.on("/a/plain", [](const std::string&) { return ok_reply("rel"); });
    a.on("/cross", [&](const std::string&) {
        return fmt::format("HTTP/1.1 301 Moved\r\nLocation: http://127.0.0.1:{}/there\r\n\r\n", b.port());
    });
    b.on("/there", [&](const std::string&) { return fmt::format("HTTP/1.1 302 Found\r\nLocation: //127.0.0.1:{}/plain\r\n\r\n", a.port()); });
    a.on("/ftp", [](const std::string&) { return std::string("HTTP/1.1 302 Found\r\nLocation: ftp://x\r\n\r\n"); });
    a.on("/nolocation", [](const std::string&) { return std::string("HTTP/1.1 302 Found\r\n\r\n"); });
    a.on("/loop", [](const std::string&) { return std::string("HTTP/1.1 302 Found\r\nLocation: /loop\r\n\r\n"); });
    a.on("/big", [](const std::string&) { return ok_reply(std::string(300 * 1024, 'x')); });
    a.on("/cut", [](const std::string&) { return std::string("HTTP/1.1 200 OK\r\nX: y"); });
    a.on("/bad", [](const std::string&) { return std::string("HTTP/1.1 OK\r\n\r\n"); });
    a.on("/inject", [](const std::string&) { return std::string("HTTP/1.1 302 Found\r\nLocation: /x\rHost: evil\r\n\r\n"); });
    auto base = fmt::format("http://127.0.0.1:{}", a.port());

    auto plain = run_co(tools::http(base + "/plain", std::nullopt, std::nullopt));
    ASSERT_TRUE(plain) << plain.error().message();
    auto& s0 = (*plain)["steps"][0];
    EXPECT_EQ(s0["status"], 200);
    EXPECT_EQ(s0["reason"], "OK");
    EXPECT_EQ(s0["bodyPreview"], "hello");
    EXPECT_EQ(s0["headers"][1], (Json{{"name", "X-A"}, {"value", "1"}}));
    EXPECT_EQ(s0["headers"][2], (Json{{"name", "X-A"}, {"value", "2"}}));
    EXPECT_EQ((*plain)["from_server"], false);
    auto req = a.requests().back();
    EXPECT_TRUE(req.starts_with(fmt::format("GET /plain HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nUser-Agent: Vornik\r\n", a.port()))) << req;

    EXPECT_EQ((*run_co(tools::http(base + "/chunked", std::nullopt, std::nullopt)))["steps"][0]["bodyPreview"], "abcdefg");
    auto rel = run_co(tools::http(base + "/a/rel", std::string("head"), std::nullopt));
    ASSERT_TRUE(rel);
    EXPECT_EQ((*rel)["steps"].size(), 2u);
    EXPECT_EQ((*rel)["steps"][1]["url"], base + "/a/plain");
    EXPECT_TRUE(a.requests().back().starts_with("HEAD /a/plain ")) << a.requests().back();

    auto cross = run_co(tools::http(base + "/cross", std::nullopt, std::nullopt));
    ASSERT_TRUE(cross) << cross.error().message();
    ASSERT_EQ((*cross)["steps"].size(), 3u);
    EXPECT_EQ((*cross)["steps"][1]["url"], fmt::format("http://127.0.0.1:{}/there", b.port()));
    EXPECT_EQ((*cross)["steps"][2]["bodyPreview"], "hello");

    auto ftp = run_co(tools::http(base + "/ftp", std::nullopt, std::nullopt));
    EXPECT_EQ((*ftp)["steps"][1]["url"], base + "/ftp://x");
    EXPECT_EQ((*run_co(tools::http(base + "/nolocation", std::nullopt, std::nullopt)))["steps"].size(), 1u);

    auto loop = run_co(tools::http(base + "/loop", std::nullopt, std::uint8_t{200}));
    EXPECT_EQ((*loop)["steps"].size(), 11u);
    EXPECT_EQ((*loop)["error"], "Переходов больше 10 - дальше не пошли");
    auto none = run_co(tools::http(base + "/loop", std::nullopt, std::uint8_t{0}));
    EXPECT_EQ((*none)["steps"].size(), 1u);
    EXPECT_EQ((*none)["error"], "Переходов больше 0 - дальше не пошли");

    auto big = run_co(tools::http(base + "/big", std::nullopt, std::nullopt));
    ASSERT_TRUE(big);
    auto head_len = ok_reply("").size();
    EXPECT_EQ((*big)["steps"][0]["bodyBytes"], 262144 - head_len);
    EXPECT_EQ((*big)["steps"][0]["truncated"], true);
    EXPECT_EQ((*big)["steps"][0]["bodyPreview"].get<std::string>().size(), 2048u);

    EXPECT_EQ(run_co(tools::http(base + "/cut", std::nullopt, std::nullopt)).error().message(), "Ответ оборвался до конца заголовков");
    EXPECT_EQ(run_co(tools::http(base + "/bad", std::nullopt, std::nullopt)).error().message(), "Код ответа не число");
    EXPECT_EQ(run_co(tools::http(base + "/inject", std::nullopt, std::nullopt)).error().message(),
              "В адресе есть символы, которых там быть не может");
    auto refused = run_co(tools::http(fmt::format("http://127.0.0.1:{}/", closed_port()), std::nullopt, std::nullopt));
    EXPECT_EQ(refused.error().message(), "Не удалось соединиться: Connection refused (os error 111)");

    allow_only({"127.0.0.1"});
    a.on("/away", [](const std::string&) { return std::string("HTTP/1.1 302 Found\r\nLocation: http://localhost/x\r\n\r\n"); });
    EXPECT_EQ(run_co(tools::http(base + "/away", std::nullopt, std::nullopt)).error().message(),
              "подключение к «localhost» запрещено политикой администратора: разрешены только 127.0.0.1");
}

TEST_F(Tools, HttpReplyHeldOpenEndsAtTheLimit) {
    ScriptedHttp a;
    a.hold("/hold", ok_reply("done"));
    auto r = run_co(tools::http(fmt::format("http://127.0.0.1:{}/hold", a.port()), std::nullopt, std::nullopt));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Истекло время ожидания");
}

// ---- TLS: HTTPS with validation, the certificate tool without ----

class Tls : public Tools {
protected:
    void SetUp() override {
        Tools::SetUp();
        ca = std::make_unique<TestCa>();
        ca->issue("leaf", "/CN=dual.test", "subjectAltName=DNS:dual.test,DNS:localhost,IP:127.0.0.1");
        std::ofstream(ca->dir() / "page.txt") << std::string(5000, 'p');
    }
    std::unique_ptr<Peer> serve(const std::string& name, std::uint16_t port, std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"-accept", fmt::format("127.0.0.1:{}", port), "-cert", (ca->dir() / (name + ".pem")).string(),
                                         "-key", (ca->dir() / (name + ".key")).string()};
        args.insert(args.end(), extra.begin(), extra.end());
        auto p = start_s_server(args, ca->dir().string());
        EXPECT_TRUE(p && wait_port(port));
        return p;
    }
    std::unique_ptr<TestCa> ca;
};

TEST_F(Tls, HttpsTrustsTheInjectedCaAndEveryAddressIsTried) {
    auto port = closed_port();
    auto server = serve("leaf", port, {"-WWW"});
    // Untrusted until the test CA is given.
    auto untrusted = run_co(tools::http(fmt::format("https://127.0.0.1:{}/page.txt", port), std::nullopt, std::nullopt));
    ASSERT_FALSE(untrusted);
    EXPECT_TRUE(untrusted.error().message().starts_with("Рукопожатие TLS не состоялось: ")) << untrusted.error().message();
    tools::set_extra_ca_file(ca->ca_pem().string());
    // By address: checked against the IP name, no SNI.
    auto by_ip = run_co(tools::http(fmt::format("https://127.0.0.1:{}/page.txt", port), std::nullopt, std::nullopt));
    ASSERT_TRUE(by_ip) << by_ip.error().message();
    EXPECT_EQ((*by_ip)["steps"][0]["status"], 200);
    EXPECT_EQ((*by_ip)["steps"][0]["bodyBytes"], 5000);
    // "localhost" resolves to ::1 first here; the server listens on 127.0.0.1 only.
    auto by_name = run_co(tools::http(fmt::format("https://localhost:{}/page.txt", port), std::nullopt, std::nullopt));
    ASSERT_TRUE(by_name) << by_name.error().message();
    EXPECT_EQ((*by_name)["steps"][0]["url"], fmt::format("https://localhost:{}/page.txt", port));
    if (in_private_network()) {
        auto dual = run_co(tools::http(fmt::format("https://dual.test:{}/page.txt", port), std::nullopt, std::nullopt));
        ASSERT_TRUE(dual) << dual.error().message();
    }
    ca->issue("other", "/CN=other.example", "subjectAltName=DNS:other.example");
    auto port2 = closed_port();
    auto wrong = serve("other", port2, {"-WWW"});
    auto mismatch = run_co(tools::http(fmt::format("https://localhost:{}/page.txt", port2), std::nullopt, std::nullopt));
    ASSERT_FALSE(mismatch);
    EXPECT_TRUE(mismatch.error().message().starts_with("Рукопожатие TLS не состоялось: ")) << mismatch.error().message();
}

TEST_F(Tls, CertificateRecordsNamesSniAndAlternativeNames) {
    ca->issue("multi", "/C=RU/O=Org+OU=Unit/CN=multi.example/organizationIdentifier=NTRRU-1", "subjectAltName=DNS:b.example,IP:10.0.0.1,DNS:a.example");
    ca->issue("iponly", "/CN=ip", "subjectAltName=IP:127.0.0.1");
    ca->issue("nosan", "/CN=nosan", "", true);
    auto port = closed_port();
    // SNI picks the second certificate for its name.
    auto server = serve("multi", port, {"-www", "-servername", "localhost", "-cert2", (ca->dir() / "iponly.pem").string(), "-key2",
                                        (ca->dir() / "iponly.key").string()});
    auto r = run_co(tools::tls_cert("127.0.0.1", port));
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ((*r)["certificates"].size(), 1u);
    auto c = (*r)["certificates"][0];
    EXPECT_EQ(c["subject"], "C=RU, O=Org + OU=Unit, CN=multi.example, OID(2.5.4.97)=NTRRU-1");
    EXPECT_EQ(c["issuer"], "CN=Vornik Test CA");
    EXPECT_EQ(c["san"], Json::array({"b.example", "a.example"}));
    EXPECT_EQ(c["sha256"].get<std::string>().size(), 64u);
    EXPECT_GT(c["notAfterTs"].get<long long>(), c["notBeforeTs"].get<long long>());
    EXPECT_TRUE(c["notBefore"].get<std::string>().ends_with(" +00:00"));
    auto fingerprint = run_ok({"openssl", "x509", "-in", (ca->dir() / "multi.pem").string(), "-noout", "-fingerprint", "-sha256"});
    std::string hex;
    for (char ch : fingerprint.substr(fingerprint.find('=') + 1))
        if (std::isxdigit(static_cast<unsigned char>(ch))) hex += static_cast<char>(std::tolower(ch));
    EXPECT_EQ(c["sha256"], hex);
    // A name is sent as SNI and picks the second certificate; an address sends none.
    auto by_sni = run_co(tools::tls_cert(fmt::format("localhost:{}", port), std::uint16_t{1}));
    ASSERT_TRUE(by_sni) << by_sni.error().message();
    EXPECT_EQ((*by_sni)["port"], port);
    EXPECT_EQ((*by_sni)["host"], "localhost");
    EXPECT_EQ((*by_sni)["certificates"][0]["subject"], "CN=ip");
    auto port2 = closed_port();
    auto ip_only = serve("iponly", port2, {"-www"});
    EXPECT_EQ((*run_co(tools::tls_cert("127.0.0.1", port2)))["certificates"][0]["san"], Json::array());
    auto port3 = closed_port();
    auto self = serve("nosan", port3, {"-www"});
    auto none = run_co(tools::tls_cert(fmt::format("127.0.0.1:{}", port3), std::uint16_t{1}));
    ASSERT_TRUE(none) << none.error().message();
    EXPECT_EQ((*none)["certificates"][0]["san"], Json::array());
    EXPECT_EQ((*none)["certificates"][0]["subject"], "CN=nosan");
    auto refused = run_co(tools::tls_cert("127.0.0.1", closed_port()));
    EXPECT_EQ(refused.error().message(), "TCP: Connection refused (os error 111)");
}

// A self-signed certificate the openssl program cannot write: its country is a BIT
// STRING, or its organisation a UTF8String of bytes that are not UTF-8. Written as
// <name>.pem and <name>.key.
void write_odd_cert(const std::filesystem::path& dir, const std::string& name, bool bad_utf8 = false) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> x(X509_new(), X509_free);
    X509_set_version(x.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 7);
    X509_gmtime_adj(X509_getm_notBefore(x.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(x.get()), 86400);
    X509_set_pubkey(x.get(), key.get());
    X509_NAME* n = X509_get_subject_name(x.get());
    const unsigned char country[] = {'R', 'U'};
    X509_NAME_add_entry_by_txt(n, "C", V_ASN1_BIT_STRING, country, 2, -1, 0);
    if (bad_utf8) X509_NAME_add_entry_by_txt(n, "O", V_ASN1_UTF8STRING, reinterpret_cast<const unsigned char*>("R\xffU"), 3, -1, 0);
    X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("odd"), 3, -1, 0);
    X509_set_issuer_name(x.get(), n);
    ASSERT_GT(X509_sign(x.get(), key.get(), EVP_sha256()), 0);
    std::unique_ptr<FILE, decltype(&std::fclose)> cert(std::fopen((dir / (name + ".pem")).c_str(), "w"), std::fclose);
    std::unique_ptr<FILE, decltype(&std::fclose)> priv(std::fopen((dir / (name + ".key")).c_str(), "w"), std::fclose);
    ASSERT_TRUE(cert && priv);
    ASSERT_EQ(PEM_write_X509(cert.get(), x.get()), 1);
    ASSERT_EQ(PEM_write_PrivateKey(priv.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr), 1);
}

TEST_F(Tls, CertificateOfAChainIsTheLeafAndOddValuesShowAsHex) {
    // The server sends its leaf and an intermediate of the test CA.
    ca->issue("inter", "/CN=Vornik Intermediate", "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign");
    const auto& d = ca->dir();
    run_ok({"openssl", "req", "-new", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=chain.example", "-keyout",
            (d / "chained.key").string(), "-out", (d / "chained.csr").string()});
    run_ok({"openssl", "x509", "-req", "-in", (d / "chained.csr").string(), "-days", "30", "-CA", (d / "inter.pem").string(),
            "-CAkey", (d / "inter.key").string(), "-CAcreateserial", "-out", (d / "chained.pem").string()});
    write_odd_cert(d, "odd");
    struct Case { const char* name; std::vector<std::string> extra; const char* subject; const char* issuer; };
    const Case cases[] = {
        {"chained", {"-cert_chain", (d / "inter.pem").string()}, "CN=chain.example", "CN=Vornik Intermediate"},
        {"odd", {}, "C=005255, CN=odd", "C=005255, CN=odd"},
    };
    for (const auto& c : cases) {
        auto port = closed_port();
        auto extra = c.extra;
        extra.push_back("-www");
        auto server = serve(c.name, port, extra);
        auto r = run_co(tools::tls_cert(fmt::format("localhost:{}", port), std::nullopt));
        ASSERT_TRUE(r) << c.name << ": " << r.error().message();
        ASSERT_EQ((*r)["certificates"].size(), 1u) << c.name;
        EXPECT_EQ((*r)["certificates"][0]["subject"], c.subject) << c.name;
        EXPECT_EQ((*r)["certificates"][0]["issuer"], c.issuer) << c.name;
    }
}

TEST_F(Tls, CertificateOpenSslCannotDecodeIsShownWithTheInvalidNameMarker) {
    // OpenSSL ends its own handshake on such a certificate; GnuTLS's server sends it.
    if (::access("/usr/bin/gnutls-serv", X_OK) != 0) {
        if (under_ci()) FAIL() << "gnutls-serv missing";
        GTEST_SKIP() << "gnutls-serv not installed";
    }
    write_odd_cert(ca->dir(), "badname", true);
    auto port = closed_port();
    SpawnOptions o;
    o.in = Stdio::Null;
    o.out = Stdio::Null;
    o.err = Stdio::Null;
    auto c = Child::spawn({"/usr/bin/gnutls-serv", "--x509certfile", (ca->dir() / "badname.pem").string(), "--x509keyfile",
                           (ca->dir() / "badname.key").string(), "-p", std::to_string(port)},
                          o);
    ASSERT_TRUE(c);
    Peer server;
    server.child.emplace(std::move(*c));
    ASSERT_TRUE(wait_port(port));
    auto r = run_co(tools::tls_cert(fmt::format("127.0.0.1:{}", port), std::nullopt));
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ((*r)["certificates"].size(), 1u);
    auto rec = (*r)["certificates"][0];
    EXPECT_EQ(rec["subject"], "<недопустимое имя X.509>");
    EXPECT_EQ(rec["issuer"], "");  // OpenSSL could not copy that name into the issuer: left empty
    EXPECT_EQ(rec["san"], Json::array());
    // The fingerprint is of the bytes the server sent.
    std::ifstream pem(ca->dir() / "badname.pem");
    std::string text((std::istreambuf_iterator<char>(pem)), {});
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), BIO_free);
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    ASSERT_EQ(PEM_read_bio(bio.get(), &name, &header, &data, &len), 1);
    unsigned char digest[32];
    unsigned int dlen = 0;
    EVP_Digest(data, static_cast<std::size_t>(len), digest, &dlen, EVP_sha256(), nullptr);
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    std::string hex;
    for (unsigned i = 0; i < dlen; ++i) hex += fmt::format("{:02x}", digest[i]);
    EXPECT_EQ(rec["sha256"], hex);
}

}  // namespace
