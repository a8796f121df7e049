// The MySQL client against a scripted server: the authentication plugins with an RSA
// key, refusals and broken greetings, and the result reading a real server is not
// easily made to show (local-file requests, long end packets, multi-part and
// oversized packets).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "db/mysql.hpp"
#include "db/mysql_console.hpp"
#include "db/mysql_wire.hpp"
#include "harness/mariadb_script.hpp"
#include "support/run_co.hpp"

using namespace vornik;
using namespace vornik::db;
using namespace std::chrono_literals;
using vornik::test::MysqlGreetingSpec;
using vornik::test::MysqlPeerConn;
using vornik::test::MysqlScriptServer;
using vornik::test::MysqlPeerPacket;
using vornik::test::run_co;

namespace {

// What the server saw of the handshake response.
struct SeenResponse {
    std::uint8_t seq = 0;
    std::uint32_t flags = 0;
    std::uint8_t charset = 0;
    std::string user;
    std::string auth;
    std::optional<std::string> database;
    std::string plugin;
};

std::optional<SeenResponse> read_response(MysqlPeerConn& c) {
    auto p = c.read_packet();
    if (!p) return std::nullopt;
    SeenResponse s;
    s.seq = p->seq;
    MysqlReader r(p->payload);
    std::uint32_t max = 0;
    std::string_view user, auth, db, plugin;
    if (!r.u32(s.flags) || !r.u32(max) || !r.u8(s.charset) || !r.skip(23) || !r.nul_string(user)) return std::nullopt;
    if (s.flags & kMysqlPluginAuthLenencData) {
        if (!r.lenenc_string(auth)) return std::nullopt;
    } else {
        std::uint8_t n = 0;
        if (!r.u8(n) || !r.fixed(n, auth)) return std::nullopt;
    }
    if (s.flags & kMysqlConnectWithDb) {
        if (!r.nul_string(db)) return std::nullopt;
        s.database = std::string(db);
    }
    if (!r.nul_string(plugin)) return std::nullopt;
    s.user = std::string(user);
    s.auth = std::string(auth);
    s.plugin = std::string(plugin);
    return s;
}

std::unique_ptr<MysqlStream> tcp_to(int port) {
    asio::ip::tcp::socket s(Runtime::instance().io());
    s.connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)});
    return mysql_tcp_stream(std::move(s));
}

MysqlLogin app_login(std::optional<std::string> db = std::nullopt, std::string password = "pw") {
    MysqlLogin l;
    l.user = "app";
    l.password = std::move(password);
    l.database = std::move(db);
    return l;
}

Result<std::unique_ptr<MysqlConnection>> login_at(int port, const MysqlLogin& login) {
    auto stream = tcp_to(port);
    return run_co(mysql_login(stream, login));
}

// Shared between a script's thread and the test.
struct Seen {
    std::mutex m;
    std::optional<SeenResponse> response;
    std::vector<MysqlPeerPacket> later;  // every packet after the response
    void set(std::optional<SeenResponse> r) {
        std::lock_guard l(m);
        response = std::move(r);
    }
    void add(MysqlPeerPacket p) {
        std::lock_guard l(m);
        later.push_back(std::move(p));
    }
};

std::string xor_nonce(std::string s, std::string_view nonce) {
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(s[i] ^ nonce[i % nonce.size()]);
    return s;
}

const std::string kNonce = "abcdefghijklmnopqrst";

}  // namespace

TEST(MysqlLoginPeer, NativeAnswerWithOneByteLengthWhenServerNamesNoPlugin) {
    Seen seen;
    MysqlScriptServer server([&](MysqlPeerConn& c) {
        MysqlGreetingSpec g;
        g.capabilities = 0x012AA205 & ~(kMysqlPluginAuth | kMysqlPluginAuthLenencData);
        c.send_packet(0, test::mysql_greeting_payload(g));
        seen.set(read_response(c));
        c.send_packet(2, test::mysql_ok_payload());
        c.wait_closed();
    });
    auto conn = login_at(server.port(), app_login());
    ASSERT_TRUE(conn) << conn.error().message();
    std::lock_guard l(seen.m);
    ASSERT_TRUE(seen.response);
    EXPECT_EQ(seen.response->seq, 1);
    EXPECT_TRUE(seen.response->flags & kMysqlPluginAuth);
    EXPECT_FALSE(seen.response->flags & kMysqlConnectWithDb);
    EXPECT_EQ(seen.response->user, "app");
    EXPECT_EQ(seen.response->plugin, "mysql_native_password");
    EXPECT_EQ(seen.response->auth, mysql_native_scramble("pw", kNonce));
    EXPECT_EQ(seen.response->auth.size(), 20u);
}

TEST(MysqlLoginPeer, CharacterSetDatabaseAndFlagsFollowTheGreeting) {
    struct Case {
        std::string version;
        std::optional<std::string> db;
        std::uint8_t charset;
        bool with_db;
    } cases[] = {
        {"5.5.2-log", std::nullopt, 33, false},
        {"5.5.3", std::string(), 45, false},
        {"8.0.36", std::string("shop"), 45, true},
        {"5.5.5-10.11.6-MariaDB", std::nullopt, 45, false},
        {"not a version", std::nullopt, 45, false},
    };
    for (const auto& k : cases) {
        Seen seen;
        MysqlScriptServer server([&](MysqlPeerConn& c) {
            MysqlGreetingSpec g;
            g.version = k.version;
            c.send_packet(0, test::mysql_greeting_payload(g));
            seen.set(read_response(c));
            c.send_packet(2, test::mysql_ok_payload());
            c.wait_closed();
        });
        auto conn = login_at(server.port(), app_login(k.db));
        ASSERT_TRUE(conn) << k.version << ": " << conn.error().message();
        std::lock_guard l(seen.m);
        ASSERT_TRUE(seen.response) << k.version;
        EXPECT_EQ(seen.response->charset, k.charset) << k.version;
        EXPECT_EQ(bool(seen.response->flags & kMysqlConnectWithDb), k.with_db) << k.version;
        EXPECT_EQ(seen.response->database, k.with_db ? k.db : std::nullopt) << k.version;
        EXPECT_FALSE(seen.response->flags & kMysqlConnectAttrs) << k.version;
        EXPECT_EQ((*conn)->capabilities & ~kMysqlConnectWithDb, 0x012AA205u) << k.version;
    }
}

TEST(MysqlLoginPeer, CachingSha2FastAuthenticationSendsNothingMore) {
    Seen seen;
    MysqlScriptServer server([&](MysqlPeerConn& c) {
        MysqlGreetingSpec g;
        g.plugin = "caching_sha2_password";
        c.send_packet(0, test::mysql_greeting_payload(g));
        seen.set(read_response(c));
        c.send_packet(2, std::string("\x01\x03", 2));
        c.send_packet(3, test::mysql_ok_payload());
        // The next packet must be the query, starting again at 0.
        if (auto q = c.read_packet()) {
            seen.add(*q);
            c.send_packet(1, test::mysql_ok_payload(5));
        }
        c.wait_closed();
    });
    auto stream = tcp_to(server.port());
    auto login = app_login();
    auto conn = run_co(mysql_login(stream, login));
    ASSERT_TRUE(conn) << conn.error().message();
    auto sets = run_co(mysql_query_all(**conn, "DELETE FROM t"));
    ASSERT_TRUE(sets) << sets.error().message();
    ASSERT_EQ(sets->size(), 1u);
    EXPECT_EQ((*sets)[0].affected, 5u);
    std::lock_guard l(seen.m);
    EXPECT_EQ(seen.response->auth, mysql_sha2_scramble("pw", kNonce));
    EXPECT_EQ(seen.response->auth.size(), 32u);
    ASSERT_EQ(seen.later.size(), 1u);
    EXPECT_EQ(seen.later[0].seq, 0);
    EXPECT_EQ(seen.later[0].payload, "\x03" "DELETE FROM t");
}

TEST(MysqlLoginPeer, FullAuthenticationAsksForTheKeyAndSendsThePasswordEncrypted) {
    test::MysqlRsaKey key;
    // caching_sha2 with full authentication, and sha256_password, each with the key in
    // both PEM forms.
    struct Case {
        std::string plugin;
        bool pkcs1;
    } cases[] = {{"caching_sha2_password", false}, {"caching_sha2_password", true},
                 {"sha256_password", false},       {"sha256_password", true}};
    for (const auto& k : cases) {
        Seen seen;
        MysqlScriptServer server([&](MysqlPeerConn& c) {
            MysqlGreetingSpec g;
            g.plugin = k.plugin;
            c.send_packet(0, test::mysql_greeting_payload(g));
            seen.set(read_response(c));
            std::uint8_t seq = 2;
            if (k.plugin == "caching_sha2_password") {
                c.send_packet(seq++, std::string("\x01\x04", 2));
                auto ask = c.read_packet();  // the request for the key
                if (!ask) return;
                seen.add(*ask);
                seq = static_cast<std::uint8_t>(ask->seq + 1);
            }
            c.send_packet(seq, "\x01" + (k.pkcs1 ? key.pkcs1_pem() : key.spki_pem()));
            auto enc = c.read_packet();
            if (!enc) return;
            seen.add(*enc);
            c.send_packet(static_cast<std::uint8_t>(enc->seq + 1), test::mysql_ok_payload());
            c.wait_closed();
        });
        auto login = app_login(std::nullopt, "s3cret");
        login.allow_insecure = true;
        auto conn = login_at(server.port(), login);
        ASSERT_TRUE(conn) << k.plugin << ": " << conn.error().message();
        std::lock_guard l(seen.m);
        ASSERT_TRUE(seen.response);
        if (k.plugin == "sha256_password") EXPECT_EQ(seen.response->auth, "\x01");
        ASSERT_FALSE(seen.later.empty());
        if (k.plugin == "caching_sha2_password") {
            ASSERT_EQ(seen.later.size(), 2u);
            EXPECT_EQ(seen.later[0].payload, "\x02");
        }
        auto plain = key.decrypt(seen.later.back().payload);
        ASSERT_TRUE(plain) << k.plugin;
        EXPECT_EQ(xor_nonce(*plain, kNonce), std::string("s3cret\0", 7)) << k.plugin;
    }
}

TEST(MysqlLoginPeer, EmptyPasswordsAndTheClearTextSwitch) {
    struct Case {
        std::string plugin;
        std::string password;
        std::string switch_to;  // empty: no switch
        std::string expect_answer;
    } cases[] = {
        {"caching_sha2_password", "", "", ""},
        {"mysql_native_password", "", "", ""},
        {"mysql_native_password", "pw", "mysql_clear_password", std::string("pw\0", 3)},
    };
    for (const auto& k : cases) {
        Seen seen;
        MysqlScriptServer server([&](MysqlPeerConn& c) {
            MysqlGreetingSpec g;
            g.plugin = k.plugin;
            c.send_packet(0, test::mysql_greeting_payload(g));
            seen.set(read_response(c));
            std::uint8_t seq = 2;
            if (!k.switch_to.empty()) {
                c.send_packet(seq, "\xFE" + k.switch_to + std::string(1, '\0'));
                auto answer = c.read_packet();
                if (!answer) return;
                seen.add(*answer);
                seq = static_cast<std::uint8_t>(answer->seq + 1);
            }
            c.send_packet(seq, test::mysql_ok_payload());
            c.wait_closed();
        });
        auto login = app_login(std::nullopt, k.password);
        login.allow_insecure = !k.switch_to.empty();
        auto conn = login_at(server.port(), login);
        ASSERT_TRUE(conn) << k.plugin << ": " << conn.error().message();
        std::lock_guard l(seen.m);
        if (k.switch_to.empty()) {
            EXPECT_EQ(seen.response->auth, k.expect_answer) << k.plugin;
        } else {
            ASSERT_EQ(seen.later.size(), 1u);
            EXPECT_EQ(seen.later[0].payload, k.expect_answer);
            EXPECT_EQ(seen.later[0].seq, 3);
        }
    }
}

// Without the console's opt-in, the login stops before any step that would send the
// password where it can be read: in the clear, to an RSA key the server sent, or
// after a switch to a weaker method than the greeting named. The server then sees no
// further packet from us. Steps that reveal nothing still go on.
TEST(MysqlLoginPeer, StepsThatWouldGiveThePasswordAwayAreRefused) {
    const std::string hint = "если сервер ваш и путь до него надёжен, разрешите небезопасный вход в параметрах консоли";
    const std::string clear =
        "Вход остановлен: сервер просит пароль открытым текстом (mysql_clear_password), а соединение с базой идёт без TLS - " +
        hint;
    auto to_key = [&](const char* plugin) {
        return fmt::format(
            "Вход остановлен: сервер просит пароль, зашифрованный ключом RSA, который он прислал сам ({}), а соединение с "
            "базой идёт без TLS - кто подменит ключ, прочтёт пароль; {}",
            plugin, hint);
    };
    struct Case {
        const char* what;
        std::string greeting;
        std::vector<std::string> replies;  // sent one by one, each after the client's packet
        std::string password;
        std::string expect;  // empty: the login succeeds
        bool response_sent;  // the handshake response reached the server
    } cases[] = {
        {"greeting asks for the clear text", "mysql_clear_password", {}, "pw", clear, false},
        {"switch to the clear text", "mysql_native_password", {std::string("\xFEmysql_clear_password\0", 22)}, "pw", clear,
         true},
        {"switch to the pre-4.1 hash", "caching_sha2_password", {std::string(1, '\xFE')}, "pw",
         "Вход остановлен: сервер назвал способ входа caching_sha2_password, а затем попросил более слабый "
         "mysql_old_password - " + hint,
         true},
        {"sha256_password always ends at the server's key", "sha256_password", {}, "pw", to_key("sha256_password"), false},
        {"the full check of caching_sha2", "caching_sha2_password", {std::string("\x01\x04", 2)}, "pw",
         to_key("caching_sha2_password"), true},
        // Nothing of the password is given away: these log in.
        {"switch from caching_sha2 to native", "caching_sha2_password",
         {std::string("\xFEmysql_native_password\0", 23) + kNonce + std::string(1, '\0')}, "pw", "", true},
        {"clear text of an empty password", "mysql_native_password", {std::string("\xFEmysql_clear_password\0", 22)}, "",
         "", true},
        {"the fast check of caching_sha2", "caching_sha2_password", {std::string("\x01\x03", 2)}, "pw", "", true},
    };
    for (const auto& k : cases) {
        Seen seen;
        MysqlScriptServer server([&](MysqlPeerConn& c) {
            MysqlGreetingSpec g;
            g.plugin = k.greeting;
            c.send_packet(0, test::mysql_greeting_payload(g));
            auto response = read_response(c);
            seen.set(response);
            if (!response) return;
            std::uint8_t seq = 2;
            for (std::size_t i = 0; i < k.replies.size(); ++i) {
                c.send_packet(seq, k.replies[i]);
                // The fast check passed: the client sends nothing and waits for the OK.
                if (k.replies[i] == std::string("\x01\x03", 2)) {
                    ++seq;
                    continue;
                }
                auto answer = c.read_packet();
                if (!answer) return;
                seen.add(*answer);
                seq = static_cast<std::uint8_t>(answer->seq + 1);
            }
            c.send_packet(seq, test::mysql_ok_payload());
            c.wait_closed();
        });
        auto conn = login_at(server.port(), app_login(std::nullopt, k.password));
        if (k.expect.empty()) {
            EXPECT_TRUE(conn) << k.what << ": " << conn.error().message();
        } else {
            ASSERT_FALSE(conn) << k.what;
            EXPECT_EQ(conn.error().message(), k.expect) << k.what;
        }
        conn = fail("");  // the client closes its side: the script ends
        std::lock_guard l(seen.m);
        EXPECT_EQ(seen.response.has_value(), k.response_sent) << k.what;
        if (!k.expect.empty()) {
            // Nothing after the refused step: no password, no request for a key.
            for (const auto& p : seen.later) EXPECT_EQ(p.payload.find(k.password), std::string::npos) << k.what;
            if (seen.response) EXPECT_EQ(seen.response->auth.find(k.password), std::string::npos) << k.what;
            EXPECT_LT(seen.later.size(), k.replies.size() + (k.replies.empty() ? 1 : 0)) << k.what;
        }
    }
}

TEST(MysqlLoginPeer, RefusalsCarryTheirTexts) {
    const std::string lost = "Соединение с базой оборвалось: early eof";
    struct Case {
        std::string name;
        std::function<void(MysqlPeerConn&)> script;
        std::string expect;  // the whole text, or its start when `prefix`
        bool prefix = false;
    } cases[] = {
        {"error packet for greeting",
         [](MysqlPeerConn& c) { c.send_packet(0, test::mysql_err_payload(1129, "HY000", "Host is blocked")); },
         "Сервер ответил не по протоколу MySQL: no null terminator for null-terminated string"},
        {"cut greeting",
         [](MysqlPeerConn& c) { c.send_packet(0, std::string("\x0a" "8.0\0\x01\x02", 7)); },
         "Сервер ответил не по протоколу MySQL: can't parse: buf doesn't have enough data"},
        {"unknown plugin in greeting",
         [](MysqlPeerConn& c) {
             MysqlGreetingSpec g;
             g.plugin = "dialog";
             c.send_packet(0, test::mysql_greeting_payload(g));
         },
         "Сервер требует способ входа, который мы не поддерживаем: Unsopported plugin `dialog`"},
        {"ed25519 in greeting",
         [](MysqlPeerConn& c) {
             MysqlGreetingSpec g;
             g.plugin = "client_ed25519";
             c.send_packet(0, test::mysql_greeting_payload(g));
         },
         "Не удалось подготовить вход: ", true},
        {"switch to unknown plugin",
         [](MysqlPeerConn& c) {
             c.send_packet(0, test::mysql_greeting_payload({}));
             read_response(c);
             c.send_packet(2, std::string("\xFE" "auth_gssapi_client\0xyz", 23));
             c.wait_closed();
         },
         "Способ входа не поддерживается: Unsopported plugin `auth_gssapi_client`"},
        {"switch without NUL",
         [](MysqlPeerConn& c) {
             c.send_packet(0, test::mysql_greeting_payload({}));
             read_response(c);
             c.send_packet(2, "\xFEmysql_native_password");
             c.wait_closed();
         },
         "Непонятная смена способа входа: no null terminator for null-terminated string"},
        {"switch with a short nonce",
         [](MysqlPeerConn& c) {
             c.send_packet(0, test::mysql_greeting_payload({}));
             read_response(c);
             c.send_packet(2, std::string("\xFE" "mysql_native_password\0short\0", 29));
             c.wait_closed();
         },
         "Вход не удался: Bad auth plugin challenge"},
        {"more data after fast authentication",
         [](MysqlPeerConn& c) {
             MysqlGreetingSpec g;
             g.plugin = "caching_sha2_password";
             c.send_packet(0, test::mysql_greeting_payload(g));
             read_response(c);
             c.send_packet(2, std::string("\x01\x03", 2));
             c.send_packet(3, std::string("\x01\x03", 2));
             c.wait_closed();
         },
         "Вход не удался: The order of challenges/responses given does not match the plugin logic"},
        {"access denied",
         [](MysqlPeerConn& c) {
             c.send_packet(0, test::mysql_greeting_payload({}));
             read_response(c);
             c.send_packet(2, test::mysql_err_payload(1045, "28000", "Access denied for user 'app'"));
             c.wait_closed();
         },
         "ERROR 1045 (28000): Access denied for user 'app'"},
        {"odd login reply",
         [](MysqlPeerConn& c) {
             c.send_packet(0, test::mysql_greeting_payload({}));
             read_response(c);
             c.send_packet(2, "\x02whatever");
             c.wait_closed();
         },
         "Неожиданный ответ сервера при входе"},
        {"closed after the response",
         [](MysqlPeerConn& c) {
             c.send_packet(0, test::mysql_greeting_payload({}));
             read_response(c);
         },
         lost},
    };
    for (const auto& k : cases) {
        MysqlScriptServer server(k.script);
        auto conn = login_at(server.port(), app_login());
        ASSERT_FALSE(conn) << k.name;
        if (k.prefix) EXPECT_TRUE(conn.error().message().starts_with(k.expect)) << k.name << ": " << conn.error().message();
        else EXPECT_EQ(conn.error().message(), k.expect) << k.name;
        EXPECT_EQ(conn.error().message().find("pw"), std::string::npos) << k.name;
    }
}

TEST(MysqlLoginPeer, SilentServerEndsTheOpenAtTheLimit) {
    MysqlScriptServer server([](MysqlPeerConn& c) { c.wait_closed(); });
    auto stream = tcp_to(server.port());
    auto login = app_login();
    auto conn = run_co(mysql_open(stream, login, 1000ms));
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().message(), "Сервер базы не ответил на вход за 1 с");
}

// ---- results ---------------------------------------------------------------------

namespace {

// Logs in with the given flags, then hands every query to `answer`.
MysqlScriptServer::Script serving(std::uint32_t caps, std::function<void(MysqlPeerConn&, const MysqlPeerPacket&)> answer) {
    return [caps, answer](MysqlPeerConn& c) {
        MysqlGreetingSpec g;
        g.capabilities = caps;
        c.send_packet(0, test::mysql_greeting_payload(g));
        if (!read_response(c)) return;
        c.send_packet(2, test::mysql_ok_payload());
        while (auto q = c.read_logical()) answer(c, *q);
    };
}

void send_set(MysqlPeerConn& c, std::uint8_t& seq, const std::vector<std::string>& cols,
              const std::vector<std::vector<std::optional<std::string>>>& rows, std::uint16_t end_status = 0x0002,
              bool deprecate_eof = true) {
    std::string count;
    mysql_put_lenenc(count, cols.size());
    c.send_packet(seq++, count);
    for (const auto& n : cols) c.send_packet(seq++, test::mysql_column_payload(n));
    if (!deprecate_eof) c.send_packet(seq++, std::string("\xFE\x00\x00\x02\x00", 5));
    for (const auto& r : rows) c.send_packet(seq++, test::mysql_row_payload(r));
    if (deprecate_eof) {
        c.send_packet(seq++, test::mysql_ok_payload(0, end_status, 0xFE));
    } else {
        std::string eof("\xFE\x00\x00", 3);
        eof.push_back(static_cast<char>(end_status & 0xFF));
        eof.push_back(static_cast<char>(end_status >> 8));
        c.send_packet(seq++, eof);
    }
}

struct Session {
    std::unique_ptr<MysqlScriptServer> server;
    std::unique_ptr<MysqlConnection> conn;
};

Session session(std::uint32_t caps, std::function<void(MysqlPeerConn&, const MysqlPeerPacket&)> answer) {
    Session s;
    s.server = std::make_unique<MysqlScriptServer>(serving(caps, std::move(answer)));
    auto c = login_at(s.server->port(), app_login());
    EXPECT_TRUE(c) << (c ? "" : c.error().message());
    if (c) s.conn = std::move(*c);
    return s;
}

std::optional<std::string> T(const char* s) { return std::string(s); }

}  // namespace

TEST(MysqlResultPeer, SetsRowsNullsAndAliasesAsTheServerSendsThem) {
    auto s = session(0x012AA205, [](MysqlPeerConn& c, const MysqlPeerPacket& q) {
        std::uint8_t seq = 1;
        if (q.payload == "\x03" "CALL two()") {
            send_set(c, seq, {"a"}, {{T("1")}}, 0x0002 | kMysqlMoreResults);
            send_set(c, seq, {"b", "c"}, {{T("x"), std::nullopt}, {}}, 0x0002 | kMysqlMoreResults);
            c.send_packet(seq++, test::mysql_ok_payload(0));
        } else if (q.payload == "\x03" "SELECT rows then error") {
            std::string count("\x01", 1);
            c.send_packet(seq++, count);
            c.send_packet(seq++, test::mysql_column_payload("v"));
            c.send_packet(seq++, test::mysql_row_payload({T("kept?")}));
            c.send_packet(seq++, test::mysql_err_payload(1317, "70100", "Query execution was interrupted"));
        } else {
            c.send_packet(seq++, test::mysql_err_payload(1146, "42S02", "Table 'db.nope' doesn't exist"));
        }
    });
    ASSERT_TRUE(s.conn);
    auto sets = run_co(mysql_query_all(*s.conn, "CALL two()"));
    ASSERT_TRUE(sets) << sets.error().message();
    ASSERT_EQ(sets->size(), 3u);
    EXPECT_EQ((*sets)[0].columns, std::vector<std::string>{"a"});
    EXPECT_EQ((*sets)[1].columns, (std::vector<std::string>{"b", "c"}));
    ASSERT_EQ((*sets)[1].rows.size(), 2u);
    EXPECT_EQ((*sets)[1].rows[0], (std::vector<MysqlCell>{T("x"), std::nullopt}));
    EXPECT_EQ((*sets)[1].rows[1], (std::vector<MysqlCell>{std::nullopt, std::nullopt}));  // an empty row packet
    EXPECT_TRUE((*sets)[2].columns.empty());

    auto broken = run_co(mysql_query_all(*s.conn, "SELECT rows then error"));
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().message(), "ERROR 1317 (70100): Query execution was interrupted");
    auto missing = run_co(mysql_query_all(*s.conn, "SELECT * FROM nope"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "ERROR 1146 (42S02): Table 'db.nope' doesn't exist");
}

TEST(MysqlResultPeer, EndOfRowsWithAndWithoutEofPackets) {
    // Under CLIENT_DEPRECATE_EOF the end is an OK packet under 0xFE that may carry a
    // long info text; without it, a 5-byte EOF packet.
    for (bool deprecate : {true, false}) {
        std::uint32_t caps = deprecate ? 0x012AA205u : (0x012AA205u & ~kMysqlDeprecateEof);
        auto s = session(caps, [deprecate](MysqlPeerConn& c, const MysqlPeerPacket&) {
            std::uint8_t seq = 1;
            c.send_packet(seq++, std::string("\x01", 1));
            c.send_packet(seq++, test::mysql_column_payload("v"));
            if (!deprecate) c.send_packet(seq++, std::string("\xFE\x00\x00\x02\x00", 5));
            c.send_packet(seq++, test::mysql_row_payload({T("one")}));
            c.send_packet(seq++, test::mysql_row_payload({T("two")}));
            if (deprecate) c.send_packet(seq++, test::mysql_ok_payload(0, 0x4002, 0xFE, std::string(64, 'i')));
            else c.send_packet(seq++, std::string("\xFE\x00\x00\x02\x00", 5));
        });
        ASSERT_TRUE(s.conn);
        auto sets = run_co(mysql_query_all(*s.conn, "SELECT v FROM t"));
        ASSERT_TRUE(sets) << sets.error().message();
        ASSERT_EQ(sets->size(), 1u);
        EXPECT_EQ((*sets)[0].rows.size(), 2u) << deprecate;
    }
}

TEST(MysqlResultPeer, LocalFileRequestIsAnsweredEmptyAndTheConsoleGoesOn) {
    std::mutex m;
    std::vector<MysqlPeerPacket> answers;
    auto s = session(0x012AA205, [&](MysqlPeerConn& c, const MysqlPeerPacket& q) {
        if (q.payload.starts_with("\x03LOAD")) {
            c.send_packet(1, "\xFB/etc/passwd");
            auto none = c.read_packet();
            if (!none) return;
            {
                std::lock_guard l(m);
                answers.push_back(*none);
            }
            c.send_packet(static_cast<std::uint8_t>(none->seq + 1),
                          test::mysql_err_payload(1148, "42000", "The used command is not allowed"));
            return;
        }
        std::uint8_t seq = 1;
        send_set(c, seq, {"1"}, {{T("1")}});
    });
    ASSERT_TRUE(s.conn);
    auto load = run_co(mysql_query_all(*s.conn, "LOAD DATA LOCAL INFILE '/etc/passwd' INTO TABLE t"));
    ASSERT_FALSE(load);
    EXPECT_EQ(load.error().message(), "LOAD DATA LOCAL INFILE не поддерживается");
    auto next = run_co(mysql_query_all(*s.conn, "SELECT 1"));
    ASSERT_TRUE(next) << next.error().message();
    ASSERT_EQ(next->size(), 1u);
    EXPECT_EQ((*next)[0].rows.at(0).at(0), T("1"));
    std::lock_guard l(m);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].seq, 2);
    EXPECT_TRUE(answers[0].payload.empty());
}

TEST(MysqlResultPeer, PacketsOfManyPartsBothWays) {
    const std::size_t big = 0xFFFFFF + 10;
    std::mutex m;
    std::vector<std::pair<std::uint8_t, std::size_t>> parts;  // what the client's long query looked like
    auto s = session(0x012AA205, [&](MysqlPeerConn& c, const MysqlPeerPacket&) {
        std::uint8_t seq = 1;
        send_set(c, seq, {"blob"}, {{std::string(big, 'z')}, {T("small")}});
    });
    ASSERT_TRUE(s.conn);
    auto sets = run_co(mysql_query_all(*s.conn, "SELECT blob"));
    ASSERT_TRUE(sets) << sets.error().message();
    ASSERT_EQ((*sets)[0].rows.size(), 2u);
    EXPECT_EQ((*sets)[0].rows[0][0]->size(), big);
    EXPECT_EQ((*sets)[0].rows[1][0], T("small"));

    // A payload of exactly 0xFFFFFF bytes goes as that part and an empty one.
    MysqlScriptServer raw([&](MysqlPeerConn& c) {
        c.send_packet(0, test::mysql_greeting_payload({}));
        if (!read_response(c)) return;
        c.send_packet(2, test::mysql_ok_payload());
        for (int i = 0; i < 2; ++i) {
            auto p = c.read_packet();
            if (!p) return;
            std::lock_guard l(m);
            parts.emplace_back(p->seq, p->payload.size());
        }
        c.send_packet(2, test::mysql_ok_payload());
        c.wait_closed();
    });
    auto conn = login_at(raw.port(), app_login());
    ASSERT_TRUE(conn) << conn.error().message();
    auto r = run_co(mysql_query_all(**conn, std::string(0xFFFFFE, 'x')));
    ASSERT_TRUE(r) << r.error().message();
    std::lock_guard l(m);
    EXPECT_EQ(parts, (std::vector<std::pair<std::uint8_t, std::size_t>>{{0, 0xFFFFFF}, {1, 0}}));
}

TEST(MysqlResultPeer, PacketBeyondSixtyFourMebibytesIsRefusedBeforeItsPayload) {
    auto s = session(0x012AA205, [](MysqlPeerConn& c, const MysqlPeerPacket&) {
        std::uint8_t seq = 1;
        c.send_packet(seq++, std::string("\x01", 1));
        c.send_packet(seq++, test::mysql_column_payload("v"));
        // Four full parts (64 MiB - 4 bytes), then a header announcing 5 more bytes
        // that never come: the refusal must not wait for them.
        std::string part(0xFFFFFF, 'p');
        for (int i = 0; i < 4; ++i) {
            std::string head("\xFF\xFF\xFF", 3);
            head.push_back(static_cast<char>(seq++));
            if (!c.send_raw(head) || !c.send_raw(part)) return;
        }
        std::string last("\x05\x00\x00", 3);
        last.push_back(static_cast<char>(seq++));
        c.send_raw(last);
        c.wait_closed();
    });
    ASSERT_TRUE(s.conn);
    auto r = run_co(mysql_query_all(*s.conn, "SELECT huge"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "ответ базы больше 64 МиБ - читать его дальше не будем");
}

TEST(MysqlResultPeer, FirstPacketsOfAResultThatAreNotOne) {
    struct Case {
        std::string first;
        std::string expect;
    } cases[] = {
        {"", "Пустой ответ сервера"},
        {std::string("\xFE\x01", 2), "Не удалось прочитать число колонок"},  // an 8-byte count cut short
        {std::string("\xFC\x01\x10", 3), "Странное число колонок: 4097"},
        {std::string("\xFF\x01", 2), "Ошибка базы без описания"},
    };
    for (const auto& k : cases) {
        auto s = session(0x012AA205, [&k](MysqlPeerConn& c, const MysqlPeerPacket&) { c.send_packet(1, k.first); });
        ASSERT_TRUE(s.conn);
        auto r = run_co(mysql_query_all(*s.conn, "SELECT"));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), k.expect);
    }
}

TEST(MysqlResultPeer, ColumnDefinitionsThatDoNotParse) {
    std::string good = test::mysql_column_payload("v");
    std::string bad_catalog = good;
    bad_catalog[1] = 'X';
    std::string bad_fixed = good;
    bad_fixed[good.size() - 13] = 0x0B;
    std::string bad_type = good;
    bad_type[good.size() - 6] = static_cast<char>(244);
    struct Case {
        std::string def;
        std::string expect;
    } cases[] = {
        {bad_catalog, "Не разобрали описание колонки: Invalid catalog value in the column definition"},
        {bad_fixed, "Не разобрали описание колонки: Invalid fixed length field length in the column definition"},
        {bad_type, "Не разобрали описание колонки: Unknown column type 244"},
        {good.substr(0, good.size() - 3), "Не разобрали описание колонки: can't parse: buf doesn't have enough data"},
    };
    for (const auto& k : cases) {
        auto s = session(0x012AA205, [&k](MysqlPeerConn& c, const MysqlPeerPacket&) {
            c.send_packet(1, std::string("\x01", 1));
            c.send_packet(2, k.def);
        });
        ASSERT_TRUE(s.conn);
        auto r = run_co(mysql_query_all(*s.conn, "SELECT v"));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), k.expect);
    }
}

TEST(MysqlConsolePeer, RowRefusedForSizeEndsItsSetAndTheAnswerIsReadToItsEnd) {
    const std::string ten_mib(10u << 20, 'm');
    auto s = session(0x012AA205, [&](MysqlPeerConn& c, const MysqlPeerPacket& q) {
        std::uint8_t seq = 1;
        if (q.payload == "\x03" "CALL big()") {
            // 10 MiB fits; the second 10 MiB passes 16 MiB and ends this set, so the
            // small row after it is dropped too; the next set takes its small row.
            send_set(c, seq, {"v", "v"}, {{ten_mib, T("a")}, {ten_mib, T("b")}, {T("small"), T("c")}},
                     0x0002 | kMysqlMoreResults);
            send_set(c, seq, {"w"}, {{T("next")}}, 0x0002 | kMysqlMoreResults);
            c.send_packet(seq++, test::mysql_ok_payload(0));
        } else {
            send_set(c, seq, {"after"}, {{T("1")}});
        }
    });
    ASSERT_TRUE(s.conn);
    MysqlConsole console(std::move(s.conn));
    std::string text = "CALL big()";
    auto r = run_co(console.query(text));
    ASSERT_TRUE(r) << r.error().message();
    const auto& sets = (*r)["sets"];
    ASSERT_EQ(sets.size(), 3u);
    EXPECT_EQ(sets[0]["columns"], Json::parse(R"(["v","v#2"])"));
    ASSERT_EQ(sets[0]["rows"].size(), 1u);
    EXPECT_EQ(sets[0]["rows"][0]["v#2"], "a");
    EXPECT_TRUE(sets[0]["rows"][0]["v"].get<std::string>().ends_with("… (обрезано, всего 10485760 Б)"));
    EXPECT_EQ(sets[0]["truncated"], true);
    EXPECT_EQ(sets[1]["rows"], Json::parse(R"([{"w":"next"}])"));
    EXPECT_EQ((*r)["truncated"], true);
    std::string next = "SELECT after";
    auto after = run_co(console.query(next));
    ASSERT_TRUE(after) << after.error().message();
    EXPECT_EQ((*after)["sets"][0]["rows"][0]["after"], "1");
}
