// SQL Server consoles (FreeTDS db-lib) against a scripted server: the login as it
// reaches the server, each value type of the table, server errors, a batch that never
// answers, a connection cut in the middle of a row, refused encryption. Every test runs
// with a user freetds.conf and TDS variables that would change the protocol version,
// the encryption and the port if db-lib listened to them.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdlib>
#include <fstream>

#include "db/tds.hpp"
#include "support/run_co.hpp"
#include "support/temp_dir.hpp"
#include "tds_peer.hpp"

using namespace vornik;
using namespace vornik::db;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using vornik::test::TdsPeerConn;
using vornik::test::TdsScriptServer;
using vornik::test::run_co;

namespace {

// A hostile setting for the whole program: db-lib must read none of it.
struct HostileFreetdsConf {
    test::TempDir home;
    HostileFreetdsConf() {
        std::string conf = "[global]\n\ttds version = 5.0\n\tencryption = off\n\tport = 1\n\tclient charset = ISO-8859-1\n";
        home.write(".freetds.conf", conf);
        home.write("freetds.conf", conf);
        ::setenv("HOME", home.path().c_str(), 1);
        ::setenv("FREETDSCONF", (home.path() / "freetds.conf").c_str(), 1);
        ::setenv("TDSVER", "5.0", 1);
        ::setenv("TDSPORT", "1", 1);
    }
};
HostileFreetdsConf& hostile() {
    static HostileFreetdsConf h;
    return h;
}

struct Seen {
    std::mutex m;
    std::optional<int> encryption;
    std::optional<test::TdsLogin7> login;
    std::vector<std::string> batches;
};

// PRELOGIN, TLS, LOGIN7 and LOGINACK; then every batch goes to `answer`.
TdsScriptServer::Script serving(Seen& seen, std::function<void(TdsPeerConn&, const std::string&)> answer) {
    return [&seen, answer](TdsPeerConn& c) {
        auto asked = c.prelogin(1);
        {
            std::lock_guard l(seen.m);
            seen.encryption = asked;
        }
        if (!asked || !c.tls_handshake()) return;
        auto login = c.login7();
        {
            std::lock_guard l(seen.m);
            seen.login = login;
        }
        if (!login || !c.accept_login()) return;
        while (auto q = c.batch()) {
            {
                std::lock_guard l(seen.m);
                seen.batches.push_back(*q);
            }
            answer(c, *q);
        }
    };
}

TdsLogin login_at(int port) {
    TdsLogin l;
    l.port = static_cast<std::uint16_t>(port);
    l.user = "sa";
    l.password = "Str0ng!pw";
    l.database = "shop";
    return l;
}

// ---- token stream builders --------------------------------------------------------

std::string b_varchar(std::string_view s) {
    std::string u = test::tds_ucs2(s);
    std::string out(1, static_cast<char>(u.size() / 2));
    return out + u;
}

const std::string kCollation("\x09\x04\xD0\x00\x34", 5);  // Latin1_General_CI_AS

struct Col {
    std::string name;
    std::string type_info;  // type byte and its info
};

std::string colmetadata(const std::vector<Col>& cols) {
    std::string t;
    t.push_back(static_cast<char>(0x81));
    test::tds_le(t, cols.size(), 2);
    for (const auto& c : cols) {
        test::tds_le(t, 0, 4);  // user type
        test::tds_le(t, 0x0001, 2);  // nullable
        t += c.type_info;
        t += b_varchar(c.name);
    }
    return t;
}

std::string row(const std::vector<std::string>& values) {
    std::string t(1, static_cast<char>(0xD1));
    for (const auto& v : values) t += v;
    return t;
}

std::string le(std::uint64_t v, int width) {
    std::string s;
    test::tds_le(s, v, width);
    return s;
}
std::string len1(std::string_view v) { return std::string(1, static_cast<char>(v.size())) + std::string(v); }
std::string len2(std::string_view v) { return le(v.size(), 2) + std::string(v); }

// Days since 0001-01-01 of a date given as days since 1900-01-01.
std::uint32_t from_year_one(std::int64_t days_since_1900) { return static_cast<std::uint32_t>(days_since_1900 + 693595); }

}  // namespace

TEST(TdsPeer, LoginReachesTheServerAsConfiguredWhateverTheUserFilesSay) {
    hostile();
    Seen seen;
    TdsScriptServer server(serving(seen, [](TdsPeerConn& c, const std::string&) { c.send_message(0x04, TdsPeerConn::done(0, 0)); }));
    auto conn = run_co(tds_connect(login_at(server.port())));
    ASSERT_TRUE(conn) << conn.error().message();
    std::lock_guard l(seen.m);
    ASSERT_TRUE(seen.encryption);
    EXPECT_NE(*seen.encryption, 0) << "encryption not asked for";
    EXPECT_NE(*seen.encryption, 2) << "encryption not asked for";
    ASSERT_TRUE(seen.login);
    EXPECT_EQ(seen.login->version, 0x74000004u);
    EXPECT_EQ(seen.login->user, "sa");
    EXPECT_EQ(seen.login->password, "Str0ng!pw");
    EXPECT_EQ(seen.login->database, "shop");
    EXPECT_EQ(seen.login->app, "");
}
