// MongoDB consoles through the session: the scripted OP_MSG peer reached only over a
// direct-tcpip channel of the harness's sshd.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/app_state.hpp"
#include "db/consoles.hpp"
#include "harness/mongo_peer.hpp"
#include "harness/sshd.hpp"
#include "mongo/bson.hpp"
#include "mongo/printer.hpp"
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
using vornik::test::BadFrame;
using vornik::test::MongoPeer;
using vornik::test::run_co;

namespace {

class MongoConsoles : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        db::install_db_hooks();
        s_sshd = test::Sshd::start().release();
    }
    static void TearDownTestSuite() { delete s_sshd; }

    void SetUp() override {
        if (!s_sshd) {
            if (test::under_ci()) FAIL() << "sshd could not start";
            GTEST_SKIP() << "sshd not available";
        }
        db::query_limits() = {};
        peer = MongoPeer::start();
        ASSERT_TRUE(peer);
        peer->add_user("admin", "alice", "Al1ce-pw", {"SCRAM-SHA-256"});
        peer->add_user("admin", "bob", "B0b-pw", {"SCRAM-SHA-1"});
        peer->put_collection("test", "users",
                             {mongo::Document{{"_id", mongo::Value::object_id({0x65, 0xa0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})},
                                              {"name", mongo::Value::str("Анна")},
                                              {"age", mongo::Value::i32(31)},
                                              {"born", mongo::Value::datetime(736243200000)}}});
        auto c = test::register_ssh_session(state, sid, *s_sshd, tmp, "srv-mongo");
        ASSERT_TRUE(c) << c.error().text();
        connection = *c;
    }
    void TearDown() override {
        db::close_session_databases(state, sid);
        db::query_limits() = {};
    }

    Json mongo(const std::string& user, const std::string& password, const std::string& database = "") {
        Json p{{"kind", "mongo"}, {"host", "127.0.0.1"}, {"port", peer->port()}};
        if (!user.empty()) p["user"] = user;
        if (!password.empty()) p["password"] = password;
        if (!database.empty()) p["database"] = database;
        return p;
    }
    Result<Json> open(Json params) { return run_co(db::db_open(state, sid, params)); }
    Result<Json> query(const std::string& id, const std::string& text) { return run_co(db::db_query(state, id, text)); }
    std::string open_ok(Json params) {
        auto r = open(std::move(params));
        EXPECT_TRUE(r) << r.error().message();
        return r ? (*r)["id"].get<std::string>() : std::string();
    }

    static inline test::Sshd* s_sshd = nullptr;
    std::unique_ptr<MongoPeer> peer;
    const std::string sid = "mongo-test-session";
    test::TempDir tmp;
    std::shared_ptr<ssh::SshConnection> connection;
    std::shared_ptr<app::AppState> state_ptr = std::make_shared<app::AppState>(4);
    app::AppState& state = *state_ptr;
};

}  // namespace

TEST_F(MongoConsoles, LoginsByMechanism) {
    struct Case {
        std::string user, password;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"alice", "Al1ce-pw", ""},
        {"bob", "B0b-pw", ""},
        {"", "", ""},
        {"alice", "wrong", "MongoDB 18 (AuthenticationFailed): Authentication failed."},
    };
    for (const auto& k : cases) {
        auto r = open(mongo(k.user, k.password));
        EXPECT_EQ(r ? std::string() : r.error().message(), k.error) << k.user;
        if (r) {
            EXPECT_EQ((*r)["kind"], "mongo");
            EXPECT_EQ((*r)["port"], peer->port());
        }
    }
}

TEST_F(MongoConsoles, StatementsRunWithTheirCommandsAndCells) {
    auto id = open_ok(mongo("alice", "Al1ce-pw"));
    ASSERT_FALSE(id.empty());
    peer->clear_commands();
    auto r = query(id, "db.users.find({ age: { $gt: 30 } }).sort({ name: 1 })");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ((*r)["columns"], Json::array({"_id", "name", "age", "born"}));
    const auto& row = (*r)["sets"][0]["rows"][0];
    EXPECT_EQ(row["_id"], "ObjectId('65a000000000000000000001')");
    EXPECT_EQ(row["born"], "1993-05-01T08:00:00Z");
    EXPECT_EQ(row["age"], "31");
    EXPECT_EQ(mongo::shell_text(mongo::Value::doc(peer->commands().at(0))),
              "{ find: 'users', filter: { age: { $gt: 30 } }, sort: { name: 1 }, batchSize: 500, maxTimeMS: 28000, $db: 'test' }");
    // The console turns cursor batches into rows as they come; a count reads its own
    // cursor and still answers with the number.
    auto count = query(id, "db.users.countDocuments({ age: { $gt: 30 } })");
    ASSERT_TRUE(count) << count.error().message();
    EXPECT_EQ((*count)["sets"][0]["rows"], Json::parse(R"([{"количество":"1"}])"));

    struct Case {
        std::string text;
        std::string first_command;  // the name of the first command sent; empty: none
        std::string error;
    };
    const std::vector<Case> cases = {
        {"db.users.insertOne({ name: 'Борис', age: 25 })", "insert", ""},
        {"db.users.insertMany([{ a: 1 }, { a: 2 }])", "insert", ""},
        {"db.users.updateOne({ name: 'Борис' }, { $set: { age: 26 } })", "update", ""},
        {"db.users.replaceOne({ a: 1 }, { a: 3 })", "update", ""},
        {"db.users.updateMany({}, [{ $set: { z: 1 } }])", "update", ""},
        {"db.users.deleteOne({ a: 3 })", "delete", ""},
        {"db.users.deleteMany({ a: 2 })", "delete", ""},
        {"db.users.countDocuments()", "aggregate", ""},
        {"db.users.find().count()", "aggregate", ""},
        {"db.users.estimatedDocumentCount()", "count", ""},
        {"db.users.distinct('name')", "distinct", ""},
        {"db.users.aggregate([{ $match: {} }])", "aggregate", ""},
        {"db.aggregate([{ $currentOp: {} }])", "aggregate", ""},
        {"db.users.createIndex({ name: 1 })", "createIndexes", ""},
        {"db.users.getIndexes()", "listIndexes", ""},
        {"db.users.findOne()", "find", ""},
        {"db['users'].find().skip(1).limit(-1)", "find", ""},
        {"db.getCollection('users').find({}, { name: 1 })", "find", ""},
        {"show dbs", "listDatabases", ""},
        {"show collections", "listCollections", ""},
        {"db.getCollectionNames()", "listCollections", ""},
        {"db.version()", "buildInfo", ""},
        {"db.stats()", "dbStats", ""},
        {"{ ping: 1 }", "ping", ""},
        {"db.runCommand('ping')", "ping", ""},
        {"db.adminCommand({ ping: 1 })", "ping", ""},
        {"db.tmp.drop()", "drop", ""},
        {"use shop", "", ""},
        {"db.dropDatabase()", "dropDatabase", ""},
        {"db.users.find(", "", "ожидалось значение (в конце запроса)"},
        {"db.users.frobnicate()", "", "frobnicate() не поддерживается. Есть: find, findOne, aggregate, countDocuments, "
                                         "estimatedDocumentCount, distinct, insertOne, insertMany, updateOne, updateMany, "
                                         "replaceOne, deleteOne, deleteMany, createIndex, getIndexes, drop"},
        {"db.users.find({ $where: function() {} })", "", "function() в запросе не поддерживается - JavaScript здесь не выполняется"},
        {"{ nosuch: 1 }", "nosuch", "MongoDB 59 (CommandNotFound): no such command: 'nosuch'"},
    };
    for (const auto& k : cases) {
        peer->clear_commands();
        auto q = query(id, k.text);
        EXPECT_EQ(q ? std::string() : q.error().message(), k.error) << k.text;
        auto cmds = peer->commands();
        EXPECT_EQ(cmds.empty() ? std::string() : cmds[0].fields()[0].key, k.first_command) << k.text;
    }
    auto use = query(id, "use shop");
    ASSERT_TRUE(use);
    EXPECT_EQ((*use)["sets"][0]["rows"][0]["текущая база"], "shop");
    peer->clear_commands();
    ASSERT_TRUE(query(id, "db.x.find()"));
    EXPECT_EQ(peer->commands().at(0).find("$db")->text, "shop");
}

TEST_F(MongoConsoles, BadFramesGiveTheirTexts) {
    const std::vector<std::pair<BadFrame, std::string>> cases = {
        {BadFrame::Length20, "MongoDB: ответ длиной 20 Б - на этом адресе не MongoDB или поток разошёлся"},
        {BadFrame::LengthNegative, "MongoDB: ответ длиной 0 Б - на этом адресе не MongoDB или поток разошёлся"},
        {BadFrame::LengthTooBig, "MongoDB: ответ длиной 67108865 Б - на этом адресе не MongoDB или поток разошёлся"},
        {BadFrame::OpCode1, "MongoDB: неожиданный вид ответа 1"},
        {BadFrame::WrongResponseTo, "MongoDB: ответ пришёл не на тот запрос"},
        {BadFrame::Kind2, "MongoDB: неизвестный раздел ответа 2"},
        {BadFrame::Deep10000, "MongoDB: ответ не разобрался: слишком глубокая вложенность"},
        {BadFrame::CutAndClose, "MongoDB: соединение оборвалось: early eof"},
    };
    for (const auto& [bad, text] : cases) {
        auto id = open_ok(mongo("alice", "Al1ce-pw"));
        peer->break_once("ping", bad);
        auto q = query(id, "{ ping: 1 }");
        ASSERT_FALSE(q) << text;
        EXPECT_EQ(q.error().message(), text);
    }
    for (BadFrame ok : {BadFrame::ChecksumWrong, BadFrame::Kind1First, BadFrame::TwoKind0}) {
        auto id = open_ok(mongo("alice", "Al1ce-pw"));
        peer->break_once("ping", ok);
        EXPECT_TRUE(query(id, "{ ping: 1 }"));
    }
}

TEST_F(MongoConsoles, ASilentServerMeetsTheLoginLimit) {
    db::query_limits().login = 1500ms;
    peer->break_once("hello", BadFrame::Silence);
    auto r = open(mongo("alice", "Al1ce-pw"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Сервер базы не ответил на вход за 1 с");
}

TEST_F(MongoConsoles, NoPasswordReachesTheActionLog) {
    test::TempDir root;
    policy::testing::set_config_root(root.path());
    policy::detail::set_action_log_enabled(true);
    policy::register_session_server(sid, "srv-mongo");
    auto id = open_ok(mongo("alice", "Al1ce-pw"));
    EXPECT_FALSE(open(mongo("alice", "Wr0ng-secret")));
    query(id, "db.runCommand({ createUser: 'carol', pwd: 'Car0l-secret', roles: [] })");
    query(id, "db.runCommand({ updateUser: 'carol', \"password\": \"Upd4ted-secret\" })");
    policy::detail::set_action_log_enabled(false);
    policy::take_session_server(sid);
    std::string all;
    for (const auto& f : policy::list_action_log_files()) {
        std::ifstream in(f);
        all += std::string(std::istreambuf_iterator<char>(in), {});
    }
    policy::testing::set_config_root(std::nullopt);
    EXPECT_NE(all.find("db.query"), std::string::npos);
    EXPECT_NE(all.find("createUser"), std::string::npos);
    for (const char* secret : {"Al1ce-pw", "Wr0ng-secret", "Car0l-secret", "Upd4ted-secret"})
        EXPECT_EQ(all.find(secret), std::string::npos) << secret;
}
