// MySQL consoles against a real MariaDB 10.11 started by the test, reached both over
// a plain loopback socket and through the harness sshd's direct-tcpip channel:
// logins with the plugins MariaDB offers, results of a procedure, bounds, a query
// given up while the server sleeps, and session settings that one server refuses.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <thread>

#include "core/runtime.hpp"
#include "db/mysql.hpp"
#include "db/mysql_console.hpp"
#include "harness/loopback.hpp"
#include "harness/mariadb.hpp"
#include "harness/sshd.hpp"
#include "ssh/connect.hpp"
#include "ssh/connection.hpp"
#include "ssh/handler.hpp"
#include "support/run_co.hpp"
#include "support/temp_dir.hpp"

using namespace vornik;
using namespace vornik::db;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using vornik::test::run_co;

namespace {

class MariadbConsole : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server = test::Mariadb::start().release();
        if (!server) return;
        std::string why;
        auto ok = server->sql(R"(
CREATE USER app@'%' IDENTIFIED BY 'app-pw';
GRANT ALL ON *.* TO app@'%';
CREATE DATABASE shop CHARACTER SET utf8mb4;
CREATE TABLE shop.items (id INT PRIMARY KEY, name VARCHAR(40));
INSERT INTO shop.items VALUES (1, 'чай'), (2, NULL);
CREATE USER old@'%' IDENTIFIED VIA mysql_old_password USING '243f140107591925';  -- OLD_PASSWORD('old-pw')
GRANT SELECT ON shop.* TO old@'%';
INSTALL SONAME 'auth_ed25519';
CREATE USER ed@'%' IDENTIFIED VIA ed25519 USING PASSWORD('ed-pw');
DELIMITER //
CREATE PROCEDURE shop.two() BEGIN SELECT 1 AS a; SELECT 'x' AS b, NULL AS c; END //
DELIMITER ;
)",
                              &why);
        if (!ok) ADD_FAILURE() << "setup: " << why;
    }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }
    void SetUp() override {
        if (!server) {
            if (test::under_ci()) FAIL() << "MariaDB could not start";
            GTEST_SKIP() << "MariaDB not available";
        }
    }

    static OpenRequest request(std::string user, std::string password, std::optional<std::string> db = std::nullopt) {
        OpenRequest r;
        r.console_id = "db-test";
        r.kind = DbKind::Mysql;
        r.host = "127.0.0.1";
        r.port = static_cast<std::uint16_t>(server->port());
        r.user = std::move(user);
        r.password = std::move(password);
        r.database = std::move(db);
        return r;
    }

    static Result<std::shared_ptr<Console>> open_direct(const OpenRequest& r) {
        asio::ip::tcp::socket s(Runtime::instance().io());
        s.connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(server->port())});
        auto stream = mysql_tcp_stream(std::move(s));
        return run_co(open_mysql_console_on(stream, r));
    }

    static Json query(Console& c, const std::string& text) {
        auto r = run_co(c.query(text));
        EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error().message());
        return r ? *r : Json();
    }

    static test::Mariadb* server;
};

test::Mariadb* MariadbConsole::server = nullptr;

}  // namespace

TEST_F(MariadbConsole, NativeLoginQueriesAndKeepsTheSessionLimit) {
    auto console = open_direct(request("app", "app-pw", "shop"));
    ASSERT_TRUE(console) << console.error().message();
    auto r = query(**console, "SELECT id, name AS title, name FROM items ORDER BY id");
    EXPECT_EQ(r["columns"], Json::parse(R"(["id","title","name"])"));
    EXPECT_EQ(r["sets"][0]["rows"], Json::parse(R"([{"id":"1","name":"чай","title":"чай"},{"id":"2","name":null,"title":null}])"));
    // MariaDB knows max_statement_time and refuses max_execution_time (1193); the
    // console opened all the same, with the first one set.
    auto limit = query(**console, "SELECT @@max_statement_time AS t");
    EXPECT_EQ(limit["sets"][0]["rows"][0]["t"], "28.000000");
    auto update = query(**console, "UPDATE items SET name = name WHERE id > 0");
    EXPECT_EQ(update["sets"].size(), 1u);
    EXPECT_TRUE(update["sets"][0]["columns"].empty());
}

TEST_F(MariadbConsole, LoginsTheServerRefusesOrSwitches) {
    // MariaDB greets with mysql_native_password and switches an old account to the
    // pre-4.1 hash: a weaker method, followed only where the console allows it.
    struct Case {
        std::string user, password;
        bool insecure;
        bool opens;
        std::string error_start;
    } cases[] = {
        {"old", "old-pw", true, true, ""},
        {"old", "old-pw", false, false,
         "Вход остановлен: сервер назвал способ входа mysql_native_password, а затем попросил более слабый "
         "mysql_old_password - если сервер ваш и путь до него надёжен, разрешите небезопасный вход в параметрах консоли"},
        {"app", "wrong-pw", false, false, "ERROR 1045 (28000): Access denied for user 'app'"},
        {"ed", "ed-pw", false, false, "Вход не удался: "},
        {"nobody", "", false, false, "ERROR 1045 (28000): "},
    };
    for (const auto& k : cases) {
        auto r = request(k.user, k.password);
        r.allow_insecure_login = k.insecure;
        auto console = open_direct(r);
        EXPECT_EQ(bool(console), k.opens) << k.user << ": " << (console ? "" : console.error().message());
        if (!console) {
            EXPECT_TRUE(console.error().message().starts_with(k.error_start)) << k.user << ": " << console.error().message();
            if (!k.password.empty()) {
                EXPECT_EQ(console.error().message().find(k.password), std::string::npos);
            }
        } else {
            auto who = query(**console, "SELECT CURRENT_USER() AS u");
            EXPECT_EQ(who["sets"][0]["rows"][0]["u"], k.user + "@%");
        }
    }
}

TEST_F(MariadbConsole, ProcedureSetsBoundsAndErrors) {
    auto console = open_direct(request("app", "app-pw"));
    ASSERT_TRUE(console) << console.error().message();
    auto two = query(**console, "CALL shop.two()");
    ASSERT_EQ(two["sets"].size(), 3u);
    EXPECT_EQ(two["sets"][0]["rows"], Json::parse(R"([{"a":"1"}])"));
    EXPECT_EQ(two["sets"][1]["rows"], Json::parse(R"([{"b":"x","c":null}])"));
    EXPECT_TRUE(two["sets"][2]["columns"].empty());

    auto many = query(**console,
                      "SELECT a.ID FROM information_schema.COLLATIONS a, information_schema.COLLATIONS b LIMIT 6000");
    EXPECT_EQ(many["sets"][0]["rows"].size(), 5000u);
    EXPECT_EQ(many["truncated"], true);
    // The rest of the answer was read: the next query gets its own.
    auto after = query(**console, "SELECT 'next' AS v");
    EXPECT_EQ(after["sets"][0]["rows"][0]["v"], "next");

    auto bad = run_co((*console)->query("SELEC 1"));
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().message().starts_with("ERROR 1064 (42000): ")) << bad.error().message();
    auto missing = run_co((*console)->query("SELECT * FROM shop.nope"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "ERROR 1146 (42S02): Table 'shop.nope' doesn't exist");
}

TEST_F(MariadbConsole, ThroughTheSshdChannelWithASleepGivenUp) {
    auto sshd = test::Sshd::start();
    if (!sshd) {
        if (test::under_ci()) FAIL() << "sshd could not start";
        GTEST_SKIP() << "sshd not available";
    }
    test::TempDir tmp;
    ssh::ConnectContext ctx = test::accepting_context(tmp);
    ctx.handler = std::make_shared<ssh::ConnectionHandler>();
    auto client = run_co(ssh::connect_ssh(test::key_login(*sshd), ctx));
    ASSERT_TRUE(client) << client.error().text();
    auto connection = ssh::SshConnection::create("", {}, *client);

    auto req = request("app", "app-pw", "shop");
    req.connection = connection;
    auto console = run_co(open_mysql_console(req));
    ASSERT_TRUE(console) << console.error().message();
    auto r = query(**console, "SELECT name FROM items WHERE id = 1");
    EXPECT_EQ(r["sets"][0]["rows"][0]["name"], "чай");

    // A query given up while the server sleeps: the wait ends once the server shows
    // the statement running; dropping the console closes the channel, and the server
    // ends the statement.
    auto shown = [&]() {
        auto out = server->sql("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE 'SELECT SLEEP(600)%'");
        return out && out->starts_with("1");
    };
    auto& c = **console;
    auto give_up = [&]() -> asio::awaitable<void> {
        asio::steady_timer t(co_await asio::this_coro::executor);
        for (int i = 0; i < 6000 && !co_await run_blocking(shown); ++i) {
            t.expires_after(10ms);
            co_await t.async_wait(asio::use_awaitable);
        }
    };
    std::string early;
    auto raced = run_co([&]() -> asio::awaitable<int> {
        std::string text = "SELECT SLEEP(600)";
        auto sleeping = c.query(text);
        auto marker = give_up();
        auto which = co_await (std::move(sleeping) || std::move(marker));
        if (which.index() == 0) {
            auto& r = std::get<0>(which);
            early = r ? r->dump() : r.error().message();
        }
        co_return static_cast<int>(which.index());
    }());
    EXPECT_EQ(raced, 1) << early;
    console->reset();
    bool ended = false;
    for (int i = 0; i < 6000 && !ended; ++i) {
        ended = !shown();
        if (!ended) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(ended) << "the server still runs the sleep of a closed console";

    // A silent port: the open is bounded by the login limit, here through the channel.
    int silent_port = 0;
    int silent = test::loopback_listener(silent_port);
    auto quiet = request("app", "app-pw");
    quiet.port = static_cast<std::uint16_t>(silent_port);
    auto channel = run_co(open_db_channel(*connection, quiet.host, quiet.port));
    ASSERT_TRUE(channel) << channel.error().message();
    auto stream = mysql_channel_stream(std::move(*channel));
    auto none = run_co(open_mysql_console_on(stream, quiet, 1000ms));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "Сервер базы не ответил на вход за 1 с");
    ::close(silent);
}

