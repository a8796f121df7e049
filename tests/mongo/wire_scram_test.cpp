// OP_MSG framing, reply checks, the cursor drain and the SCRAM login, against the
// scripted peer on a loopback socket.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "core/base64.hpp"
#include "mongo/printer.hpp"
#include "mongo_support.hpp"

using namespace vornik;
using namespace vornik::mongo;
using vornik::test::MongoPeer;
using vornik::test::BadFrame;
using vornik::test::run_co;

namespace {

std::string g_fixed_nonce;
std::string fixed_nonce() { return g_fixed_nonce; }

class MongoWire : public ::testing::Test {
protected:
    void SetUp() override {
        peer = MongoPeer::start();
        ASSERT_TRUE(peer);
    }
    void TearDown() override { set_client_nonce_source(nullptr); }

    MongoClient open() {
        auto c = test::peer_login(*peer, "", "");
        EXPECT_TRUE(c) << c.error().message();
        return std::move(*c);
    }
    Result<Document> command(MongoClient& c, Document cmd, const std::string& db = "test") {
        return run_co(mongo_command(c, db, cmd));
    }
    std::unique_ptr<MongoPeer> peer;
};

}  // namespace

TEST_F(MongoWire, RequestIdsCountFromOneAndDbIsReplacedWhereItStands) {
    MongoClient c = open();  // the greeting was request 1
    EXPECT_EQ(c.request_counter, 1u);
    auto r = command(c, Document{{"ping", Value::i32(1)}, {"$db", Value::str("old")}, {"x", Value::i32(2)}}, "new");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(c.request_counter, 2u);
    auto cmds = peer->commands();
    EXPECT_EQ(shell_text(Value::doc(cmds.back())), "{ ping: 1, $db: 'new', x: 2 }");
}

TEST_F(MongoWire, BadFramesGiveTheirTexts) {
    const std::vector<std::pair<BadFrame, std::string>> cases = {
        {BadFrame::Length20, "MongoDB: ответ длиной 20 Б - на этом адресе не MongoDB или поток разошёлся"},
        {BadFrame::LengthNegative, "MongoDB: ответ длиной 0 Б - на этом адресе не MongoDB или поток разошёлся"},
        {BadFrame::LengthTooBig, "MongoDB: ответ длиной 67108865 Б - на этом адресе не MongoDB или поток разошёлся"},
        {BadFrame::OpCode1, "MongoDB: неожиданный вид ответа 1"},
        {BadFrame::WrongResponseTo, "MongoDB: ответ пришёл не на тот запрос"},
        {BadFrame::Kind2, "MongoDB: неизвестный раздел ответа 2"},
        {BadFrame::CutAndClose, "MongoDB: соединение оборвалось: early eof"},
        {BadFrame::Deep10000, "MongoDB: ответ не разобрался: слишком глубокая вложенность"},
    };
    for (const auto& [bad, text] : cases) {
        MongoClient c = open();
        peer->break_once("ping", bad);
        auto r = command(c, Document{{"ping", Value::i32(1)}});
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error().message(), text);
    }
}

namespace {

// The resident-set peak of this process since the last reset, in bytes; the reset
// (clear_refs 5) is refused on some kernels, and then nothing is measured.
bool reset_peak_rss() {
    FILE* f = std::fopen("/proc/self/clear_refs", "w");
    if (!f) return false;
    bool ok = std::fputs("5", f) >= 0;
    return std::fclose(f) == 0 && ok;
}
std::uint64_t status_kib(const char* key) {
    FILE* f = std::fopen("/proc/self/status", "r");
    if (!f) return 0;
    char line[256];
    std::uint64_t kib = 0;
    while (std::fgets(line, sizeof line, f)) {
        if (std::strncmp(line, key, std::strlen(key)) == 0) kib = std::strtoull(line + std::strlen(key), nullptr, 10);
    }
    std::fclose(f);
    return kib;
}

}  // namespace

// The largest reply the length check lets through, 64 MiB of null elements, would be
// millions of values: its decode stops at the budget with the console's text, the
// process grows by a bounded amount (the reply's bytes and the budget, not the
// sixty-fold of its values), and the connection is still in step for the next command.
TEST_F(MongoWire, AReplyOfMillionsOfValuesEndsAtTheDecodeBudget) {
    MongoClient c = open();
    const bool measured = reset_peak_rss();
    const std::uint64_t before = status_kib("VmRSS:");
    peer->break_once("ping", BadFrame::FlatNulls64MiB);
    auto r = command(c, Document{{"ping", Value::i32(1)}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "MongoDB: ответ слишком велик для консоли: больше 1000000 значений или 128 МиБ после разбора - сузьте запрос "
              "(фильтр, проекция, limit)");
    if (measured) {
        const std::uint64_t grown_mib = (status_kib("VmHWM:") - std::min(before, status_kib("VmHWM:"))) >> 10;
        // The peer's copy and ours of the 64 MiB reply, plus at most twice the 128 MiB
        // budget while a list grows: well under a gigabyte, where the values would be
        // several.
        EXPECT_LT(grown_mib, 1024u);
        RecordProperty("peak_growth_mib", static_cast<int>(grown_mib));
    }
    auto again = command(c, Document{{"ping", Value::i32(1)}});
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_LE(c.pending.capacity(), 256u * 1024);
}

TEST_F(MongoWire, OddButValidFramesAreRead) {
    const std::vector<std::pair<BadFrame, std::string>> cases = {
        {BadFrame::ChecksumWrong, "{ ok: 1, operationTime: Timestamp({ t: 1, i: 1 }) }"},
        {BadFrame::Kind1First, "{ ok: 1, operationTime: Timestamp({ t: 1, i: 1 }) }"},
        {BadFrame::TwoKind0, "{ ok: 1, operationTime: Timestamp({ t: 1, i: 1 }) }"},
    };
    for (const auto& [bad, text] : cases) {
        MongoClient c = open();
        peer->break_once("ping", bad);
        auto r = command(c, Document{{"ping", Value::i32(1)}});
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(shell_text(Value::doc(*r)), text);
    }
}

TEST_F(MongoWire, HandBuiltFramesAtTheLengthBounds) {
    std::string body = std::string(1, '\0') + *encode_document(Document{{"ok", Value::i32(1)}});
    std::string msg = build_op_msg(0, "");
    // a reply to request 5: header with responseTo 5
    auto reply_of = [](std::string sections, std::int32_t length) {
        std::string out;
        auto put = [&](std::uint32_t v) { for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF)); };
        put(static_cast<std::uint32_t>(length));
        put(1);
        put(5);
        put(2013);
        put(0);
        out += sections;
        return out;
    };
    std::string good = reply_of(body, static_cast<std::int32_t>(20 + body.size()));
    EXPECT_TRUE(parse_op_msg_reply(good, 5));
    // 21 bytes pass the length check and then fail on the section walk
    auto tiny = parse_op_msg_reply(reply_of("\x00", 21), 5);
    EXPECT_EQ(tiny.error().message(), "MongoDB: ответ повреждён");
    auto none = parse_op_msg_reply(reply_of(std::string("\x01\x05\x00\x00\x00", 5), 25), 5);
    EXPECT_EQ(none.error().message(), "MongoDB: ответ повреждён");
    auto past = parse_op_msg_reply(reply_of(std::string("\x00\x40\x00\x00\x00", 5), 25), 5);
    EXPECT_EQ(past.error().message(), "MongoDB: ответ повреждён");
}

TEST_F(MongoWire, ReplyChecks) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"{ ok: 1.0 }", ""},
        {"{ ok: true }", ""},
        {"{ ok: NumberLong(1) }", ""},
        {"{ ok: 0, errmsg: 'x', code: 13, codeName: 'Unauthorized' }", "MongoDB 13 (Unauthorized): x"},
        {"{ ok: 0 }", "MongoDB: ошибка без описания"},
        {"{ ok: 0, errmsg: 'x', code: 2.5 }", "MongoDB: x"},
        {"{ ok: 0, errmsg: 'x', code: 7 }", "MongoDB 7: x"},
        {"{ errmsg: 'no ok' }", "MongoDB: no ok"},
        {"{ ok: 1, n: 2, writeErrors: [ { code: 11000, errmsg: 'dup' } ] }", "MongoDB 11000: dup (выполнено до ошибки: 2)"},
        {"{ ok: 1, writeErrors: [ { code: 11000, errmsg: 'dup' } ] }", "MongoDB 11000: dup (выполнено до ошибки: 0)"},
        {"{ ok: 1, writeConcernError: { code: 64, codeName: 'WriteConcernFailed', errmsg: 'w' } }",
         "MongoDB 64 (WriteConcernFailed): w - запись не подтверждена"},
    };
    for (const auto& [reply, text] : cases) {
        auto r = check_mongo_reply(test::shell_doc(reply));
        if (text.empty()) EXPECT_TRUE(r) << reply;
        else EXPECT_EQ(r ? std::string("ok") : r.error().message(), text) << reply;
    }
    EXPECT_EQ(shell_text(Value::doc(strip_reply_metadata(test::shell_doc("{ a: 1, ok: 1, $clusterTime: 1, operationTime: 2, '': 3 }")))),
              "{ a: 1, '': 3 }");
}

TEST_F(MongoWire, CursorDrainHonoursTheBudgets) {
    std::vector<Document> docs;
    for (int i = 0; i < 12; ++i) docs.push_back(Document{{"i", Value::i32(i)}});
    peer->put_collection("test", "c", docs);
    peer->set_script({.batch_size = 5});
    struct Case {
        std::uint64_t docs, bytes;
        std::size_t got;
        bool truncated;
        std::vector<std::string> sent;
    };
    const std::vector<Case> cases = {
        {100, 1 << 20, 12, false, {"find", "getMore", "getMore"}},
        {12, 1 << 20, 12, false, {"find", "getMore", "getMore"}},
        {5, 1 << 20, 5, true, {"find", "killCursors"}},
        {7, 1 << 20, 7, true, {"find", "getMore"}},
        {100, 10, 5, true, {"find", "killCursors"}},
    };
    // The same budgets whether the documents are collected or handed to a sink batch
    // by batch; the sink gets them in order, cut to the limit, and the rows stay empty.
    for (bool with_sink : {false, true}) {
        for (const auto& k : cases) {
            MongoClient c = open();
            peer->clear_commands();
            std::vector<std::int64_t> seen;
            std::size_t batches = 0;
            const DocumentSink sink = [&](std::vector<Document>& batch) {
                ++batches;
                for (const auto& d : batch) seen.push_back(*whole_number(d.find("i")));
            };
            Document find{{"find", Value::str("c")}, {"filter", Value::doc({})}};
            auto rows = run_co(mongo_cursor_command(c, "test", find, k.docs, k.bytes, with_sink ? &sink : nullptr));
            ASSERT_TRUE(rows) << rows.error().message();
            EXPECT_EQ(rows->documents.size(), with_sink ? 0 : k.got);
            if (with_sink) {
                std::vector<std::int64_t> want(k.got);
                for (std::size_t i = 0; i < k.got; ++i) want[i] = static_cast<std::int64_t>(i);
                EXPECT_EQ(seen, want) << k.docs;
                EXPECT_EQ(batches, k.sent.size() - (k.sent.back() == "killCursors" ? 1 : 0)) << k.docs;
            }
            EXPECT_EQ(rows->truncated, k.truncated);
            std::vector<std::string> sent;
            for (const auto& d : peer->commands()) sent.push_back(d.fields()[0].key);
            if (k.docs == 7) sent.resize(std::min<std::size_t>(sent.size(), 2));
            EXPECT_EQ(sent, k.sent) << k.docs << " " << k.bytes << " sink " << with_sink;
        }
    }
    auto cmds = peer->commands();
    // killCursors names the collection and the id as an Int64
    MongoClient c = open();
    peer->clear_commands();
    Document find{{"find", Value::str("c")}, {"filter", Value::doc({})}};
    ASSERT_TRUE(run_co(mongo_cursor_command(c, "test", find, 5, 1 << 20)));
    auto kill = peer->commands().back();
    EXPECT_EQ(kill.fields()[0].key, "killCursors");
    EXPECT_EQ(kill.fields()[1].value.items.at(0).type, BsonType::Int64);
}

TEST_F(MongoWire, TheReadBufferOfLargeRepliesIsLetGoAfterwards) {
    // A drain reuses one buffer for its batches; neither it nor a single large reply
    // leaves the console holding megabytes once the answer is in.
    std::vector<Document> docs;
    for (int i = 0; i < 4; ++i) docs.push_back(Document{{"i", Value::i32(i)}, {"s", Value::str(std::string(400 * 1024, 'x'))}});
    peer->put_collection("test", "big", docs);
    peer->set_script({.batch_size = 1});
    MongoClient c = open();
    Document find{{"find", Value::str("big")}, {"filter", Value::doc({})}};
    auto rows = run_co(mongo_cursor_command(c, "test", find, 100, 64 << 20));
    ASSERT_TRUE(rows) << rows.error().message();
    ASSERT_EQ(rows->documents.size(), 4u);
    EXPECT_EQ(rows->documents[3].find("s")->text.size(), 400u * 1024);
    EXPECT_LE(c.pending.capacity(), 256u * 1024);
    peer->set_script({});
    Document all{{"find", Value::str("big")}, {"filter", Value::doc({})}};
    ASSERT_TRUE(run_co(mongo_cursor_command(c, "test", all, 100, 64 << 20)));
    EXPECT_LE(c.pending.capacity(), 256u * 1024);
}

TEST_F(MongoWire, AFailedGetMoreDropsTheEarlierBatches) {
    std::vector<Document> docs;
    for (int i = 0; i < 12; ++i) docs.push_back(Document{{"i", Value::i32(i)}});
    peer->put_collection("test", "c", docs);
    peer->set_script({.batch_size = 5});
    MongoClient c = open();
    peer->reply_once("getMore", test::shell_doc("{ ok: 0, errmsg: 'gone', code: 43, codeName: 'CursorNotFound' }"));
    Document find{{"find", Value::str("c")}, {"filter", Value::doc({})}};
    auto rows = run_co(mongo_cursor_command(c, "test", find, 100, 1 << 20));
    ASSERT_FALSE(rows);
    EXPECT_EQ(rows.error().message(), "MongoDB 43 (CursorNotFound): gone");
    // a cursor reply without a cursor, and a namespace without a dot
    peer->reply_once("find", test::shell_doc("{ ok: 1 }"));
    Document again{{"find", Value::str("c")}};
    EXPECT_EQ(run_co(mongo_cursor_command(c, "test", again, 100, 1 << 20)).error().message(), "MongoDB: в ответе нет курсора");
    peer->reply_once("find", test::shell_doc("{ cursor: { firstBatch: [ { a: 1 } ], id: NumberLong(9), ns: 'nodot' }, ok: 1 }"));
    peer->reply_once("getMore", test::shell_doc("{ cursor: { nextBatch: [ { a: 2 } ], id: NumberLong(0), ns: 'nodot' }, ok: 1 }"));
    peer->clear_commands();
    Document third{{"find", Value::str("c")}};
    auto got = run_co(mongo_cursor_command(c, "test", third, 100, 1 << 20));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->documents.size(), 2u);
    EXPECT_EQ(shell_text(Value::doc(peer->commands().back())), "{ getMore: 9, collection: '', batchSize: 500, $db: 'test' }");
}

// ---- SCRAM ----

TEST(MongoScram, Rfc5802AndRfc7677Vectors) {
    struct Vector {
        ScramMechanism mech;
        std::string password, nonce, server_first, client_final, server_final;
    };
    const std::vector<Vector> cases = {
        {ScramMechanism::Sha1, "pencil", "fyko+d2lbbFgONRv9qkxdawL",
         "r=fyko+d2lbbFgONRv9qkxdawL3rfcNHYJY1ZVvWVs7j,s=QSXCR+Q6sek8bf92,i=4096",
         "c=biws,r=fyko+d2lbbFgONRv9qkxdawL3rfcNHYJY1ZVvWVs7j,p=v0X8v3Bz2T0CJGbJQyF0X+HI4Ts=", "v=rmF9pqV8S7suAoZWja4dJRkFsKQ="},
        {ScramMechanism::Sha256, "pencil", "rOprNGfwEbeRWgbNEkqO",
         "r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096",
         "c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,p=dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ=",
         "v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4="},
    };
    for (const auto& v : cases) {
        auto proof = scram_client_proof(v.mech, v.password, v.nonce, "n=user,r=" + v.nonce, v.server_first);
        ASSERT_TRUE(proof) << proof.error().message();
        EXPECT_EQ(proof->client_final, v.client_final);
        EXPECT_EQ("v=" + base64_of(proof->server_signature), v.server_final);
        EXPECT_TRUE(verify_server_final(v.server_final, proof->server_signature));
    }
}

TEST(MongoScram, ServerFirstChecks) {
    const std::string nonce = "abc";
    const std::string bad = "MongoDB: непонятный ответ сервера при входе";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"r=abcd,s=QSXCR+Q6sek8bf92,i=4096", ""},
        {"r=abcd,s=QSXCR+Q6sek8bf92,i=+5000", ""},
        {"r=abcd,s=QSXCR+Q6sek8bf92,i=1000000", ""},
        {"r=abcd,s=QSXCR+Q6sek8bf92,i=4095", "MongoDB: сервер просит всего 4095 итераций хеширования пароля - это небезопасно, вход прерван"},
        {"r=abcd,s=QSXCR+Q6sek8bf92,i=1000001",
         "MongoDB: сервер просит 1000001 итераций хеширования пароля - больше предела 1000000; вход прерван, чтобы расчёт не занял машину надолго"},
        {"r=abcd,s=QSXCR+Q6sek8bf92,i=5000x", bad},
        {"r=abcd,s=QSXCR+Q6sek8bf92,i=", bad},
        {"r=abcd,s=QSXCR+Q6sek8bf92,i=+", bad},
        {"r=abcd,s=QSXCR+Q6sek8bf92,i=4294967296", bad},
        {"r=abcd,s=QSXCR+Q6sek8bf9,i=4096", bad},
        {"r=abcd,i=4096", bad},
        {"s=QSXCR+Q6sek8bf92,i=4096", bad},
        {"r=abc,s=QSXCR+Q6sek8bf92,i=4096", "MongoDB: сервер при входе ответил не на наш запрос"},
        {"r=xbcd,s=QSXCR+Q6sek8bf92,i=4096", "MongoDB: сервер при входе ответил не на наш запрос"},
        {"r=abcd,s=QSXCR+Q6sek8bf92,i=4096," + std::string(1100, 'x'), bad},
    };
    for (const auto& [first, text] : cases) {
        auto r = scram_client_proof(ScramMechanism::Sha256, "pw", nonce, "n=u,r=abc", first);
        EXPECT_EQ(r ? std::string() : r.error().message(), text) << first;
    }
    EXPECT_EQ(verify_server_final("e=invalid-proof", "x").error().message(), "MongoDB: вход отклонён: invalid-proof");
    EXPECT_EQ(verify_server_final("x=1", "x").error().message(), "MongoDB: сервер не подтвердил вход подписью");
    EXPECT_EQ(verify_server_final("v=eA", "x").error().message(), "MongoDB: сервер не подтвердил вход подписью");
    EXPECT_EQ(verify_server_final("v=eQ==", "x").error().message(),
              "MongoDB: подпись сервера не сошлась - на том конце не тот сервер, вход прерван");
    EXPECT_EQ(scram_escape_user("a=b,c"), "a=3Db=2Cc");
    EXPECT_FALSE(saslprep(std::string("a\x07", 2)));
    EXPECT_EQ(saslprep("I\xC2\xADX"), "IX");  // soft hyphen maps to nothing
}

TEST_F(MongoWire, CapturedExchangesReplayByteForByte) {
    struct Replay {
        std::string mech, nonce, salt_b64, suffix, client_final, server_final;
        std::uint32_t iterations;
    };
    const std::vector<Replay> cases = {
        {"SCRAM-SHA-1", "fyko+d2lbbFgONRv9qkxdawL", "rQ9ZY3MntBeuP3E1TDVC4w==", "Ho+Vgk7qvUOKUwuWLIWg4l/9SraGMHEE",
         "c=biws,r=fyko+d2lbbFgONRv9qkxdawLHo+Vgk7qvUOKUwuWLIWg4l/9SraGMHEE,p=MC2T8BvbmWRckDw8oWl5IVghwCY=",
         "v=UMWeI25JD1yNYZRMpZ4VHvhZ9e0=", 10000},
        {"SCRAM-SHA-256", "rOprNGfwEbeRWgbNEkqO", "W22ZaJ0SNY7soEsUEjb6gQ==", "%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0",
         "c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,p=dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ=",
         "v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4=", 4096},
    };
    for (const auto& r : cases) {
        auto fresh = MongoPeer::start();
        auto salt = base64_decode(r.salt_b64);
        fresh->add_user("admin", "user", "pencil", {r.mech}, std::string(salt->begin(), salt->end()), r.iterations, r.iterations);
        fresh->set_script({.server_nonce_suffix = r.suffix});
        g_fixed_nonce = r.nonce;
        set_client_nonce_source(&fixed_nonce);
        auto c = test::peer_login(*fresh, "user", "pencil");
        ASSERT_TRUE(c) << c.error().message();
        auto cmds = fresh->commands();
        ASSERT_GE(cmds.size(), 3u);
        const Document& start = cmds[1];
        EXPECT_EQ(shell_text(Value::doc(start)),
                  fmt::format("{{ saslStart: 1, mechanism: '{}', payload: BinData(0, '{}'), autoAuthorize: 1, options: {{ "
                              "skipEmptyExchange: true }}, $db: 'admin' }}",
                              r.mech, base64_encode(std::string_view("n,,n=user,r=" + r.nonce))));
        EXPECT_EQ(cmds[2].find("payload")->text, r.client_final);
        set_client_nonce_source(nullptr);
    }
}

TEST_F(MongoWire, LoginOutcomes) {
    peer->add_user("admin", "alice", "s3cret", {"SCRAM-SHA-256"});
    peer->add_user("shop", "u", "pw", {"SCRAM-SHA-1"});
    struct Case {
        const char* name;
        MongoPeer::Script script;
        std::string user, password, db;
        std::string error;  // empty: logged in
    };
    const std::vector<Case> cases = {
        {"sha256", {}, "alice", "s3cret", "", ""},
        {"wrong password", {}, "alice", "nope", "", "MongoDB 18 (AuthenticationFailed): Authentication failed."},
        {"hello unknown", {.hello_unknown = true}, "alice", "s3cret", "", ""},
        {"second question on the db", {.mechs_only_on_db = true}, "u", "pw", "shop", ""},
        {"forged signature", {.forge_signature = true}, "alice", "s3cret", "",
         "MongoDB: подпись сервера не сошлась - на том конце не тот сервер, вход прерван"},
        {"final is an error", {.server_final = "e=invalid-proof"}, "alice", "s3cret", "", "MongoDB: вход отклонён: invalid-proof"},
        {"low iterations", {.server_first = "r=NONCEx,s=QSXCR+Q6sek8bf92,i=100"}, "alice", "s3cret", "",
         "MongoDB: сервер просит всего 100 итераций хеширования пароля - это небезопасно, вход прерван"},
        {"one empty step", {.empty_steps = 1}, "alice", "s3cret", "", ""},
        {"never done", {.never_done = true}, "alice", "s3cret", "", "MongoDB не завершил вход"},
        {"bad db name", {}, "alice", "s3cret", "a.b", "Недопустимое имя базы: «a.b»"},
    };
    g_fixed_nonce = "NONCE";
    for (const auto& k : cases) {
        peer->set_script(k.script);
        peer->clear_commands();
        set_client_nonce_source(std::string_view(k.name) == "low iterations" ? &fixed_nonce : nullptr);
        auto c = test::peer_login(*peer, k.user, k.password, k.db);
        EXPECT_EQ(c ? std::string() : c.error().message(), k.error) << k.name;
    }
    set_client_nonce_source(nullptr);
    // the isMaster fallback carries no client metadata; the second question names db.user
    peer->set_script({.hello_unknown = true});
    peer->clear_commands();
    ASSERT_TRUE(test::peer_login(*peer, "", ""));
    auto cmds = peer->commands();
    ASSERT_EQ(cmds.size(), 2u);
    EXPECT_EQ(shell_text(Value::doc(cmds[1])), "{ isMaster: 1, $db: 'admin' }");
    EXPECT_EQ(shell_text(Value::doc(cmds[0])),
              fmt::format("{{ hello: 1, client: {{ application: {{ name: 'Vornik' }}, driver: {{ name: 'Vornik', version: '{}' }}, "
                          "os: {{ type: 'linux' }} }}, $db: 'admin' }}",
                          VORNIK_VERSION));
    peer->set_script({.mechs_only_on_db = true});
    peer->clear_commands();
    ASSERT_TRUE(test::peer_login(*peer, "u", "pw", " shop "));
    cmds = peer->commands();
    EXPECT_EQ(shell_text(Value::doc(cmds[1])), "{ hello: 1, saslSupportedMechs: 'shop.u', $db: 'admin' }");
    EXPECT_EQ(cmds[2].find("$db")->text, "shop");
    EXPECT_EQ(cmds[2].find("mechanism")->text, "SCRAM-SHA-1");
}

TEST_F(MongoWire, AGreetingRefusedOtherwiseThanByCode59EndsTheConnect) {
    // Only hello's code 59 (as a whole number of any kind) leads to isMaster; any other
    // refusal of hello, and any refusal of isMaster, is the server's own error text.
    struct Case {
        const char* name;
        bool hello_unknown;
        std::string reply_to;  // the command whose reply is replaced
        std::string reply;
        std::string error;
        std::vector<std::string> sent;
    };
    const std::vector<Case> cases = {
        {"code 13", false, "hello", "{ ok: 0, errmsg: 'not allowed', code: 13, codeName: 'Unauthorized' }",
         "MongoDB 13 (Unauthorized): not allowed", {"hello"}},
        {"no code", false, "hello", "{ ok: 0, errmsg: 'busy' }", "MongoDB: busy", {"hello"}},
        {"code as text", false, "hello", "{ ok: 0, errmsg: 'odd', code: '59' }", "MongoDB: odd", {"hello"}},
        {"code 59 as double", false, "hello", "{ ok: 0, errmsg: 'no such command', code: 59.0 }", "", {"hello", "isMaster"}},
        {"code 59 as long", false, "hello", "{ ok: 0, errmsg: 'no such command', code: NumberLong(59) }", "", {"hello", "isMaster"}},
        {"isMaster refused with 59", true, "isMaster", "{ ok: 0, errmsg: 'gone', code: 59, codeName: 'CommandNotFound' }",
         "MongoDB 59 (CommandNotFound): gone", {"hello", "isMaster"}},
        {"isMaster refused", true, "isMaster", "{ ok: 0, errmsg: 'no', code: 8000 }", "MongoDB 8000: no", {"hello", "isMaster"}},
    };
    for (const auto& k : cases) {
        peer->set_script({.hello_unknown = k.hello_unknown});
        peer->reply_once(k.reply_to, test::shell_doc(k.reply));
        peer->clear_commands();
        auto c = test::peer_login(*peer, "", "");
        EXPECT_EQ(c ? std::string() : c.error().message(), k.error) << k.name;
        std::vector<std::string> sent;
        for (const auto& d : peer->commands()) sent.push_back(d.fields()[0].key);
        EXPECT_EQ(sent, k.sent) << k.name;
    }
}

TEST_F(MongoWire, OnlyUnsupportedMechanisms) {
    peer->add_user("admin", "x", "pw", {"PLAIN", "MONGODB-X509"});
    auto c = test::peer_login(*peer, "x", "pw");
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message(),
              "MongoDB предлагает этому пользователю только PLAIN, MONGODB-X509 - поддерживается вход SCRAM-SHA-256 и SCRAM-SHA-1");
}

TEST_F(MongoWire, KeyDerivationsWaitForOneOfTwoPermits) {
    peer->add_user("admin", "alice", "s3cret", {"SCRAM-SHA-256"});
    // Two derivations "run" (their permits are held here); a third login must wait.
    auto first = run_co(scram_permits().acquire());
    auto second = run_co(scram_permits().acquire());
    ASSERT_EQ(scram_permits().available(), 0u);
    auto stream = test::peer_stream(*peer);
    std::string user = "alice", password = "s3cret", db;
    auto login = boost::asio::co_spawn(Runtime::instance().io(), connect_mongo(stream, user, password, db),
                                       boost::asio::use_future);
    for (int i = 0; i < 3000 && scram_permits().waiting() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(scram_permits().waiting(), 1u);
    auto sent = [&] {
        std::vector<std::string> names;
        for (const auto& d : peer->commands()) names.push_back(d.fields()[0].key);
        return names;
    };
    EXPECT_EQ(sent(), (std::vector<std::string>{"hello", "saslStart"}));
    first.release();
    ASSERT_EQ(login.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    auto client = login.get();
    EXPECT_TRUE(client) << client.error().message();
    EXPECT_EQ(sent(), (std::vector<std::string>{"hello", "saslStart", "saslContinue"}));
    second.release();
    EXPECT_EQ(scram_permits().available(), 2u);
}
