// A scripted MySQL server on 127.0.0.1 for what a real MariaDB cannot be made to do:
// other authentication plugins with an RSA key, broken greetings, local-file
// requests, long end packets, multi-part and oversized packets, silence. Each
// accepted connection runs the test's script on a thread of its own with blocking,
// bounded socket waits.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vornik::test {

struct MysqlPeerPacket {
    std::uint8_t seq = 0;
    std::string payload;
};

// One accepted connection, as the script sees it.
class MysqlPeerConn {
public:
    explicit MysqlPeerConn(int fd) : m_fd(fd) {}
    // One wire packet (no joining of parts); nothing when the client ended or went quiet.
    std::optional<MysqlPeerPacket> read_packet();
    // A whole logical packet, parts joined.
    std::optional<MysqlPeerPacket> read_logical();
    // One wire packet with this header; a payload of 0xFFFFFF or more is split into parts.
    bool send_packet(std::uint8_t seq, std::string_view payload);
    // Raw bytes, as they stand.
    bool send_raw(std::string_view bytes);
    // Waits until the client closes its side (or the wait runs out).
    bool wait_closed();
    int fd() const { return m_fd; }

private:
    bool read_exact(std::size_t n, std::string& out);
    int m_fd;
};

class MysqlScriptServer {
public:
    using Script = std::function<void(MysqlPeerConn&)>;
    explicit MysqlScriptServer(Script script);
    ~MysqlScriptServer();
    int port() const { return m_port; }
    // Texts the script noted (failures it saw), in order.
    void note(std::string text);
    std::vector<std::string> notes() const;

private:
    Script m_script;
    int m_fd = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_accept;
    std::vector<std::thread> m_workers;
    mutable std::mutex m_mutex;
    std::vector<std::string> m_notes;
};

// Payload builders for scripts.
struct MysqlGreetingSpec {
    std::string version = "8.0.36";
    std::uint32_t capabilities = 0x013AA20D;  // what a MySQL 8 server offers of ours, attributes included
    std::string nonce = "abcdefghijklmnopqrst";  // 20 bytes
    std::string plugin = "mysql_native_password";
    std::uint32_t connection_id = 7;
};
std::string mysql_greeting_payload(const MysqlGreetingSpec& spec);
std::string mysql_ok_payload(std::uint64_t affected = 0, std::uint16_t status = 0x0002, std::uint8_t header = 0x00,
                             std::string_view info = {});
std::string mysql_err_payload(std::uint16_t code, std::string_view state, std::string_view message);
std::string mysql_column_payload(std::string_view name);
std::string mysql_lenenc_text(std::string_view text);
// A text-protocol row: each cell a text or NULL (0xFB).
std::string mysql_row_payload(const std::vector<std::optional<std::string>>& cells);

// An RSA key pair for the sha256 plugins: the public half as PEM in both forms, and
// the OAEP-SHA1 decryption of what the client sent.
class MysqlRsaKey {
public:
    MysqlRsaKey();
    ~MysqlRsaKey();
    std::string spki_pem() const;
    std::string pkcs1_pem() const;
    std::optional<std::string> decrypt(std::string_view cipher) const;

private:
    void* m_key = nullptr;
};

}  // namespace vornik::test
