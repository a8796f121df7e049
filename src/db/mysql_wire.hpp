// The MySQL protocol toolkit: the pieces of the client/server protocol that are pure
// byte work (length-encoded values, the server's greeting, column definitions, error
// packets, the handshake response) and the answers of the authentication plugins.
// The exchange itself (framing, login, results) lives in mysql.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace vornik::db {

inline constexpr std::uint32_t kMysqlLongPassword = 0x1;
inline constexpr std::uint32_t kMysqlConnectWithDb = 0x8;
inline constexpr std::uint32_t kMysqlProtocol41 = 0x200;
inline constexpr std::uint32_t kMysqlSecureConnection = 0x8000;
inline constexpr std::uint32_t kMysqlPluginAuth = 0x80000;
inline constexpr std::uint32_t kMysqlConnectAttrs = 0x100000;
inline constexpr std::uint32_t kMysqlPluginAuthLenencData = 0x200000;
inline constexpr std::uint32_t kMysqlDeprecateEof = 0x1000000;
// Every flag the client asks for but CLIENT_CONNECT_WITH_DB, which comes with a database.
inline constexpr std::uint32_t kMysqlClientFlags = 0x012AA205;
inline constexpr std::uint16_t kMysqlMoreResults = 0x0008;

// A cursor over one payload; every read says whether the bytes were there.
class MysqlReader {
public:
    explicit MysqlReader(std::string_view data) : m_data(data) {}
    std::size_t left() const { return m_data.size() - m_pos; }
    bool empty() const { return left() == 0; }
    std::string_view rest() const { return m_data.substr(m_pos); }
    bool u8(std::uint8_t& v);
    bool u16(std::uint16_t& v);
    bool u32(std::uint32_t& v);
    bool fixed(std::size_t n, std::string_view& v);
    bool skip(std::size_t n);
    // A length-encoded integer; 0xFB and 0xFF are not integers.
    bool lenenc(std::uint64_t& v);
    bool lenenc_string(std::string_view& v);
    // Up to the next NUL, which is consumed.
    bool nul_string(std::string_view& v);

private:
    std::string_view m_data;
    std::size_t m_pos = 0;
};

void mysql_put_lenenc(std::string& out, std::uint64_t v);
void mysql_put_u16(std::string& out, std::uint16_t v);
void mysql_put_u32(std::string& out, std::uint32_t v);

inline constexpr std::string_view kMysqlShortBuffer = "can't parse: buf doesn't have enough data";
inline constexpr std::string_view kMysqlNoNul = "no null terminator for null-terminated string";

struct MysqlGreeting {
    std::uint8_t protocol = 0;
    std::string server_version;
    std::uint32_t connection_id = 0;
    std::uint32_t capabilities = 0;  // lower | upper << 16
    std::uint16_t status = 0;
    std::string nonce;   // both scramble parts, one trailing NUL dropped, padded to 20
    std::string plugin;  // empty when the greeting names none
};

// The initial handshake (protocol 10); the error is the parser's text.
Result<MysqlGreeting> mysql_parse_greeting(std::string_view payload);

// The column's name (the alias as the query wrote it); the error is the parser's text.
Result<std::string> mysql_parse_column_name(std::string_view payload);

// "ERROR {code} ({state}): {message}", or "Ошибка базы без описания".
std::string mysql_error_text(std::string_view payload, std::uint32_t capabilities);

// 45 (utf8mb4_general_ci), or 33 (utf8_general_ci) below 5.5.3.
std::uint8_t mysql_charset_for(std::string_view server_version);

// HandshakeResponse41 for the connection's flags.
std::string mysql_handshake_response(std::uint32_t capabilities, std::uint8_t charset, std::string_view user,
                                     std::string_view auth, const std::optional<std::string>& database,
                                     std::string_view plugin);

// ---- authentication plugins --------------------------------------------------------

// "Unsopported plugin `{}`" for names we do not know at all.
bool mysql_plugin_known(std::string_view name);

// One login's plugin state: the current plugin with its step, the password, the nonce
// and the server's RSA key once it arrived.
struct MysqlAuth {
    std::string plugin;
    int step = 0;           // 0 before the first answer
    bool finished = false;  // more data after this is out of order
    bool awaiting_key = false;
    std::string password;
    std::string nonce;
    std::optional<std::string> server_key;  // PEM
    ~MysqlAuth();  // wipes the password
};

// The plugin's answer to the server's data (the nonce itself for the first answer):
// bytes to send, nothing when the plugin sends nothing, or the plugin's error text.
Result<std::optional<std::string>> mysql_plugin_answer(MysqlAuth& auth, std::string_view data);

// The protocol's scrambles, exposed for tests.
std::string mysql_native_scramble(std::string_view password, std::string_view nonce);
std::string mysql_sha2_scramble(std::string_view password, std::string_view nonce);
std::string mysql_old_scramble(std::string_view password, std::string_view nonce);
// (password + NUL) XOR nonce, then RSA-OAEP (SHA-1) under a PEM SPKI or PKCS #1 key.
Result<std::string> mysql_rsa_password(std::string_view password, std::string_view nonce, std::string_view pem);

}  // namespace vornik::db
