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
#include <cstring>
#include <thread>
#include <fstream>

#include "db/tds.hpp"
#include "support/run_co.hpp"
#include "support/temp_dir.hpp"
#include "harness/tds_script.hpp"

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

namespace {

struct TypeCase {
    Col col;
    std::string value;  // the row's bytes for this column
    std::string null_value;
    std::optional<std::string> text;  // expected cell
};

std::vector<TypeCase> type_cases() {
    const std::int64_t leap = 45349;  // 2024-02-29 in days since 1900-01-01
    float tenth = 0.1f;
    std::uint32_t tenth_bits;
    std::memcpy(&tenth_bits, &tenth, 4);
    double big = 1e20;
    std::uint64_t big_bits;
    std::memcpy(&big_bits, &big, 8);
    const std::uint8_t guid[16] = {0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66,
                                   0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
    std::string xml = test::tds_ucs2("<a/>");
    std::string none1(1, '\0');
    std::string none2("\xFF\xFF", 2);
    return {
        {{"tiny", "\x26\x01"}, len1(le(255, 1)), none1, "255"},
        {{"small", "\x26\x02"}, len1(le(0xFFFB, 2)), none1, "-5"},
        {{"int", "\x26\x04"}, len1(le(0x80000000u, 4)), none1, "-2147483648"},
        {{"big", "\x26\x08"}, len1(le(9007199254740993ULL, 8)), none1, "9007199254740993"},
        {{"real", "\x6D\x04"}, len1(le(tenth_bits, 4)), none1, "0.1"},
        {{"float", "\x6D\x08"}, len1(le(big_bits, 8)), none1, "100000000000000000000"},
        {{"bit", "\x68\x01"}, len1(le(1, 1)), none1, "1"},
        {{"vc", "\xA7" + le(40, 2) + kCollation}, len2("abc"), none2, "abc"},
        {{"nvc", "\xE7" + le(80, 2) + kCollation}, len2(test::tds_ucs2("чай")), none2, "чай"},
        {{"guid", "\x24\x10"}, len1(std::string(reinterpret_cast<const char*>(guid), 16)), none1,
         "00112233-4455-6677-8899-AABBCCDDEEFF"},
        {{"bin", "\xA5" + le(10, 2)}, len2(std::string("\x0a\xff", 2)), none2, "0x0AFF"},
        {{"dec", std::string("\x6A\x09\x0A\x00", 4)}, len1("\x01" + le(123, 8)), none1, "123.0"},
        {{"num", std::string("\x6C\x09\x0A\x02", 4)}, len1(std::string(1, '\0') + le(12345, 8)), none1, "-123.45"},
        {{"dt", "\x6F\x08"}, len1(le(leap, 4) + le(12 * 3600 * 300, 4)), none1, "2024-02-29 12:00:00"},
        {{"sdt", "\x6F\x04"}, len1(le(leap, 2) + le(630, 2)), none1, "2024-02-29 10:30:00"},
        {{"d", "\x28"}, len1(le(from_year_one(leap), 3)), none1, "2024-02-29"},
        {{"t", "\x29\x07"}, len1(le(15'000'000, 5)), none1, "00:00:01.500"},
        {{"dt2", "\x2A\x07"}, len1(le(36000ULL * 10'000'000 + 1, 5) + le(from_year_one(leap), 3)), none1,
         "2024-02-29 10:00:00.000000100"},
        {{"dto", std::string("\x2B\x00", 2)}, len1(le(81000, 3) + le(from_year_one(leap), 3) + le(180, 2)), none1,
         "2024-03-01 01:30:00 +03:00"},
        {{"x", std::string("\xF1\x00", 2)}, le(xml.size(), 8) + le(xml.size(), 4) + xml + le(0, 4),
         le(0xFFFFFFFFFFFFFFFFULL, 8), "<a/>"},
    };
}

void answer_types(TdsPeerConn& c, const std::string& q) {
    auto cases = type_cases();
    if (q == "SELECT types") {
        std::vector<Col> cols;
        std::vector<std::string> values, nulls;
        for (const auto& k : cases) {
            cols.push_back(k.col);
            values.push_back(k.value);
            nulls.push_back(k.null_value);
        }
        c.send_message(0x04, colmetadata(cols) + row(values) + row(nulls) + TdsPeerConn::done(0x10, 2));
    } else if (q == "SELECT 1, 2") {
        c.send_message(0x04, colmetadata({{"", "\x26\x04"}, {"", "\x26\x04"}}) + row({len1(le(1, 4)), len1(le(2, 4))}) +
                                 TdsPeerConn::done(0x10, 1));
    } else if (q == "TWO") {
        c.send_message(0x04, colmetadata({{"a", "\x26\x04"}}) + row({len1(le(1, 4))}) + TdsPeerConn::done(0x11, 1) +
                                 colmetadata({{"b", "\x26\x04"}}) + row({len1(le(2, 4))}) + TdsPeerConn::done(0x10, 1));
    } else if (q == "BAD") {
        c.send_message(0x04, TdsPeerConn::error(208, 16, "Invalid object name 'nope'.") + TdsPeerConn::done(0x02, 0));
    } else if (q == "CUT") {
        // The row ends inside its second value, and the connection with it.
        c.send_message(0x04, colmetadata({{"a", "\x26\x04"}, {"b", "\x26\x04"}}) + "\xD1" + len1(le(1, 4)) + "\x04\x01");
        c.close_now();
        return;
    } else if (q == "SILENT") {
        return;  // never answered
    } else {
        c.send_message(0x04, TdsPeerConn::done(0x10, 3));  // UPDATE: a count, no rows
    }
}

}  // namespace

TEST(TdsPeer, EachTypeBecomesItsTextAndNullsStayNull) {
    hostile();
    Seen seen;
    TdsScriptServer server(serving(seen, answer_types));
    auto conn = run_co(tds_connect(login_at(server.port())));
    ASSERT_TRUE(conn) << conn.error().message();
    auto r = run_co((*conn)->query("SELECT types"));
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ((*r)["sets"].size(), 1u);
    const auto& rows = (*r)["sets"][0]["rows"];
    ASSERT_EQ(rows.size(), 2u);
    for (const auto& k : type_cases()) {
        EXPECT_EQ(rows[0][k.col.name], Json(*k.text)) << k.col.name;
        EXPECT_TRUE(rows[1][k.col.name].is_null()) << k.col.name << ": " << rows[1][k.col.name].dump();
    }
    EXPECT_EQ((*r)["sets"][0]["affected"], 0);
}

TEST(TdsPeer, SetsCountsAndServerErrors) {
    hostile();
    Seen seen;
    TdsScriptServer server(serving(seen, answer_types));
    auto conn = run_co(tds_connect(login_at(server.port())));
    ASSERT_TRUE(conn) << conn.error().message();
    auto& c = **conn;

    auto unnamed = run_co(c.query("SELECT 1, 2"));
    ASSERT_TRUE(unnamed) << unnamed.error().message();
    EXPECT_EQ((*unnamed)["columns"], Json::parse(R"(["","#2"])"));
    EXPECT_EQ((*unnamed)["sets"][0]["rows"][0], Json::parse(R"({"":"1","#2":"2"})"));

    auto update = run_co(c.query("UPDATE t SET a = 1"));
    ASSERT_TRUE(update) << update.error().message();
    EXPECT_TRUE((*update)["sets"].empty());
    EXPECT_EQ((*update)["affected"], 0);

    auto two = run_co(c.query("TWO"));
    ASSERT_TRUE(two) << two.error().message();
    EXPECT_EQ((*two)["sets"].size(), 2u);

    auto bad = run_co(c.query("BAD"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "SQL Server 208: Invalid object name 'nope'.");
    // The console goes on after a server error.
    auto again = run_co(c.query("SELECT 1, 2"));
    EXPECT_TRUE(again) << again.error().message();
}

TEST(TdsPeer, AQueryGivenUpShutsTheSocketAndACutRowFails) {
    hostile();
    std::atomic<bool> closed{false};
    Seen seen;
    auto script = serving(seen, answer_types);
    TdsScriptServer server([&](TdsPeerConn& c) {
        script(c);
        closed = true;  // the batch loop ended: the client's side is gone
    });
    auto conn = run_co(tds_connect(login_at(server.port())));
    ASSERT_TRUE(conn) << conn.error().message();
    auto& c = **conn;
    // The server never answers; the task waiting for it goes away.
    auto raced = run_co([&]() -> asio::awaitable<int> {
        std::string text = "SILENT";
        asio::steady_timer t(co_await asio::this_coro::executor, 300ms);
        auto q = c.query(text);
        auto give_up = t.async_wait(asio::use_awaitable);
        auto which = co_await (std::move(q) || std::move(give_up));
        co_return static_cast<int>(which.index());
    }());
    EXPECT_EQ(raced, 1);
    for (int i = 0; i < 3000 && !closed; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(closed) << "the server still sees the connection of a given-up query";
    auto after = run_co(c.query("SELECT 1, 2"));
    EXPECT_FALSE(after);

    auto conn2 = run_co(tds_connect(login_at(server.port())));
    ASSERT_TRUE(conn2) << conn2.error().message();
    auto cut = run_co((*conn2)->query("CUT"));
    ASSERT_FALSE(cut);
    EXPECT_TRUE(cut.error().message().starts_with("SQL Server: ")) << cut.error().message();
}

TEST(TdsPeer, RefusedEncryptionAndSilenceEndTheLogin) {
    hostile();
    TdsScriptServer refusing([](TdsPeerConn& c) {
        c.prelogin(2);  // ENCRYPT_NOT_SUP
        c.wait_closed();
    });
    auto no_tls = run_co(tds_connect(login_at(refusing.port())));
    ASSERT_FALSE(no_tls);
    EXPECT_TRUE(no_tls.error().message().starts_with("SQL Server: ")) << no_tls.error().message();
    EXPECT_EQ(no_tls.error().message().find("Str0ng!pw"), std::string::npos);
    EXPECT_EQ(no_tls.error().message().find("vornik-"), std::string::npos) << no_tls.error().message();

    // Silent until the client gave up (db-lib itself would wait its own 30 s).
    std::atomic<bool> gave_up{false};
    TdsScriptServer silent([&](TdsPeerConn&) {
        for (int i = 0; i < 6000 && !gave_up; ++i) std::this_thread::sleep_for(10ms);
    });
    auto none = run_co(tds_connect(login_at(silent.port()), 1000ms));
    gave_up = true;
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "Сервер базы не ответил на вход за 1 с");
}
