// The MySQL / MariaDB client's readers of server bytes: the packets it parses on its
// own (greeting, column definition, error, plugin data) and the whole exchange of a
// login and a query over a stream that hands the input over piece by piece.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "db/mysql.hpp"
#include "db/mysql_stream.hpp"
#include "db/mysql_wire.hpp"
#include "fuzz/fuzz.hpp"
#include "support/run_co.hpp"

using namespace vornik;

namespace {

// Piece sizes from the input's own first byte, so that packets arrive cut at awkward
// places (the reader keeps what it has across reads).
std::vector<std::string_view> mysql_fuzz_pieces(std::string_view input) {
    std::vector<std::string_view> out;
    if (input.empty()) return out;
    std::size_t step = 1 + static_cast<unsigned char>(input[0]) % 61;
    input.remove_prefix(1);
    while (!input.empty()) {
        std::size_t n = std::min(step, input.size());
        out.push_back(input.substr(0, n));
        input.remove_prefix(n);
        step = step * 13 % 67 + 1;
    }
    return out;
}

// The server's side: the input's pieces, then the end of the stream. What the client
// sends is dropped.
class ScriptedMysqlStream final : public db::MysqlStream {
public:
    explicit ScriptedMysqlStream(std::vector<std::string_view> pieces) : m_pieces(std::move(pieces)) {}
    boost::asio::awaitable<Result<std::string>> read_some() override {
        if (m_next == m_pieces.size()) co_return std::string();
        co_return std::string(m_pieces[m_next++]);
    }
    boost::asio::awaitable<Result<Unit>> write_all(std::string_view) override { co_return Unit{}; }

private:
    std::vector<std::string_view> m_pieces;
    std::size_t m_next = 0;
};

boost::asio::awaitable<void> mysql_fuzz_exchange(std::unique_ptr<db::MysqlStream>& stream, bool login,
                                                 std::uint32_t capabilities) {
    std::unique_ptr<db::MysqlConnection> conn;
    if (login) {
        db::MysqlLogin who;
        who.user = "app";
        who.password = "pw";
        who.database = "shop";
        auto in = co_await db::mysql_login(stream, who);
        if (!in) co_return;
        conn = std::move(*in);
    } else {
        conn = std::make_unique<db::MysqlConnection>();
        conn->stream = std::move(stream);
        conn->capabilities = capabilities;
    }
    db::MysqlCollect sink;
    const std::string text = "SELECT 1";
    auto done = co_await db::mysql_query(*conn, text, sink);
    (void)done;
    // Every row has one cell per column, whatever the packet held.
    for (const auto& set : sink.sets)
        for (const auto& row : set.rows) fuzz::require(row.size() == set.columns.size(), "row cells differ from columns");
}

}  // namespace

// One packet: the first byte picks the capabilities and the plugin, the rest is the payload.
VORNIK_FUZZ_TARGET("mysql_packets") {
    if (input.empty()) return;
    const auto mode = static_cast<std::uint8_t>(input[0]);
    const std::string_view payload = input.substr(1);
    const std::uint32_t caps = (mode & 1) ? db::kMysqlClientFlags : db::kMysqlProtocol41;
    (void)db::mysql_parse_greeting(payload);
    (void)db::mysql_parse_column_name(payload);
    fuzz::require(!db::mysql_error_text(payload, caps).empty(), "empty error text");
    (void)db::mysql_charset_for(payload);

    static constexpr std::string_view plugins[] = {"mysql_native_password", "caching_sha2_password", "sha256_password",
                                                   "mysql_clear_password", "mysql_old_password"};
    db::MysqlAuth auth;
    auth.plugin = std::string(plugins[(mode >> 1) % std::size(plugins)]);
    auth.password = "pw";
    auth.nonce = std::string(20, 'n');
    // The first answer takes the nonce; every later piece is the server's data.
    (void)db::mysql_plugin_answer(auth, auth.nonce);
    for (std::string_view rest = payload; !rest.empty();) {
        const std::size_t n = std::min<std::size_t>(rest.size(), 1 + static_cast<unsigned char>(rest[0]));
        (void)db::mysql_plugin_answer(auth, rest.substr(0, n));
        rest.remove_prefix(n);
    }
}

// A whole exchange: bit 0 of the first byte logs in first (the greeting and the
// plugins' exchange come from the input), else the query starts at once on a
// connection with end-of-data packets (bit 1 clear) or without them.
VORNIK_FUZZ_TARGET("mysql_exchange") {
    if (input.empty()) return;
    const auto mode = static_cast<std::uint8_t>(input[0]);
    const std::uint32_t caps = db::kMysqlProtocol41 | db::kMysqlSecureConnection | db::kMysqlPluginAuth |
                               ((mode & 2) ? db::kMysqlDeprecateEof : 0);
    std::unique_ptr<db::MysqlStream> stream = std::make_unique<ScriptedMysqlStream>(mysql_fuzz_pieces(input.substr(1)));
    test::run_co(mysql_fuzz_exchange(stream, (mode & 1) != 0, caps));
}
