// Database consoles against real servers reached only through the harness's sshd.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "app/app_state.hpp"
#include "core/notify.hpp"
#include "db/consoles.hpp"
#include "db/endpoint.hpp"
#include "db/postgres.hpp"
#include "harness/dbpeers.hpp"
#include "harness/loopback.hpp"
#include "harness/mariadb.hpp"
#include "harness/mariadb_script.hpp"
#include "harness/sshd.hpp"
#include "policy/action_log.hpp"
#include "policy/session_actions.hpp"
#include "ssh/connect.hpp"
#include "ssh/connection.hpp"
#include "support/run_co.hpp"
#include "support/ssh_session.hpp"
#include "support/temp_dir.hpp"
#include "term/session.hpp"

using namespace vornik;
using namespace std::chrono_literals;
using vornik::test::run_co;

namespace {

template <typename F>
bool eventually(F cond, std::chrono::milliseconds limit = 20s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return cond();
}

// A text as the inside of an SQL string literal.
std::string sql_literal_body(std::string_view text) {
    std::string out;
    for (char c : text) {
        out += c;
        if (c == '\'') out += c;
    }
    return out;
}

class DbConsoles : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        db::install_db_hooks();
        s_sshd = test::Sshd::start().release();
        s_pg = test::Postgres::start().release();
        s_redis = test::Redis::start().release();
    }
    static void TearDownTestSuite() {
        delete s_redis;
        delete s_pg;
        delete s_sshd;
    }

    void SetUp() override {
        if (!s_sshd || !s_pg || !s_redis) {
            if (test::under_ci()) FAIL() << "a peer could not start";
            GTEST_SKIP() << "sshd, PostgreSQL or Redis not available";
        }
        db::query_limits() = {};
        auto c = test::register_ssh_session(state, sid, *s_sshd, tmp, "srv-db");
        ASSERT_TRUE(c) << c.error().text();
        connection = *c;
    }
    void TearDown() override {
        db::close_session_databases(state, sid);
        db::query_limits() = {};
    }

    Result<Json> open(Json params) { return run_co(db::db_open(state, sid, params)); }
    Result<Json> query(const std::string& id, const std::string& text) { return run_co(db::db_query(state, id, text)); }
    std::string open_ok(Json params) {
        auto r = open(std::move(params));
        EXPECT_TRUE(r) << r.error().message();
        return r ? (*r)["id"].get<std::string>() : std::string();
    }
    Json pg(const std::string& user, const std::string& password) {
        return Json{{"kind", "postgres"}, {"port", s_pg->port()}, {"user", user}, {"password", password}, {"database", "postgres"}};
    }
    // The texts live in the fixture: the query starts after this call returns.
    std::future<Result<Json>> query_async(const std::string& id, const std::string& text) {
        async_id = id;
        async_text = text;
        return asio::co_spawn(Runtime::instance().io(), db::db_query(state, async_id, async_text), asio::use_future);
    }
    std::string async_id, async_text;

    static inline test::Sshd* s_sshd = nullptr;
    static inline test::Postgres* s_pg = nullptr;
    static inline test::Redis* s_redis = nullptr;
    const std::string sid = "db-test-session";
    test::TempDir tmp;
    std::shared_ptr<ssh::SshConnection> connection;
    std::shared_ptr<app::AppState> state_ptr = std::make_shared<app::AppState>(4);
    app::AppState& state = *state_ptr;
};

TEST_F(DbConsoles, PostgresLoginsByMethod) {
    struct Case {
        std::string user, password;
        std::string error;  // empty: opens
    };
    const Case cases[] = {
        {"app", "app-pw", ""},
        {"md5user", "md5pw", ""},
        {"plainuser", "plainpw", ""},
        {"app", "wrong", "28P01: password authentication failed for user \"app\""},
        {"", "x", "28000: no PostgreSQL user name specified in startup packet"},
    };
    for (const auto& c : cases) {
        auto r = open(pg(c.user, c.password));
        if (c.error.empty()) {
            ASSERT_TRUE(r) << c.user << ": " << r.error().message();
            EXPECT_EQ((*r)["kind"], "postgres");
            EXPECT_EQ((*r)["host"], "127.0.0.1");
            auto q = query((*r)["id"], "SELECT current_user AS who");
            ASSERT_TRUE(q) << q.error().message();
            EXPECT_EQ((*q)["sets"][0]["rows"][0]["who"], c.user);
            EXPECT_TRUE(q->contains("ms"));
        } else {
            ASSERT_FALSE(r) << c.user;
            EXPECT_EQ(r.error().message(), c.error);
            EXPECT_EQ(r.error().message().find(".s.PGSQL"), std::string::npos);
        }
    }
}

TEST_F(DbConsoles, PostgresAnswersShapedUnderTheBounds) {
    auto id = open_ok(pg("postgres", test::Postgres::kSuperPassword));
    ASSERT_FALSE(id.empty());

    auto rows = query(id, "SELECT g AS n, g AS n FROM generate_series(1, 6000) g");
    ASSERT_TRUE(rows) << rows.error().message();
    EXPECT_EQ((*rows)["sets"][0]["rows"].size(), 5000u);
    EXPECT_EQ((*rows)["sets"][0]["columns"], Json::array({"n", "n#2"}));
    EXPECT_EQ((*rows)["affected"], 5001);  // the rows read before the answer was stopped
    EXPECT_EQ((*rows)["truncated"], true);

    std::string many;
    for (int i = 0; i < 101; ++i) many += "SELECT 1;";
    auto sets = query(id, many);
    ASSERT_TRUE(sets);
    EXPECT_EQ((*sets)["sets"].size(), 100u);
    EXPECT_EQ((*sets)["truncated"], true);

    auto mixed = query(id, "CREATE TEMP TABLE t(x int); INSERT INTO t VALUES (1),(2); SELECT x FROM t; UPDATE t SET x = 3");
    ASSERT_TRUE(mixed) << mixed.error().message();
    EXPECT_EQ((*mixed)["shown"], 2);
    EXPECT_EQ((*mixed)["sets"][1]["affected"], 2);
    EXPECT_EQ((*mixed)["sets"][3]["affected"], 2);

    auto syntax = query(id, "SELEC 1");
    ASSERT_FALSE(syntax);
    EXPECT_TRUE(syntax.error().message().starts_with("42601: ")) << syntax.error().message();
    auto second_fails = query(id, "SELECT 1; SELECT 1/0");
    ASSERT_FALSE(second_fails);
    EXPECT_TRUE(second_fails.error().message().starts_with("22012: "));

    // COPY would hang the reader: it is ended, refused, and the console goes on.
    for (const char* copy : {"COPY (SELECT 1) TO STDOUT", "COPY t FROM STDIN"}) {
        auto c = query(id, copy);
        ASSERT_FALSE(c) << copy;
        EXPECT_EQ(c.error().message(), "COPY в консоли не поддерживается");
        auto after = query(id, "SELECT 2 AS two");
        ASSERT_TRUE(after) << after.error().message();
        EXPECT_EQ((*after)["sets"][0]["rows"][0]["two"], "2");
    }
}

TEST_F(DbConsoles, PostgresCancelStopsTheStatementAndKeepsTheConsole) {
    auto id = open_ok(pg("postgres", test::Postgres::kSuperPassword));
    ASSERT_FALSE(id.empty());
    auto running = query_async(id, "SELECT pg_sleep(60)");
    ASSERT_TRUE(eventually([&] {
        return s_pg->psql("SELECT count(*) FROM pg_stat_activity WHERE query = 'SELECT pg_sleep(60)'") == "1";
    }));
    EXPECT_TRUE(db::db_cancel(state, id));
    auto r = running.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Запрос остановлен");
    auto after = query(id, "SELECT 1 AS one");
    ASSERT_TRUE(after) << after.error().message();
}

// An answer over the bounds ends at the first row they refuse: the statement is
// stopped on the server and the kept rows come back marked truncated, counted as
// read. Each text would run for minutes (or into the 28 s statement limit) if read
// to its end.
TEST_F(DbConsoles, PostgresStopsAnAnswerAtItsBounds) {
    auto id = open_ok(pg("postgres", test::Postgres::kSuperPassword));
    ASSERT_FALSE(id.empty());
    struct Case {
        std::string text;
        std::size_t kept;
        std::uint64_t read;
    };
    const Case cases[] = {
        // A set-returning function in the select list streams its rows (in FROM it
        // would be gathered whole first).
        {"SELECT generate_series(1, 1000000000) AS n", 5000, 5001},
        // Rows of a little over 1 MiB: the 16th passes the byte bound. Each cell is
        // cut for the view.
        {"SELECT repeat('x', 1048576) AS wide, generate_series(1, 1000000000) AS n", 15, 16},
        // Over the bounds by one row: the answer may well be complete before the
        // cancel arrives, which must not touch the next statement either.
        {"SELECT g AS n FROM generate_series(1, 5001) g", 5000, 5001},
        // An error past the bounds is in rows nobody reads, as with a LIMIT.
        {"SELECT 1 / (5002 - generate_series(1, 1000000000)) AS n", 5000, 5001},
    };
    for (const auto& c : cases) {
        auto r = query(id, c.text);
        ASSERT_TRUE(r) << c.text << ": " << r.error().message();
        ASSERT_EQ((*r)["sets"].size(), 1u) << c.text;
        EXPECT_EQ((*r)["sets"][0]["rows"].size(), c.kept) << c.text;
        EXPECT_EQ((*r)["sets"][0]["truncated"], true) << c.text;
        EXPECT_EQ((*r)["truncated"], true) << c.text;
        EXPECT_EQ((*r)["affected"], c.read) << c.text;
        // The kept rows go out while the cancel is on its way; the statement ends
        // right after (left alone it would run for minutes).
        EXPECT_TRUE(eventually(
            [&] {
                return s_pg->psql(fmt::format(
                           "SELECT count(*) FROM pg_stat_activity WHERE query = '{}' AND state = 'active'",
                           sql_literal_body(c.text))) == "0";
            },
            10s))
            << c.text << ": the statement still runs on the server";
        auto next = query(id, "SELECT 1 AS one");
        ASSERT_TRUE(next) << c.text << ": " << next.error().message();
        EXPECT_EQ((*next)["sets"][0]["rows"][0]["one"], "1");
    }

    // The kept rows go out before the cancel is through, so the console's next
    // statement, sent at once, must wait for it: a cancel that landed on it would end
    // it, or undo its change. The cancel may also reach the server after its
    // statement ended by itself (5001 rows), when the backend drops it. Each next
    // statement is long enough to be hit by a late cancel; each insert must stay.
    ASSERT_TRUE(query(id, "CREATE TABLE after_stop(round int)"));
    const char* stopped[] = {"SELECT g AS n FROM generate_series(1, 5001) g",
                             "SELECT generate_series(1, 1000000000) AS n"};
    int inserted = 0;
    for (int round = 0; round < 8; ++round) {
        const char* text = stopped[round % 2];
        auto r = query(id, text);
        ASSERT_TRUE(r) << "round " << round << ": " << r.error().message();
        EXPECT_EQ((*r)["truncated"], true);
        EXPECT_EQ((*r)["sets"][0]["rows"].size(), 5000u);
        if (round % 4 < 2) {
            auto next = query(id, "SELECT pg_sleep(0.2), 'next' AS v");
            ASSERT_TRUE(next) << "round " << round << ": " << next.error().message();
            EXPECT_EQ((*next)["sets"][0]["rows"][0]["v"], "next");
        } else {
            auto next = query(id, fmt::format("INSERT INTO after_stop SELECT {} FROM pg_sleep(0.2)", round));
            ASSERT_TRUE(next) << "round " << round << ": " << next.error().message();
            EXPECT_EQ((*next)["affected"], 1);
            ++inserted;
        }
    }
    auto kept = query(id, "SELECT count(*) AS n FROM after_stop");
    ASSERT_TRUE(kept) << kept.error().message();
    EXPECT_EQ((*kept)["sets"][0]["rows"][0]["n"], std::to_string(inserted));
    ASSERT_TRUE(query(id, "DROP TABLE after_stop"));

    // A statement that changes data sends its rows only once the change is made, and
    // the stop leaves the change in place.
    ASSERT_TRUE(query(id, "CREATE TABLE ret(x int)"));
    const std::pair<const char*, const char*> changes[] = {
        {"INSERT INTO ret SELECT g FROM generate_series(1, 300000) g RETURNING x", "300000"},
        {"WITH gone AS (DELETE FROM ret RETURNING x) SELECT x FROM gone", "0"},
    };
    for (const auto& [text, left] : changes) {
        auto r = query(id, text);
        ASSERT_TRUE(r) << text << ": " << r.error().message();
        EXPECT_EQ((*r)["sets"][0]["rows"].size(), 5000u) << text;
        EXPECT_EQ((*r)["truncated"], true) << text;
        // The console's next statement comes after the stopped one's end.
        auto after = query(id, "SELECT count(*) AS n FROM ret");
        ASSERT_TRUE(after) << text << ": " << after.error().message();
        EXPECT_EQ((*after)["sets"][0]["rows"][0]["n"], left) << text;
    }
    ASSERT_TRUE(query(id, "DROP TABLE ret"));

    // Inside a transaction block a cancel would abort the whole transaction: that
    // answer is read to its end, and the transaction goes on.
    for (const char* step : {"BEGIN", "CREATE TEMP TABLE kept(x int)", "INSERT INTO kept VALUES (1)"}) {
        auto r = query(id, step);
        ASSERT_TRUE(r) << step << ": " << r.error().message();
    }
    auto in_tx = query(id, "SELECT g AS n FROM generate_series(1, 6000) g");
    ASSERT_TRUE(in_tx) << in_tx.error().message();
    EXPECT_EQ((*in_tx)["sets"][0]["rows"].size(), 5000u);
    EXPECT_EQ((*in_tx)["affected"], 6000);
    EXPECT_EQ((*in_tx)["truncated"], true);
    auto still = query(id, "SELECT count(*) AS n FROM kept");
    ASSERT_TRUE(still) << still.error().message();
    EXPECT_EQ((*still)["sets"][0]["rows"][0]["n"], "1");
    ASSERT_TRUE(query(id, "COMMIT"));
}

TEST_F(DbConsoles, DeadlineAndTeardownRemoveConsoles) {
    db::query_limits().deadline = 1s;
    auto id = open_ok(pg("postgres", test::Postgres::kSuperPassword));
    ASSERT_FALSE(id.empty());
    auto late = query(id, "SELECT pg_sleep(30)");
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().message(), "Запрос не ответил за 1 с - соединение с базой закрыто, подключитесь заново");
    EXPECT_EQ(query(id, "SELECT 1").error().message(), "Соединение с базой закрыто");
    // The server-side statement was cancelled, not left running.
    EXPECT_TRUE(eventually(
        [&] { return s_pg->psql("SELECT count(*) FROM pg_stat_activity WHERE query = 'SELECT pg_sleep(30)'") == "0"; }));

    auto second = open_ok(pg("postgres", test::Postgres::kSuperPassword));
    EXPECT_EQ(db::db_current(state, sid)["id"], second);
    db::close_session_databases(state, sid);
    EXPECT_TRUE(db::db_current(state, sid).is_null());
    EXPECT_FALSE(db::db_cancel(state, second));
    db::db_close(state, second);  // twice is harmless
}

// A PostgreSQL login that, once through, waits for the test's word before it hands
// its console over: the session can go in between.
struct HeldLogin {
    std::mutex mutex;
    bool logged_in = false;
    bool release = false;
    AsyncNotify changed;
};
HeldLogin* g_held = nullptr;

asio::awaitable<Result<std::shared_ptr<db::Console>>> held_postgres_open(const db::OpenRequest& request) {
    auto open = db::open_postgres(request);
    auto console = co_await std::move(open);
    {
        std::lock_guard lock(g_held->mutex);
        g_held->logged_in = true;
    }
    while (true) {
        auto gen = g_held->changed.generation();
        {
            std::lock_guard lock(g_held->mutex);
            if (g_held->release) break;
        }
        co_await g_held->changed.async_wait(gen, asio::use_awaitable);
    }
    co_return console;
}

TEST_F(DbConsoles, AnOpenEndingAfterItsSessionWentIsClosed) {
    // The session's teardown ran while the login was under way, or the session left
    // the registry: either way the finished console must not stay registered.
    const std::string backends =
        "SELECT count(*) FROM pg_stat_activity WHERE backend_type = 'client backend' AND pid <> pg_backend_pid()";
    ASSERT_TRUE(eventually([&] { return s_pg->psql(backends) == "0"; }));
    for (bool hook : {true, false}) {
        SCOPED_TRACE(hook ? "teardown hook" : "session gone");
        HeldLogin held;
        g_held = &held;
        db::set_console_opener(db::DbKind::Postgres, held_postgres_open);
        const Json params = pg("postgres", test::Postgres::kSuperPassword);
        auto opening = asio::co_spawn(Runtime::instance().io(), db::db_open(state, sid, params), asio::use_future);
        ASSERT_TRUE(eventually([&] {
            std::lock_guard lock(held.mutex);
            return held.logged_in;
        }));
        ASSERT_EQ(s_pg->psql(backends), "1");
        std::shared_ptr<term::TerminalSession> taken;
        if (hook) db::close_session_databases(state, sid);
        else taken = term::take_session(state, sid);
        {
            std::lock_guard lock(held.mutex);
            held.release = true;
        }
        held.changed.notify_all();
        auto opened = opening.get();
        db::install_db_engines();
        g_held = nullptr;
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().message(), "Соединение с базой закрыто");
        EXPECT_TRUE(db::db_current(state, sid).is_null());
        EXPECT_TRUE(state.databases.lock_or_recover()->empty());
        // The login's connection was closed, not only forgotten.
        EXPECT_TRUE(eventually([&] { return s_pg->psql(backends) == "0"; }));
        if (taken) term::register_session(state, sid, std::move(taken));
    }
}

// An echo server on 127.0.0.1 for one connection, standing for the database behind
// the SSH server; it notes when the relayed connection ended.
struct EchoPeer {
    int port = 0;
    int listener = -1;
    std::atomic<bool> ended{false};
    std::thread thread;
    EchoPeer() {
        listener = test::loopback_listener(port);
        thread = std::thread([this] {
            int c = ::accept(listener, nullptr, nullptr);
            if (c < 0) return;
            test::bound_waits(c, 30s);
            char buf[4096];
            for (ssize_t n; (n = ::read(c, buf, sizeof buf)) > 0;)
                if (::write(c, buf, static_cast<std::size_t>(n)) != n) break;
            ::close(c);
            ended = true;
        });
    }
    ~EchoPeer() {
        ::shutdown(listener, SHUT_RDWR);
        thread.join();
        ::close(listener);
    }
};

int connect_unix(const std::string& path) {
    int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    test::bound_waits(s, 20s);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(s);
        return -1;
    }
    return s;
}

TEST_F(DbConsoles, EndpointsRelayBothWaysAndTheirCloseEndsTheConnection) {
    for (bool unix_kind : {true, false}) {
        SCOPED_TRACE(unix_kind ? "unix socket" : "TCP listener");
        EchoPeer peer;
        auto endpoint = unix_kind ? db::open_unix_endpoint(connection, "127.0.0.1", static_cast<std::uint16_t>(peer.port))
                                  : db::open_tcp_endpoint(connection, "127.0.0.1", static_cast<std::uint16_t>(peer.port));
        ASSERT_TRUE(endpoint) << endpoint.error().message();
        const std::string folder = (*endpoint)->socket_folder();
        int fd = unix_kind ? connect_unix(fmt::format("{}/.s.PGSQL.{}", folder, peer.port))
                           : test::connect_loopback((*endpoint)->port());
        ASSERT_GE(fd, 0);
        // More than one read of the bridge's buffers, byte for byte both ways.
        std::string sent(3 << 20, '\0');
        for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 131 % 251);
        std::thread writer([&] {
            for (std::size_t off = 0; off < sent.size();) {
                ssize_t n = ::write(fd, sent.data() + off, sent.size() - off);
                if (n <= 0) break;
                off += static_cast<std::size_t>(n);
            }
        });
        std::string got;
        char buf[65536];
        while (got.size() < sent.size()) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) break;
            got.append(buf, static_cast<std::size_t>(n));
        }
        writer.join();
        EXPECT_TRUE(got == sent) << "relayed " << got.size() << " of " << sent.size() << " bytes, or others";
        // Closing the endpoint ends the relayed connection at both ends.
        (*endpoint)->close();
        EXPECT_EQ(::read(fd, buf, sizeof buf), 0);
        EXPECT_TRUE(eventually([&] { return peer.ended.load(); }));
        ::close(fd);
        if (unix_kind) EXPECT_FALSE(std::filesystem::exists(folder));
    }
}

// An echo server on 127.0.0.1 for any number of connections, each numbered in the
// order it came; the test can end one from the server's side.
struct EchoPeers {
    int port = 0;
    int listener = -1;
    std::mutex mutex;
    std::vector<int> fds;
    std::vector<bool> ended;
    std::vector<std::thread> threads;
    std::thread acceptor;
    EchoPeers() {
        listener = test::loopback_listener(port);
        acceptor = std::thread([this] {
            for (int c; (c = ::accept(listener, nullptr, nullptr)) >= 0;) {
                test::bound_waits(c, 30s);
                std::lock_guard lock(mutex);
                const std::size_t at = fds.size();
                fds.push_back(c);
                ended.push_back(false);
                threads.emplace_back([this, c, at] {
                    char buf[4096];
                    for (ssize_t n; (n = ::read(c, buf, sizeof buf)) > 0;)
                        if (::write(c, buf, static_cast<std::size_t>(n)) != n) break;
                    std::lock_guard l(mutex);
                    ended[at] = true;
                });
            }
        });
    }
    std::size_t accepted() {
        std::lock_guard lock(mutex);
        return fds.size();
    }
    bool has_ended(std::size_t at) {
        std::lock_guard lock(mutex);
        return at < ended.size() && ended[at];
    }
    // The server ends connection `at`, as a server that waited too long does.
    void end(std::size_t at) {
        std::lock_guard lock(mutex);
        ::shutdown(fds[at], SHUT_RDWR);
    }
    ~EchoPeers() {
        ::shutdown(listener, SHUT_RDWR);
        acceptor.join();
        {
            std::lock_guard lock(mutex);
            for (int fd : fds) ::shutdown(fd, SHUT_RDWR);
        }
        for (auto& t : threads) t.join();
        for (int fd : fds) ::close(fd);
        ::close(listener);
    }
};

// One round trip of `word` through a fresh connection to the endpoint's socket.
bool echoes(const std::string& socket_path, const std::string& word) {
    int fd = connect_unix(socket_path);
    if (fd < 0) return false;
    bool ok = ::write(fd, word.data(), word.size()) == static_cast<ssize_t>(word.size());
    std::string got;
    char buf[256];
    while (ok && got.size() < word.size()) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return ok && got == word;
}

// A channel opened ahead carries the endpoint's next connection, so that one is
// through without a channel's round trip: the server sees that connection before
// the client comes, and none more when it does — also when the client comes while
// the channel is still on its way. One the server has ended is never handed on; the
// endpoint's close ends one still waiting.
TEST_F(DbConsoles, AUnixEndpointOpensTheNextChannelAhead) {
    EchoPeers peer;
    auto endpoint = db::open_unix_endpoint(connection, "127.0.0.1", static_cast<std::uint16_t>(peer.port));
    ASSERT_TRUE(endpoint) << endpoint.error().message();
    auto& ep = **endpoint;
    const std::string path = fmt::format("{}/.s.PGSQL.{}", ep.socket_folder(), peer.port);
    ASSERT_TRUE(echoes(path, "login"));
    EXPECT_EQ(peer.accepted(), 1u);

    ep.open_ahead();
    ASSERT_TRUE(eventually([&] { return peer.accepted() == 2; }));
    ep.open_ahead();  // one waits already
    ASSERT_TRUE(echoes(path, "cancel"));
    EXPECT_EQ(peer.accepted(), 2u) << "the connection did not take the channel opened ahead";

    // A connection at once after the open: the channel's confirmation is still on its
    // way, and the connection waits for it rather than opening a third.
    ep.open_ahead();
    ASSERT_TRUE(echoes(path, "cancel at once"));
    EXPECT_FALSE(eventually([&] { return peer.accepted() > 3; }, 300ms))
        << "the connection opened a channel of its own beside the one on its way";
    EXPECT_EQ(peer.accepted(), 3u);

    // The server ends the one waiting: a connection after that gets a channel of its
    // own (one that comes in the instant before the end reaches us sees it close).
    ep.open_ahead();
    ASSERT_TRUE(eventually([&] { return peer.accepted() == 4; }));
    peer.end(3);
    ASSERT_TRUE(eventually([&] { return peer.has_ended(3); }));
    EXPECT_TRUE(eventually([&] { return echoes(path, "after the end"); }));
    EXPECT_GE(peer.accepted(), 5u);

    // Closing the endpoint ends the channel still waiting. The count is read before
    // the open: on a loaded machine the channel can be through before this thread runs on.
    const std::size_t waiting = peer.accepted();
    ep.open_ahead();
    ASSERT_TRUE(eventually([&] { return peer.accepted() == waiting + 1; }));
    ep.close();
    EXPECT_TRUE(eventually([&] { return peer.has_ended(waiting); }));
}

TEST_F(DbConsoles, SilentServerLoginIsBounded) {
    db::query_limits().login = 1s;
    int port = 0;
    int listener = test::loopback_listener(port);
    auto r = open(Json{{"kind", "postgres"}, {"port", port}, {"user", "x"}});
    ::close(listener);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Сервер базы не ответил на вход за 1 с");
    EXPECT_TRUE(db::db_current(state, sid).is_null());
}

// A server's reply is charged while it is read: sixteen million integers, arrays
// nested inside one another, or a bulk string of ten gigabytes end the connection
// with the budget text instead of growing the process. The scripted peer answers the
// first command so and keeps sending until the connection goes.
TEST_F(DbConsoles, RedisRepliesPastTheBudgetEndTheConnection) {
    auto ints = [](std::size_t n) {
        std::string out;
        out.reserve(n * 4);
        for (std::size_t i = 0; i < n; ++i) out += ":1\r\n";
        return out;
    };
    struct Case {
        const char* what;
        std::string head;   // sent as the reply's start
        std::string more;   // then sent again and again
    } cases[] = {
        {"sixteen million integers", "*16000000\r\n", ints(4096)},
        {"nested arrays", "*7\r\n*600000\r\n" + ints(600'000) + "*600000\r\n", ints(4096)},
        {"a bulk string of ten gigabytes", "$9999999999\r\n", std::string(65536, 'b')},
    };
    const std::string text = "Redis: ответ сервера больше 64 МиБ или 1048576 значений - соединение закрыто";
    for (const auto& c : cases) {
        test::MysqlScriptServer peer([&](test::MysqlPeerConn& conn) {
            char buf[256];
            if (::recv(conn.fd(), buf, sizeof buf, 0) <= 0) return;
            if (!conn.send_raw(c.head)) return;
            while (conn.send_raw(c.more)) {
            }
        });
        auto id = open_ok(Json{{"kind", "redis"}, {"port", peer.port()}});
        ASSERT_FALSE(id.empty()) << c.what;
        // The reply may outlast the command's 0.5 s; the connection ends with the text
        // all the same, and every later command gets it.
        auto first = query(id, "KEYS *");
        ASSERT_FALSE(first) << c.what;
        if (first.error().message() != text) {
            EXPECT_EQ(first.error().message(), "Redis: ответ не пришёл за 0,5 с") << c.what;
            EXPECT_TRUE(eventually([&] {
                auto again = query(id, "PING");
                return !again && again.error().message() == text;
            })) << c.what;
        }
        auto later = query(id, "PING");
        ASSERT_FALSE(later) << c.what;
        EXPECT_EQ(later.error().message(), text) << c.what;
        db::db_close(state, id);
    }
}

TEST_F(DbConsoles, RedisCommandsAndReplies) {
    auto wrong = open(Json{{"kind", "redis"}, {"port", s_redis->port()}, {"password", "nope"}});
    ASSERT_FALSE(wrong);
    EXPECT_NE(wrong.error().message().find("WRONGPASS"), std::string::npos) << wrong.error().message();
    auto bad_db = open(Json{{"kind", "redis"}, {"port", s_redis->port()}, {"password", test::Redis::kPassword}, {"database", "-1"}});
    ASSERT_FALSE(bad_db);

    auto id = open_ok(Json{{"kind", "redis"}, {"port", s_redis->port()}, {"user", "app"}, {"password", "app-pw"}, {"database", "3"}});
    ASSERT_FALSE(id.empty());
    s_redis->cli({"-n", "3", "DEL", "big", "list"});
    std::string list_cmd = "RPUSH list";
    for (int i = 0; i < 6000; ++i) list_cmd += fmt::format(" {}", i);
    ASSERT_TRUE(query(id, list_cmd));
    struct Case {
        std::string text;
        Json first;
        std::size_t rows;
        bool truncated;
    };
    const Case cases[] = {
        {"SET \"my key\" 'a b'", "OK", 1, false},
        {"GET \"my key\"", "a b", 1, false},
        {"GET missing", nullptr, 1, false},
        {"INCR counter3", nullptr, 1, false},
        {"KEYS nothing*", nullptr, 0, false},
        {"LRANGE list 0 -1", "0", 5000, true},
    };
    for (const auto& c : cases) {
        auto r = query(id, c.text);
        ASSERT_TRUE(r) << c.text << ": " << r.error().message();
        const auto& rows = (*r)["sets"][0]["rows"];
        EXPECT_EQ(rows.size(), c.rows) << c.text;
        EXPECT_EQ((*r)["truncated"], c.truncated) << c.text;
        if (!c.first.is_null()) EXPECT_EQ(rows[0]["значение"], c.first) << c.text;
    }
    auto big = query(id, "SET big " + std::string(70000, 'v'));
    ASSERT_TRUE(big);
    auto got = query(id, "GET big");
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)["truncated"], true);
    EXPECT_EQ(query(id, "   ").error().message(), "Пустая команда");

    // A reply later than the limit fails the command and is dropped when it comes.
    auto slow = query(id, "BLPOP nothing-here 1");
    ASSERT_FALSE(slow);
    // The server answers in order: once BLPOP's nil has come (and been dropped), the
    // next command gets its own reply, never that nil.
    Result<Json> ping = fail("");
    ASSERT_TRUE(eventually([&] {
        ping = query(id, "ECHO after");
        return ping.has_value();
    }));
    EXPECT_EQ((*ping)["sets"][0]["rows"][0]["значение"], "after");
}

TEST_F(DbConsoles, SqliteThroughTheRemoteTool) {
    // A folder the sshd's user can read, and a file name with a quote in it.
    std::string folder = "/tmp/vornik-sqlite-XXXXXX";
    ASSERT_NE(::mkdtemp(folder.data()), nullptr);
    ::chmod(folder.c_str(), 0755);
    const std::string file = folder + "/it's.db";
    auto made = run_capture({"sqlite3", file,
                             "CREATE TABLE t(a, b); INSERT INTO t VALUES (1, 'x'), (2, NULL);"
                             "CREATE TABLE blob(v); INSERT INTO blob SELECT hex(randomblob(1024)) FROM generate_series(1, 1024);"
                             "INSERT INTO blob SELECT v FROM blob; INSERT INTO blob SELECT v FROM blob; INSERT INTO blob SELECT v FROM blob;"});
    ASSERT_TRUE(made && made->code == 0) << (made ? made->err : "");
    ::chmod(file.c_str(), 0644);

    auto missing = open(Json{{"kind", "sqlite"}, {"database", folder + "/nope.db"}});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(),
              fmt::format("Файла {}/nope.db нет - новую базу не создаём, чтобы опечатка в пути не стала пустой базой", folder));
    EXPECT_EQ(open(Json{{"kind", "sqlite"}, {"database", "  "}}).error().message(), "Укажите путь к файлу базы на сервере");

    auto info = open(Json{{"kind", "sqlite"}, {"database", " " + file + " "}});
    ASSERT_TRUE(info) << info.error().message();
    EXPECT_EQ((*info)["host"], " " + file + " ");
    EXPECT_EQ((*info)["port"], 0);
    const std::string id = (*info)["id"];

    auto two = query(id, "SELECT 1 AS a; SELECT a AS b, b AS b FROM t ORDER BY a;");
    ASSERT_TRUE(two) << two.error().message();
    EXPECT_EQ((*two)["sets"].size(), 2u);
    EXPECT_EQ((*two)["sets"][1]["rows"][1], (Json{{"b", "2"}, {"b#2", nullptr}}));

    auto err = query(id, "SELECT 1; SELECT * FROM nope;");
    ASSERT_FALSE(err);
    EXPECT_TRUE(err.error().message().starts_with("SQLite: ")) << err.error().message();

    // About 2 MiB of rows comes whole; 16 MiB is cut by the pipeline and says so.
    auto mid = query(id, "SELECT v FROM blob LIMIT 1000;");
    ASSERT_TRUE(mid) << mid.error().message();
    EXPECT_EQ((*mid)["sets"][0]["rows"].size(), 1000u);
    EXPECT_EQ((*mid)["truncated"], false);
    auto huge = query(id, "SELECT v, v AS w FROM blob;");
    ASSERT_TRUE(huge) << huge.error().message();
    EXPECT_EQ((*huge)["truncated"], true);

    // A long query text is written while the output is read.
    std::string long_text;
    for (int i = 0; i < 20000; ++i) long_text += fmt::format("SELECT {} AS n, v FROM blob LIMIT 1;\n", i);
    auto long_q = query(id, long_text);
    ASSERT_TRUE(long_q) << long_q.error().message();
    EXPECT_EQ((*long_q)["sets"].size(), 100u);
    std::filesystem::remove_all(folder);
}

TEST_F(DbConsoles, CancelOnAToolConsoleRemovesItAndEndsItsCommand) {
    std::string folder = "/tmp/vornik-sqlite-XXXXXX";
    ASSERT_NE(::mkdtemp(folder.data()), nullptr);
    ::chmod(folder.c_str(), 0755);
    const std::string file = folder + "/c.db";
    ASSERT_TRUE(run_capture({"sqlite3", file, "CREATE TABLE t(a)"}));
    ::chmod(file.c_str(), 0644);
    auto id = open_ok(Json{{"kind", "sqlite"}, {"database", file}});
    ASSERT_FALSE(id.empty());
    auto running = query_async(id, "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c;");
    ASSERT_TRUE(eventually([&] {
        auto ps = run_capture({"pgrep", "-f", "sqlite3 -json -bail"});
        return ps && !ps->out.empty();
    }));
    EXPECT_TRUE(db::db_cancel(state, id));
    auto r = running.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "Запрос остановлен - соединение с базой закрыто: его ответ остался недочитанным. Подключитесь заново");
    EXPECT_EQ(query(id, "SELECT 1;").error().message(), "Соединение с базой закрыто");
    // The query computed without writing: the server's process itself must end, not
    // only our side of the channel.
    EXPECT_TRUE(eventually([&] {
        auto ps = run_capture({"pgrep", "-f", "sqlite3 -json -bail " + file});
        return ps && ps->out.empty();
    })) << "the remote sqlite3 still runs";
    std::filesystem::remove_all(folder);
}

TEST_F(DbConsoles, NoPasswordReachesTheActionLog) {
    test::TempDir root;
    policy::testing::set_config_root(root.path());
    policy::detail::set_action_log_enabled(true);
    policy::register_session_server(sid, "srv-db");
    auto id = open_ok(pg("app", "app-pw"));
    ASSERT_FALSE(id.empty());
    EXPECT_FALSE(open(pg("app", "wrong-secret-pw")));
    query(id, "ALTER ROLE app PASSWORD 'app-pw'");
    auto rid = open_ok(Json{{"kind", "redis"}, {"port", s_redis->port()}, {"password", test::Redis::kPassword}});
    query(rid, std::string("AUTH ") + test::Redis::kPassword);
    query(rid, "CONFIG SET requirepass " + std::string(test::Redis::kPassword));
    policy::detail::set_action_log_enabled(false);
    policy::take_session_server(sid);
    std::string all;
    for (const auto& f : policy::list_action_log_files()) {
        std::ifstream in(f);
        all += std::string(std::istreambuf_iterator<char>(in), {});
    }
    policy::testing::set_config_root(std::nullopt);
    EXPECT_NE(all.find("db.open"), std::string::npos);
    EXPECT_NE(all.find("db.query"), std::string::npos);
    for (const char* secret : {"app-pw", "wrong-secret-pw", test::Redis::kPassword})
        EXPECT_EQ(all.find(secret), std::string::npos) << secret;
}

TEST_F(DbConsoles, MysqlThroughTheSessionQueriesAndCancelRemoves) {
    auto maria = test::Mariadb::start();
    if (!maria) {
        if (test::under_ci()) FAIL() << "MariaDB could not start";
        GTEST_SKIP() << "MariaDB not available";
    }
    ASSERT_TRUE(maria->sql("CREATE USER app@'%' IDENTIFIED BY 'app-pw'; GRANT ALL ON *.* TO app@'%';"));
    auto id = open_ok(Json{{"kind", "mysql"}, {"port", maria->port()}, {"user", "app"}, {"password", "app-pw"}});
    ASSERT_FALSE(id.empty());
    auto r = query(id, "SELECT 1 AS a, NULL AS a");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ((*r)["sets"][0]["rows"][0], (Json{{"a", "1"}, {"a#2", nullptr}}));
    auto running = query_async(id, "SELECT SLEEP(60)");
    ASSERT_TRUE(eventually([&] {
        auto n = maria->sql("SELECT count(*) FROM information_schema.processlist WHERE info = 'SELECT SLEEP(60)'");
        return n && n->starts_with("1");
    }));
    EXPECT_TRUE(db::db_cancel(state, id));
    auto stopped = running.get();
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().message(),
              "Запрос остановлен - соединение с базой закрыто: его ответ остался недочитанным. Подключитесь заново");
    EXPECT_EQ(query(id, "SELECT 1").error().message(), "Соединение с базой закрыто");
    // The statement itself ends on the server, not only our side of the connection:
    // left alone it would run on to the session's 28 s statement limit.
    EXPECT_TRUE(eventually(
        [&] {
            auto n = maria->sql("SELECT count(*) FROM information_schema.processlist WHERE info = 'SELECT SLEEP(60)'");
            return n && n->starts_with("0");
        },
        10s))
        << "the statement still runs on the server";
}

TEST_F(DbConsoles, MysqlStopsAnAnswerAtItsBounds) {
    auto maria = test::Mariadb::start();
    if (!maria) {
        if (test::under_ci()) FAIL() << "MariaDB could not start";
        GTEST_SKIP() << "MariaDB not available";
    }
    std::string setup_error;
    ASSERT_TRUE(maria->sql("CREATE USER app@'%' IDENTIFIED BY 'app-pw'; GRANT ALL ON *.* TO app@'%';"
                           "CREATE DATABASE shop; CREATE TABLE shop.kept(x int) ENGINE=InnoDB;\n"
                           "DELIMITER //\n"
                           "CREATE FUNCTION shop.boom(n BIGINT) RETURNS BIGINT DETERMINISTIC BEGIN "
                           "IF n = 5002 THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'boom'; END IF; RETURN n; END //\n"
                           "DELIMITER ;\n",
                           &setup_error))
        << setup_error;
    auto id = open_ok(Json{{"kind", "mysql"}, {"port", maria->port()}, {"user", "app"}, {"password", "app-pw"},
                           {"database", "shop"}});
    ASSERT_FALSE(id.empty());
    struct Case {
        std::string text;
        std::size_t kept;
    };
    const Case cases[] = {
        {"SELECT seq AS n FROM seq_1_to_1000000000", 5000},
        {"SELECT repeat('x', 1048576) AS wide FROM seq_1_to_1000000000", 16},
        {"SELECT seq AS n FROM seq_1_to_5001", 5000},
        {"-- the first page\n/* of everything */ select seq AS n FROM seq_1_to_1000000000", 5000},
        // An error past the bounds is in rows nobody reads, as with a LIMIT.
        {"SELECT boom(seq) AS n FROM seq_1_to_1000000000", 5000},
    };
    for (const auto& c : cases) {
        auto r = query(id, c.text);
        ASSERT_TRUE(r) << c.text << ": " << r.error().message();
        ASSERT_EQ((*r)["sets"].size(), 1u) << c.text;
        EXPECT_EQ((*r)["sets"][0]["rows"].size(), c.kept) << c.text;
        EXPECT_EQ((*r)["truncated"], true) << c.text;
        // The kept rows go out while the kill is on its way; the statement ends right
        // after (left alone it would run into the session's 28 s statement limit).
        EXPECT_TRUE(eventually(
            [&] {
                auto running = maria->sql(fmt::format(
                    "SELECT count(*) FROM information_schema.processlist WHERE info = '{}' AND command = 'Query'",
                    sql_literal_body(c.text)));
                return running && running->starts_with("0");
            },
            10s))
            << c.text << ": the statement still runs on the server";
        auto next = query(id, "SELECT 1 AS one");
        ASSERT_TRUE(next) << c.text << ": " << next.error().message();
        EXPECT_EQ((*next)["sets"][0]["rows"][0]["one"], "1");
    }

    // The kill of a stop may reach the server after its statement ended by itself: the
    // server then ignores it, and a next statement long enough to be hit by it, had it
    // gone out before the kill was through, still runs whole.
    for (int round = 0; round < 3; ++round) {
        auto r = query(id, "SELECT seq AS n FROM seq_1_to_5001");
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ((*r)["truncated"], true);
        auto next = query(id, "SELECT SLEEP(0.2) AS s");
        ASSERT_TRUE(next) << "round " << round << ": " << next.error().message();
        // SLEEP gives 1 when a kill cut it short.
        EXPECT_EQ((*next)["sets"][0]["rows"][0]["s"], "0") << "round " << round;
    }

    // A kill would roll back a statement that changes rows while it returns them:
    // those answers are read to their end, and the change stays.
    std::string why;
    ASSERT_TRUE(maria->sql("USE shop; CREATE TABLE many (x int) ENGINE=InnoDB; INSERT INTO many SELECT seq FROM seq_1_to_300000",
                           &why))
        << why;
    const std::pair<const char*, const char*> changes[] = {
        {"DELETE FROM many RETURNING x", "0"},
        {"INSERT INTO many SELECT seq FROM seq_1_to_300000 RETURNING x", "300000"},
        {"/*!100000 DELETE FROM many RETURNING x */", "0"},
    };
    for (const auto& [text, left] : changes) {
        auto r = query(id, text);
        ASSERT_TRUE(r) << text << ": " << r.error().message();
        EXPECT_EQ((*r)["sets"][0]["rows"].size(), 5000u) << text;
        EXPECT_EQ((*r)["truncated"], true) << text;
        auto count = maria->sql("SELECT count(*) FROM shop.many");
        ASSERT_TRUE(count);
        EXPECT_TRUE(count->starts_with(left)) << text << ": " << *count;
    }

    // A stop inside a transaction ends the statement, not the transaction.
    for (const char* step : {"START TRANSACTION", "INSERT INTO kept VALUES (1)", "SELECT seq AS n FROM seq_1_to_1000000000"}) {
        auto r = query(id, step);
        ASSERT_TRUE(r) << step << ": " << r.error().message();
    }
    ASSERT_TRUE(query(id, "COMMIT"));
    auto committed = maria->sql("SELECT count(*) FROM shop.kept");
    ASSERT_TRUE(committed);
    EXPECT_TRUE(committed->starts_with("1")) << *committed;
}

TEST_F(DbConsoles, AnOldSqliteWithoutJsonIsNamed) {
    // A server whose sqlite3 predates -json: an sshd that puts a stand-in first on PATH.
    test::TempDir fake;
    ::chmod(fake.path().c_str(), 0755);
    fake.write("sqlite3", "#!/bin/sh\nfor a in \"$@\"; do [ \"$a\" = -json ] && { echo 'sqlite3: Error: unknown option: -json' >&2; exit 1; }; done\n");
    ::chmod((fake / "sqlite3").c_str(), 0755);
    test::SshdOptions opts;
    opts.extra_config = fmt::format("SetEnv PATH={}:/usr/bin:/bin\n", fake.path().string());
    auto old = test::Sshd::start(opts);
    ASSERT_TRUE(old);
    const std::string old_sid = "db-test-old-sqlite";
    auto c = test::register_ssh_session(state, old_sid, *old, tmp, "srv-old");
    ASSERT_TRUE(c) << c.error().text();
    const std::string db_file = fake.path().string() + "/x.db";
    fake.write("x.db", "");
    ::chmod(db_file.c_str(), 0644);
    auto info = run_co(db::db_open(state, old_sid, Json{{"kind", "sqlite"}, {"database", db_file}}));
    ASSERT_TRUE(info) << info.error().message();
    const std::string id = (*info)["id"];
    const std::string text = "SELECT 1;";
    auto r = run_co(db::db_query(state, id, text));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "sqlite3 на сервере старше 3.33 и не умеет выводить JSON - нужен новее");
    db::close_session_databases(state, old_sid);
}

// A database port nobody listens on: the SSH server refuses the channel, and the
// PostgreSQL console says so as the other consoles do, not as libpq's "server closed the
// connection unexpectedly" of a socket that closed under it.
TEST_F(DbConsoles, AClosedPortIsTheServersRefusal) {
    std::uint16_t closed = 0;
    {
        boost::asio::io_context io;
        boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address_v4("127.0.0.1"), 0});
        closed = a.local_endpoint().port();
    }
    auto redis = open(Json{{"kind", "redis"}, {"port", closed}});
    ASSERT_FALSE(redis);
    auto pgr = open(Json{{"kind", "postgres"}, {"port", closed}, {"user", "app"}, {"password", "app-pw"}});
    ASSERT_FALSE(pgr);
    // The same refusal as the other consoles (each channel has its own number in libssh's words).
    const auto opening = fmt::format("канал до 127.0.0.1:{} не открылся: ", closed);
    for (const auto& r : {redis, pgr}) {
        EXPECT_TRUE(r.error().message().starts_with(opening)) << r.error().message();
        EXPECT_NE(r.error().message().find("Connection refused"), std::string::npos) << r.error().message();
    }
    EXPECT_EQ(pgr.error().message().find("server closed"), std::string::npos) << pgr.error().message();
}

TEST_F(DbConsoles, OpenRefusalsAndUnwiredKinds) {
    EXPECT_EQ(run_co(db::db_open(state, "no-such-session", Json{{"kind", "postgres"}})).error().message(),
              "Сессия не подключена");
    auto mongo = open(Json{{"kind", "mongo"}});
    ASSERT_FALSE(mongo);
    EXPECT_EQ(query("db-unknown", "SELECT 1").error().message(), "Соединение с базой закрыто");
    EXPECT_FALSE(db::db_cancel(state, "db-unknown"));
}

}  // namespace
