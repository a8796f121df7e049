// The printer, the executor's command documents against the peer, and the console's
// one result set.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "db/mask.hpp"
#include "db/mongo_console.hpp"
#include "mongo/executor.hpp"
#include "mongo/printer.hpp"
#include "mongo/statement.hpp"
#include "mongo_support.hpp"

using namespace vornik;
using namespace vornik::mongo;
using vornik::test::MongoPeer;
using vornik::test::run_co;

TEST(MongoPrinter, ShellNotation) {
    Value uuid = Value::binary(4, std::string("\x0f\x8f\xad\x5b\xd9\xcb\x46\x9f\xa1\x65\x70\x86\x77\x28\x95\x0e", 16));
    Value uuid15 = Value::binary(4, std::string(15, '\x01'));
    const std::vector<std::pair<Value, std::string>> cases = {
        {test::shell_value("{ a: 1, b: [ 1, 2 ], c: {} }"), "{ a: 1, b: [ 1, 2 ], c: {} }"},
        {test::shell_value("{ 'first name': \"O'Brien\" }"), "{ 'first name': 'O\\'Brien' }"},
        {Value::str("a\nb\"c\\"), "'a\\nb\"c\\\\'"},
        {test::shell_value("{ '': 1, '1a': 2, 'a-b': 3, _id: 4, $set: 5, имя: 6, a1: 7 }"),
         "{ '': 1, '1a': 2, 'a-b': 3, _id: 4, $set: 5, имя: 6, a1: 7 }"},
        {Value::dbl(3.0), "3"}, {Value::dbl(2.5), "2.5"}, {Value::dbl(0.1), "0.1"},
        {Value::dbl(std::numeric_limits<double>::quiet_NaN()), "NaN"},
        {Value::dbl(-std::numeric_limits<double>::infinity()), "-Infinity"},
        {Value::dbl(1e21), "1000000000000000000000"}, {Value::dbl(1e-7), "0.0000001"}, {Value::dbl(-0.0), "-0"},
        {Value::i64(5), "5"}, {Value::i32(-3), "-3"},
        {Value::datetime(0), "ISODate('1970-01-01T00:00:00Z')"},
        {Value::datetime(1500), "ISODate('1970-01-01T00:00:01.5Z')"},
        {Value::datetime(-1), "ISODate('1969-12-31T23:59:59.999Z')"},
        {Value::datetime(253402300800000), "ISODate('9999-12-31T23:59:59.999999999Z')"},
        {Value::datetime(-62167219200001), "ISODate('Date(-62167219200001)')"},
        {Value::datetime(-62167219200000), "ISODate('0000-01-01T00:00:00Z')"},
        {uuid, "UUID('0f8fad5b-d9cb-469f-a165-70867728950e')"},
        {uuid15, "BinData(4, 'AQEBAQEBAQEBAQEBAQEB')"},
        {Value::binary(0, "abc"), "BinData(0, 'YWJj')"}, {Value::binary(0, ""), "BinData(0, '')"},
        {Value::timestamp(1700000000, 1), "Timestamp({ t: 1700000000, i: 1 })"},
        {Value::regex("a/b", "i"), "/a/b/i"},
        {test::shell_value("ObjectId('ABCDEF0123456789abcdef01')"), "ObjectId('abcdef0123456789abcdef01')"},
        {test::shell_value("NumberDecimal('1.50')"), "Decimal128('1.50')"},
        {Value::undefined(), "undefined"}, {Value::min_key(), "MinKey()"}, {Value::max_key(), "MaxKey()"},
        {Value::null(), "null"}, {Value::boolean(false), "false"},
    };
    for (const auto& [v, want] : cases) EXPECT_EQ(shell_text(v), want);
    EXPECT_EQ(format_iso_datetime(-62167219200001), "Date(-62167219200001)");
    EXPECT_EQ(index_name(test::shell_doc("{ a: 1, b: -1 }")), "a_1_b_-1");
    EXPECT_EQ(index_name(test::shell_doc("{ title: 'text' }")), "title_text");
    EXPECT_EQ(index_name(Document()), "");
}

namespace {

class MongoExec : public ::testing::Test {
protected:
    void SetUp() override {
        peer = MongoPeer::start();
        ASSERT_TRUE(peer);
        peer->put_collection("test", "users",
                             {test::shell_doc("{ _id: ObjectId('65a000000000000000000001'), name: 'Анна', age: 31, "
                                              "born: ISODate('1993-05-01T08:00:00Z') }"),
                              test::shell_doc("{ _id: ObjectId('65a000000000000000000002'), name: 'Борис', age: 25 }"),
                              test::shell_doc("{ _id: ObjectId('65a000000000000000000003'), name: 'Вера', age: 40, "
                                              "tags: [ 'a', 'b' ] }")});
        auto c = test::peer_login(*peer, "", "");
        ASSERT_TRUE(c);
        client = std::move(*c);
    }
    // The console's cells of a statement, one row per line, or the error text.
    std::string run(std::string_view text, std::uint64_t* affected = nullptr, bool* truncated = nullptr) {
        auto q = parse_shell_statement(text);
        if (!q) return "! " + q.error().message();
        QueryLimits limits;
        peer->clear_commands();
        auto rows = run_co(run_mongo_command(client, *q, limits));
        if (!rows) return "! " + rows.error().message();
        if (affected) *affected = rows->affected;
        if (truncated) *truncated = rows->truncated;
        auto set = db::mongo_result_set(*rows);
        std::string out;
        for (const auto& r : set.rows) out += r.dump() + "\n";
        return out;
    }
    std::string sent(std::size_t i = 0) {
        auto cmds = peer->commands();
        return i < cmds.size() ? shell_text(Value::doc(cmds[i])) : std::string("-");
    }
    std::unique_ptr<MongoPeer> peer;
    MongoClient client;
};

}  // namespace

TEST_F(MongoExec, CommandDocumentsInTheirOrder) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"db.users.find({ age: { $gt: 30 } }).sort({ name: 1 })",
         "{ find: 'users', filter: { age: { $gt: 30 } }, sort: { name: 1 }, batchSize: 500, maxTimeMS: 28000, $db: 'test' }"},
        {"db.users.find().skip(0)", "{ find: 'users', filter: {}, skip: 0, batchSize: 500, maxTimeMS: 28000, $db: 'test' }"},
        {"db.users.find().limit(-5)",
         "{ find: 'users', filter: {}, limit: 5, singleBatch: true, batchSize: 500, maxTimeMS: 28000, $db: 'test' }"},
        {"db.users.find().limit(0)", "{ find: 'users', filter: {}, batchSize: 500, maxTimeMS: 28000, $db: 'test' }"},
        {"db.users.find().limit(-9223372036854775808)",
         "{ find: 'users', filter: {}, limit: 9223372036854775807, singleBatch: true, batchSize: 500, maxTimeMS: 28000, $db: 'test' }"},
        {"db.users.findOne({}, { name: 1 })",
         "{ find: 'users', filter: {}, projection: { name: 1 }, limit: 1, singleBatch: true, batchSize: 500, maxTimeMS: 28000, $db: 'test' }"},
        {"db.aggregate([{ $currentOp: {} }])",
         "{ aggregate: 1, pipeline: [ { $currentOp: {} } ], cursor: { batchSize: 500 }, maxTimeMS: 28000, $db: 'test' }"},
        {"db.users.countDocuments({ age: 99 })",
         "{ aggregate: 'users', pipeline: [ { $match: { age: 99 } }, { $group: { _id: 1, n: { $sum: 1 } } } ], cursor: {}, maxTimeMS: 28000, $db: 'test' }"},
        {"db.users.estimatedDocumentCount()", "{ count: 'users', maxTimeMS: 28000, $db: 'test' }"},
        {"db.users.distinct('age')", "{ distinct: 'users', key: 'age', query: {}, maxTimeMS: 28000, $db: 'test' }"},
        {"db.users.deleteMany({ age: 1 })", "{ delete: 'users', deletes: [ { q: { age: 1 }, limit: 0 } ], ordered: true, $db: 'test' }"},
        {"db.users.deleteOne({ age: 1 })", "{ delete: 'users', deletes: [ { q: { age: 1 }, limit: 1 } ], ordered: true, $db: 'test' }"},
        {"db.users.updateMany({ age: 1 }, { $set: { x: 1 } }, { upsert: true })",
         "{ update: 'users', updates: [ { q: { age: 1 }, u: { $set: { x: 1 } }, multi: true, upsert: true } ], ordered: true, $db: 'test' }"},
        {"db.users.createIndex({ a: 1, b: -1 }, { unique: true })",
         "{ createIndexes: 'users', indexes: [ { key: { a: 1, b: -1 }, name: 'a_1_b_-1', unique: true } ], $db: 'test' }"},
        {"db.users.createIndex({ a: 1 }, { unique: true, name: 'x' })",
         "{ createIndexes: 'users', indexes: [ { key: { a: 1 }, name: 'x', unique: true } ], $db: 'test' }"},
        {"db.users.getIndexes()", "{ listIndexes: 'users', cursor: { batchSize: 500 }, $db: 'test' }"},
        {"show collections", "{ listCollections: 1, nameOnly: true, authorizedCollections: true, cursor: { batchSize: 500 }, $db: 'test' }"},
        {"show dbs", "{ listDatabases: 1, $db: 'admin' }"},
        {"db.version()", "{ buildInfo: 1, $db: 'admin' }"},
        {"db.stats()", "{ dbStats: 1, $db: 'test' }"},
        {"db.users.drop()", "{ drop: 'users', $db: 'test' }"},
        {"db.adminCommand({ ping: 1 })", "{ ping: 1, $db: 'admin' }"},
        {"db.dropDatabase()", "{ dropDatabase: 1, $db: 'test' }"},
    };
    for (const auto& [text, want] : cases) {
        auto got = run(text);
        EXPECT_FALSE(got.starts_with("!")) << text << ": " << got;
        EXPECT_EQ(sent(), want) << text;
    }
    // the maxTimeMS and skip numbers go as Int64
    run("db.users.find().skip(3)");
    auto find = peer->commands().at(0);
    EXPECT_EQ(find.find("skip")->type, BsonType::Int64);
    EXPECT_EQ(find.find("maxTimeMS")->type, BsonType::Int64);
}

TEST_F(MongoExec, ResultsAndCells) {
    EXPECT_EQ(run("db.users.find({ age: { $gt: 30 } }).sort({ name: 1 })"),
              "{\"_id\":\"ObjectId('65a000000000000000000001')\",\"age\":\"31\",\"born\":\"1993-05-01T08:00:00Z\",\"name\":\"Анна\",\"tags\":null}\n"
              "{\"_id\":\"ObjectId('65a000000000000000000003')\",\"age\":\"40\",\"born\":null,\"name\":\"Вера\",\"tags\":\"[ 'a', 'b' ]\"}\n");
    EXPECT_EQ(run("db.users.countDocuments({ age: 99 })"), "{\"количество\":\"0\"}\n");
    EXPECT_EQ(run("db.users.find().count()"), "{\"количество\":\"3\"}\n");
    EXPECT_EQ(run("db.users.estimatedDocumentCount()"), "{\"количество\":\"3\"}\n");
    EXPECT_EQ(run("db.version()"), "{\"версия\":\"7.0.2\"}\n");
    EXPECT_EQ(run("db.stats()"), "{\"collections\":\"1\",\"db\":\"test\"}\n");
    EXPECT_EQ(run("{ ping: 1 }"), "{}\n");
    EXPECT_EQ(run("db.runCommand({ listCollections: 1 })"), "{\"name\":\"users\",\"type\":\"collection\"}\n");
    std::uint64_t affected = 0;
    EXPECT_EQ(run("db.users.updateOne({ name: 'Анна' }, { $set: { age: 32 } })", &affected), "{\"изменено\":\"1\",\"найдено\":\"1\"}\n");
    EXPECT_EQ(affected, 1u);
    auto upsert = run("db.users.updateOne({ name: 'Юрий' }, { $set: { age: 50 } }, { upsert: true })", &affected);
    EXPECT_NE(upsert.find("\"вставлен _id\":\"ObjectId('"), std::string::npos) << upsert;
    EXPECT_EQ(affected, 1u);
    set_object_id_clock([]() -> std::int64_t { return 0x65b00000; });
    auto one = run("db.users.insertOne({ name: 'Глеб' })", &affected);
    set_object_id_clock(nullptr);
    EXPECT_NE(one.find("\"_id\":\"ObjectId('65b00000"), std::string::npos) << one;
    EXPECT_EQ(affected, 1u);
    auto inserted = peer->commands().at(0).find("documents")->items.at(0).as_document();
    EXPECT_EQ(inserted.fields().at(0).key, "_id");
    EXPECT_EQ(run("db.users.insertMany([{ a: 1 }, { a: 2 }, { _id: 5, a: 3 }])", &affected), "{\"вставлено\":\"3\"}\n");
    EXPECT_EQ(affected, 3u);
    EXPECT_EQ(run("db.users.insertOne({ _id: 5 })"), "! MongoDB 11000: E11000 duplicate key error (выполнено до ошибки: 0)");
    EXPECT_EQ(run("db.users.deleteMany({ a: { $gt: 0 } })", &affected), "{\"удалено\":\"3\"}\n");
    EXPECT_EQ(affected, 3u);
    EXPECT_EQ(run("use other"), "{\"текущая база\":\"other\"}\n");
    EXPECT_TRUE(peer->commands().empty());
    run("db.x.find()");
    EXPECT_EQ(peer->commands().at(0).find("$db")->text, "other");
    EXPECT_EQ(run("db.dropDatabase()"), "{\"удалена база\":\"other\"}\n");
    run("show dbs");
    EXPECT_EQ(peer->commands().at(0).find("$db")->text, "admin");
    peer->reply_once("find", test::shell_doc("{ ok: 0, errmsg: 'x', code: 13, codeName: 'Unauthorized' }"));
    EXPECT_EQ(run("db.users.find()"), "! MongoDB 13 (Unauthorized): x");
}

TEST_F(MongoExec, DistinctIsBoundedByTheDocumentMaximum) {
    std::vector<Value> values;
    for (int i = 0; i < 6000; ++i) values.push_back(Value::i32(i));
    peer->reply_once("distinct", Document{{"values", Value::array(values)}, {"ok", Value::i32(1)}});
    bool truncated = false;
    auto out = run("db.users.distinct('age')", nullptr, &truncated);
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 5000);
    EXPECT_TRUE(truncated);
}

TEST(MongoConsoleSet, ColumnsAreBoundedAndCellsFollowTheirKinds) {
    MongoRows rows;
    Document wide;
    for (int i = 0; i < 305; ++i) wide.insert("k" + std::to_string(i), Value::i32(i));
    rows.documents.push_back(wide);
    auto set = db::mongo_result_set(rows);
    EXPECT_EQ(set.columns.size(), 300u);
    EXPECT_TRUE(set.truncated);
    MongoRows kinds;
    kinds.documents.push_back(test::shell_doc("{ s: 'x', d: ISODate('2026-09-13'), n: null, u: undefined, dec: NumberDecimal('2.50'), b: true, i: 5 }"));
    kinds.documents.push_back(Document{{"big", Value::str(std::string(70000, 'a'))}});
    auto k = db::mongo_result_set(kinds);
    EXPECT_EQ(k.rows[0].dump(),
              "{\"b\":\"true\",\"big\":null,\"d\":\"2026-09-13T00:00:00Z\",\"dec\":\"2.50\",\"i\":\"5\",\"n\":null,\"s\":\"x\",\"u\":null}");
    EXPECT_TRUE(k.truncated);
    EXPECT_NE(k.rows[1]["big"].get<std::string>().find("(обрезано, всего 70000 Б)"), std::string::npos);
}

TEST(MongoConsoleSet, RowsBuiltDocumentByDocumentMatchTheWholeAnswer) {
    // Columns come from every document, also from those the row total drops; rows made
    // before a new column appeared get null under it; a repeated key shows its first value.
    MongoRows late;
    late.documents.push_back(Document{{"a", Value::i32(1)}});
    late.documents.push_back(Document{{"b", Value::str("x")}, {"a", Value::i32(2)}});
    Document twice{{"a", Value::i32(3)}};
    twice.fields().push_back(Field{"a", Value::i32(4)});
    late.documents.push_back(twice);
    late.documents.push_back(Document{{"bad", Value::str("\xff")}});
    auto l = db::mongo_result_set(late);
    EXPECT_EQ(l.columns, (std::vector<std::string>{"a", "b", "bad"}));
    ASSERT_EQ(l.rows.size(), 4u);
    EXPECT_EQ(l.rows[0].dump(), "{\"a\":\"1\",\"b\":null,\"bad\":null}");
    EXPECT_EQ(l.rows[1].dump(), "{\"a\":\"2\",\"b\":\"x\",\"bad\":null}");
    EXPECT_EQ(l.rows[2]["a"], "3");
    EXPECT_EQ(l.rows[3]["bad"], "\xef\xbf\xbd");
    EXPECT_FALSE(l.truncated);

    MongoRows many;
    for (int i = 0; i < 5001; ++i) many.documents.push_back(Document{{"i", Value::i32(i)}});
    many.documents.back().insert("z", Value::i32(1));
    auto m = db::mongo_result_set(many);
    EXPECT_EQ(m.rows.size(), 5000u);
    EXPECT_EQ(m.columns, (std::vector<std::string>{"i", "z"}));
    EXPECT_TRUE(m.rows[4999]["z"].is_null());
    EXPECT_TRUE(m.truncated);
}

TEST(MongoConsoleSet, PasswordsOfMongoTextsAreMasked) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"db.runCommand({ createUser: 'u', pwd: 's3cret', roles: [] })", "db.runCommand({ createUser: 'u', pwd: '***', roles: [] })"},
        {"{ updateUser: 'u', \"pwd\" : \"s3cret\" }", "{ updateUser: 'u', \"pwd\" : \"***\" }"},
        {"db.changeUserPassword('u', 's3cret')", "db.changeUserPassword('u', '***')"},
        {"{ password: 'it\\'s' }", "{ password: '***' }"},
        {"db.c.find({ name: 'pwd' })", "db.c.find({ name: 'pwd' })"},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(db::mask_query_secrets(text), want) << text;
}

TEST(MongoFuzz, SeededReplyMutationsNeverCrash) {
    std::string body = std::string(1, '\0') +
                       *encode_document(test::shell_doc("{ cursor: { firstBatch: [ { a: 1, b: 'x', c: [ 1, { d: 2 } ] } ], id: NumberLong(0), "
                                                        "ns: 'a.b' }, ok: 1 }"));
    std::string msg = build_op_msg(0, "");
    std::string reply;
    auto put = [&](std::uint32_t v) { for (int i = 0; i < 4; ++i) reply.push_back(static_cast<char>((v >> (8 * i)) & 0xFF)); };
    put(static_cast<std::uint32_t>(20 + body.size()));
    put(1);
    put(7);
    put(2013);
    put(0);
    reply += body;
    ASSERT_TRUE(parse_op_msg_reply(reply, 7));
    std::uint64_t state = 0x2545F4914F6CDD1DULL;
    auto next = [&]() { state ^= state << 13; state ^= state >> 7; state ^= state << 17; return state; };
    for (int i = 0; i < 20000; ++i) {
        std::string m = reply;
        int edits = 1 + static_cast<int>(next() % 4);
        for (int e = 0; e < edits; ++e) {
            std::size_t at = 16 + next() % (m.size() - 16);
            m[at] = static_cast<char>(next());
        }
        auto r = parse_op_msg_reply(m, 7);
        if (r) (void)db::mongo_result_set(single_document_rows(r->document, 0));
    }
    SUCCEED();
}
