// The MongoDB client's readers of server bytes: BSON documents, OP_MSG replies and
// their checks, the SCRAM server messages, a whole cursor exchange over a stream that
// hands the input over piece by piece, and the console's shell-notation reader.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "db/mongo_console.hpp"
#include "fuzz/fuzz.hpp"
#include "mongo/bson.hpp"
#include "mongo/printer.hpp"
#include "mongo/scram.hpp"
#include "mongo/shell_parser.hpp"
#include "mongo/statement.hpp"
#include "mongo/wire.hpp"
#include "support/run_co.hpp"

using namespace vornik;
using namespace vornik::mongo;

namespace {

std::size_t mongo_value_depth(const Value& v) {
    std::size_t deepest = 0;
    for (const auto& item : v.items) deepest = std::max(deepest, mongo_value_depth(item));
    for (const auto& f : v.fields) deepest = std::max(deepest, mongo_value_depth(f.value));
    return deepest + 1;
}

// What holds for every document a reply decodes to: it writes back to bytes that
// decode to the same document, its nesting keeps to the bound, and it prints.
void mongo_check_document(const Document& doc) {
    for (const auto& f : doc)
        fuzz::require(mongo_value_depth(f.value) <= static_cast<std::size_t>(kMaxDecodeDepth) + 1,
                      "a document nested past the bound");
    auto bytes = encode_document(doc);
    fuzz::require(bytes.has_value(), "a decoded document does not encode");
    auto again = decode_document(*bytes);
    fuzz::require(again.has_value() && *again == doc, "a document does not read back");
    const Value whole = Value::doc(doc);
    std::string printed = shell_text(whole);
    fuzz::require(!printed.empty(), "a document printed as nothing");
}

void mongo_check_decimals(const Value& v) {
    if (v.is(BsonType::Decimal128)) {
        // The text form of a decimal reads back to a decimal with the same text.
        const std::string text = decimal_to_text(v.raw);
        auto back = decimal_from_text(text);
        fuzz::require(back.has_value() && decimal_to_text(*back) == text, "a decimal's text does not read back");
    }
    for (const auto& item : v.items) mongo_check_decimals(item);
    for (const auto& f : v.fields) mongo_check_decimals(f.value);
}

// The server's side: the input in pieces whose sizes follow from `cut`, then the end
// of the stream.
class ScriptedMongoStream final : public MongoStream {
public:
    ScriptedMongoStream(std::uint8_t cut, std::string_view input) {
        std::size_t step = 1 + cut % 251;
        while (!input.empty()) {
            const std::size_t n = std::min(step, input.size());
            m_pieces.emplace_back(input.substr(0, n));
            input.remove_prefix(n);
            step = step * 13 % 257 + 1;
        }
    }
    boost::asio::awaitable<Result<std::string>> read_some() override {
        if (m_next == m_pieces.size()) co_return std::string();
        co_return m_pieces[m_next++];
    }
    boost::asio::awaitable<Result<Unit>> write_all(std::string_view) override { co_return Unit{}; }

private:
    std::vector<std::string> m_pieces;
    std::size_t m_next = 0;
};

boost::asio::awaitable<void> mongo_fuzz_cursor(MongoClient& client, std::uint64_t doc_limit, std::uint64_t byte_limit) {
    Document find{{"find", Value::str("items")}, {"filter", Value::doc(Document{})}};
    const std::string db = "shop";
    auto rows = co_await mongo_cursor_command(client, db, find, doc_limit, byte_limit);
    if (!rows) {
        fuzz::require(!rows.error().message().empty(), "a failed query without a text");
        co_return;
    }
    fuzz::require(rows->documents.size() <= doc_limit, "more documents than the limit");
    for (const auto& d : rows->documents) (void)shell_text(Value::doc(d));
    // The console's one set: bounded columns, every row's cells among them.
    const std::size_t count = rows->documents.size();
    const db::ResultSet set = db::mongo_result_set(std::move(*rows));
    fuzz::require(set.columns.size() <= db::kMongoMaxColumns, "more columns than the bound");
    fuzz::require(set.rows.size() == count, "a row lost or added");
    for (const auto& row : set.rows) {
        fuzz::require(row.size() <= set.columns.size(), "a row with more cells than columns");
        for (const auto& [key, cell] : row.items())
            fuzz::require(std::find(set.columns.begin(), set.columns.end(), key) != set.columns.end(), "a cell of no column");
    }
}

// The first "i=" of a SCRAM message as a number, when it is one.
std::optional<std::uint64_t> mongo_scram_iterations(std::string_view message) {
    std::size_t at = 0;
    while (at <= message.size()) {
        std::size_t comma = message.find(',', at);
        std::string_view part = message.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at);
        if (part.starts_with("i=")) {
            std::uint64_t v = 0;
            for (char c : part.substr(2)) {
                if (c < '0' || c > '9' || v > 100'000'000) return std::nullopt;
                v = v * 10 + static_cast<unsigned>(c - '0');
            }
            return v;
        }
        if (comma == std::string_view::npos) break;
        at = comma + 1;
    }
    return std::nullopt;
}

}  // namespace

// One BSON document, as a reply section carries it.
VORNIK_FUZZ_TARGET("bson") {
    auto doc = decode_document(input);
    if (!doc) {
        fuzz::require(!doc.error().message().empty(), "a refused document without a text");
        return;
    }
    fuzz::require(input.size() >= 5, "a document shorter than its frame");
    mongo_check_document(*doc);
    for (const auto& f : *doc) mongo_check_decimals(f.value);
    (void)strip_reply_metadata(*doc);
}

// One OP_MSG reply message and the checks a command's answer goes through.
VORNIK_FUZZ_TARGET("op_msg") {
    constexpr std::uint32_t kRequest = 7;
    auto reply = parse_op_msg_reply(input, kRequest);
    if (!reply) {
        fuzz::require(!reply.error().message().empty(), "a refused reply without a text");
        return;
    }
    mongo_check_document(reply->document);
    (void)sasl_mechanisms_of(reply->document);
    (void)sasl_payload_text(reply->document);
    (void)reply_ok(reply->document);
    (void)whole_number(reply->document.find("n"));
    auto checked = check_mongo_reply(reply->document);
    if (!checked) fuzz::require(checked.error().message().starts_with("MongoDB"), "a server error without its origin");
    std::vector<Value> values;
    for (const auto& f : reply->document) values.push_back(f.value);
    (void)document_rows(values);
    (void)value_rows(values, 3);
    for (const auto& v : values) (void)db::mongo_cell_text(&v);
}

// The SCRAM server messages: the input is the server-first message, and after a line
// feed the server-final one. Counts of iterations beyond what a fuzzing run can afford
// are left out (the bound itself is checked before any derivation).
VORNIK_FUZZ_TARGET("scram") {
    static const std::string kNonce = "fyko+d2lbbFgONRv9qkxdawL";
    static const std::string kFirstBare = "n=user,r=" + kNonce;
    const auto nl = input.find('\n');
    const std::string server_first(input.substr(0, nl));
    const std::string_view server_final = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);
    auto iterations = mongo_scram_iterations(server_first);
    std::string signature(32, '\0');
    if (!iterations || *iterations < kMinIterations || *iterations > kMaxIterations || *iterations <= 8192) {
        for (auto m : {ScramMechanism::Sha256, ScramMechanism::Sha1}) {
            auto proof = scram_client_proof(m, "pencil", kNonce, kFirstBare, server_first);
            if (!proof) {
                fuzz::require(!proof.error().message().empty(), "a refused server-first without a text");
                continue;
            }
            fuzz::require(proof->client_final.starts_with("c=biws,r=" + kNonce), "a client-final without our nonce");
            signature = proof->server_signature;
        }
    }
    auto verified = verify_server_final(server_final, signature);
    if (!verified) fuzz::require(!verified.error().message().empty(), "a refused server-final without a text");
}

// A find and its cursor drained: the replies come from the input, the first byte picks
// the document limit and the byte budget.
VORNIK_FUZZ_TARGET("mongo_exchange") {
    if (input.empty()) return;
    const auto mode = static_cast<std::uint8_t>(input[0]);
    MongoClient client;
    client.stream = std::make_unique<ScriptedMongoStream>(mode, input.substr(1));
    const std::uint64_t doc_limit = 1 + (mode & 7);
    const std::uint64_t byte_limit = (mode & 8) ? 64 : 16u << 20;
    test::run_co(mongo_fuzz_cursor(client, doc_limit, byte_limit));
}

// A statement typed into the console.
VORNIK_FUZZ_TARGET("mongo_shell") {
    auto query = parse_shell_statement(input);
    if (!query) fuzz::require(!query.error().message().empty(), "a refused statement without a text");
    ShellParser p(input);
    p.skip_whitespace();
    auto v = p.parse_value();
    if (v) {
        fuzz::require(p.pos <= input.size(), "the reader ran past its text");
        (void)shell_text(*v);
    }
}
