// The MySQL / MariaDB client of the database consoles: packet framing, the text
// query with its result sets, and the login with the authentication plugins, over
// the console's byte stream. No TLS: the stream already runs inside SSH.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "db/mysql_stream.hpp"
#include <boost/asio/awaitable.hpp>

namespace vornik::db {

// The largest logical packet we read (64 MiB); one byte more is refused before its
// payload is read, so one row or definition cannot exhaust memory.
inline constexpr std::size_t kMysqlMaxPacket = 0x4000000;
// How long a login (greeting to OK, and the session settings after it) may take.
inline constexpr std::chrono::milliseconds kMysqlLoginLimit{30000};

struct MysqlConnection {
    std::unique_ptr<MysqlStream> stream;
    std::uint32_t capabilities = 0;  // the server's flags AND the client's
    std::uint8_t seq = 0;
    std::uint32_t connection_id = 0;  // from the greeting
    std::string server_version;
    // Bytes read from the stream and not yet taken.
    std::string in;
    std::size_t in_pos = 0;
    // A sink stopped taking the last answer before its end: the rest is still on the
    // stream, and no command may go before `mysql_skip_rest` has read it.
    bool rest_unread = false;
};

// One cell: the server's text, or nothing for NULL.
using MysqlCell = std::optional<std::string>;

// Receives a query's results as they arrive, so that no whole answer sits in memory.
// Texts are decoded as UTF-8 with U+FFFD for bad bytes. When the query fails, what
// the sink received is to be thrown away.
class MysqlSink {
public:
    virtual ~MysqlSink() = default;
    virtual void begin_set(std::vector<std::string> columns) = 0;
    virtual void row(std::vector<MysqlCell>& cells) = 0;
    // False while the sink drops every further row of the open set: the rows are
    // then read past without decoding their cells.
    virtual bool wants_row() const { return true; }
    // False once the sink needs nothing more of the answer: the query returns after
    // this row and leaves the rest on the stream (`rest_unread`).
    virtual bool keeps_reading() const { return true; }
    // The end of a set; `affected` is an OK packet's count, 0 after rows.
    virtual void end_set(std::uint64_t affected) = 0;
};

// A result as a list: what tests and small internal queries use.
struct MysqlResultSet {
    std::vector<std::string> columns;
    std::vector<std::vector<MysqlCell>> rows;
    std::uint64_t affected = 0;
};

class MysqlCollect final : public MysqlSink {
public:
    std::vector<MysqlResultSet> sets;
    void begin_set(std::vector<std::string> columns) override;
    void row(std::vector<MysqlCell>& cells) override;
    void end_set(std::uint64_t affected) override;
};

boost::asio::awaitable<Result<std::string>> mysql_read_packet(MysqlConnection& c);
boost::asio::awaitable<Result<Unit>> mysql_write_packet(MysqlConnection& c, std::string_view payload);

// Reads one result into the sink; gives the server status flags of its last packet.
boost::asio::awaitable<Result<std::uint16_t>> mysql_read_result(MysqlConnection& c, MysqlSink& sink);
// One COM_QUERY and every result of it, or up to the row after which the sink stopped
// reading.
boost::asio::awaitable<Result<Unit>> mysql_query(MysqlConnection& c, const std::string& text, MysqlSink& sink);
// Reads and drops what a stopped sink left of an answer: the rest of its set, then
// every further result. The answer's own error (the statement ended on the server)
// counts as its end; only a failure of the stream is returned.
boost::asio::awaitable<Result<Unit>> mysql_skip_rest(MysqlConnection& c);
boost::asio::awaitable<Result<std::vector<MysqlResultSet>>> mysql_query_all(MysqlConnection& c, const std::string& text);

struct MysqlLogin {
    std::string user;      // "root" when the console names none
    std::string password;  // empty when none
    std::optional<std::string> database;
    // The stream has no TLS of its own, and past the SSH server it may cross a network
    // in the clear; whoever answers there may be the server or may sit in between. So
    // by default the login never sends the password where it can be read back: not in
    // the clear (mysql_clear_password), not encrypted to an RSA key the server itself
    // sent (sha256_password, the full check of caching_sha2_password), and it follows
    // no switch to a method weaker than the greeting named (mysql_old_password after
    // a newer one). The console's opt-in lifts all three.
    bool allow_insecure = false;
    ~MysqlLogin();  // wipes the password
};

// Why the login stops before a step that the rules above forbid; nothing when the
// step may go on. `greeting_plugin` is the method the greeting named, `plugin` the
// one about to answer `data` (`switched` when a switch request named it).
std::optional<std::string> mysql_login_refusal(const MysqlLogin& login, std::string_view greeting_plugin,
                                               std::string_view plugin, bool switched, int step,
                                               std::string_view data);

// The handshake on a freshly opened stream.
boost::asio::awaitable<Result<std::unique_ptr<MysqlConnection>>> mysql_login(std::unique_ptr<MysqlStream>& stream,
                                                                             const MysqlLogin& login);

// Login within `limit`, then the session's statement limits (28 s, both the MariaDB
// and the MySQL variable; their outcome is ignored). After the limit:
// "Сервер базы не ответил на вход за {} с".
boost::asio::awaitable<Result<std::unique_ptr<MysqlConnection>>> mysql_open(std::unique_ptr<MysqlStream>& stream,
                                                                            const MysqlLogin& login,
                                                                            std::chrono::milliseconds limit = kMysqlLoginLimit);

}  // namespace vornik::db
