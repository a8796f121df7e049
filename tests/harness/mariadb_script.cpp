#include "harness/mariadb_script.hpp"

#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "harness/loopback.hpp"

namespace vornik::test {

namespace {

void put_le(std::string& out, std::uint64_t v, int width) {
    for (int i = 0; i < width; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void put_lenenc(std::string& out, std::uint64_t v) {
    if (v < 0xFB) {
        out.push_back(static_cast<char>(v));
    } else if (v <= 0xFFFF) {
        out.push_back(static_cast<char>(0xFC));
        put_le(out, v, 2);
    } else if (v <= 0xFFFFFF) {
        out.push_back(static_cast<char>(0xFD));
        put_le(out, v, 3);
    } else {
        out.push_back(static_cast<char>(0xFE));
        put_le(out, v, 8);
    }
}

}  // namespace

bool MysqlPeerConn::read_exact(std::size_t n, std::string& out) {
    out.resize(n);
    std::size_t got = 0;
    while (got < n) {
        ssize_t r = ::recv(m_fd, out.data() + got, n - got, 0);
        if (r <= 0) return false;
        got += static_cast<std::size_t>(r);
    }
    return true;
}

std::optional<MysqlPeerPacket> MysqlPeerConn::read_packet() {
    std::string head;
    if (!read_exact(4, head)) return std::nullopt;
    auto h = reinterpret_cast<const unsigned char*>(head.data());
    std::size_t len = h[0] | (h[1] << 8) | (h[2] << 16);
    MysqlPeerPacket p;
    p.seq = h[3];
    if (!read_exact(len, p.payload)) return std::nullopt;
    return p;
}

std::optional<MysqlPeerPacket> MysqlPeerConn::read_logical() {
    auto first = read_packet();
    if (!first) return std::nullopt;
    MysqlPeerPacket whole = *first;
    std::size_t last = first->payload.size();
    while (last == 0xFFFFFF) {
        auto next = read_packet();
        if (!next) return std::nullopt;
        whole.payload += next->payload;
        last = next->payload.size();
    }
    return whole;
}

bool MysqlPeerConn::send_packet(std::uint8_t seq, std::string_view payload) {
    std::string wire;
    std::size_t off = 0;
    while (true) {
        std::size_t n = std::min<std::size_t>(payload.size() - off, 0xFFFFFF);
        put_le(wire, n, 3);
        wire.push_back(static_cast<char>(seq++));
        wire.append(payload.substr(off, n));
        off += n;
        if (n != 0xFFFFFF) break;
    }
    return send_raw(wire);
}

bool MysqlPeerConn::send_raw(std::string_view bytes) {
    std::size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = ::send(m_fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return false;
        off += static_cast<std::size_t>(n);
    }
    return true;
}

bool MysqlPeerConn::wait_closed() {
    char buf[4096];
    while (true) {
        ssize_t r = ::recv(m_fd, buf, sizeof buf, 0);
        if (r == 0) return true;
        if (r < 0) return false;
    }
}

MysqlScriptServer::MysqlScriptServer(Script script) : m_script(std::move(script)) {
    m_fd = loopback_listener(m_port);
    m_accept = std::thread([this] {
        while (!m_stop) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            int c = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            bound_waits(c, std::chrono::milliseconds(30000));
            std::lock_guard l(m_mutex);
            m_workers.emplace_back([this, c] {
                MysqlPeerConn conn(c);
                m_script(conn);
                ::close(c);
            });
        }
    });
}

MysqlScriptServer::~MysqlScriptServer() {
    m_stop = true;
    m_accept.join();
    std::vector<std::thread> workers;
    {
        std::lock_guard l(m_mutex);
        workers.swap(m_workers);
    }
    for (auto& w : workers) w.join();
    ::close(m_fd);
}

void MysqlScriptServer::note(std::string text) {
    std::lock_guard l(m_mutex);
    m_notes.push_back(std::move(text));
}

std::vector<std::string> MysqlScriptServer::notes() const {
    std::lock_guard l(m_mutex);
    return m_notes;
}

std::string mysql_greeting_payload(const MysqlGreetingSpec& s) {
    std::string out;
    out.push_back(10);
    out.append(s.version);
    out.push_back('\0');
    put_le(out, s.connection_id, 4);
    out.append(s.nonce.substr(0, 8));
    out.push_back('\0');
    put_le(out, s.capabilities & 0xFFFF, 2);
    out.push_back(45);
    put_le(out, 0x0002, 2);
    put_le(out, s.capabilities >> 16, 2);
    out.push_back(static_cast<char>(s.nonce.size() + 1));
    out.append(10, '\0');
    if (s.capabilities & 0x8000) {
        std::string part2 = s.nonce.size() > 8 ? s.nonce.substr(8) : std::string();
        part2.push_back('\0');
        while (part2.size() < 13) part2.push_back('\0');
        out.append(part2);
    }
    if (s.capabilities & 0x80000) {
        out.append(s.plugin);
        out.push_back('\0');
    }
    return out;
}

std::string mysql_ok_payload(std::uint64_t affected, std::uint16_t status, std::uint8_t header, std::string_view info) {
    std::string out;
    out.push_back(static_cast<char>(header));
    put_lenenc(out, affected);
    put_lenenc(out, 0);
    put_le(out, status, 2);
    put_le(out, 0, 2);
    out.append(info);
    return out;
}

std::string mysql_err_payload(std::uint16_t code, std::string_view state, std::string_view message) {
    std::string out;
    out.push_back(static_cast<char>(0xFF));
    put_le(out, code, 2);
    if (!state.empty()) {
        out.push_back('#');
        out.append(state);
    }
    out.append(message);
    return out;
}

std::string mysql_lenenc_text(std::string_view text) {
    std::string out;
    put_lenenc(out, text.size());
    out.append(text);
    return out;
}

std::string mysql_column_payload(std::string_view name) {
    std::string out = mysql_lenenc_text("def") + mysql_lenenc_text("db") + mysql_lenenc_text("t") +
                      mysql_lenenc_text("t") + mysql_lenenc_text(name) + mysql_lenenc_text("org_" + std::string(name));
    out.push_back(0x0C);
    put_le(out, 45, 2);
    put_le(out, 255, 4);
    out.push_back(static_cast<char>(253));  // VAR_STRING
    put_le(out, 0, 2);
    out.push_back(0);
    put_le(out, 0, 2);
    return out;
}

std::string mysql_row_payload(const std::vector<std::optional<std::string>>& cells) {
    std::string out;
    for (const auto& c : cells) {
        if (c) out += mysql_lenenc_text(*c);
        else out.push_back(static_cast<char>(0xFB));
    }
    return out;
}

MysqlRsaKey::MysqlRsaKey() { m_key = EVP_RSA_gen(2048); }

MysqlRsaKey::~MysqlRsaKey() { EVP_PKEY_free(static_cast<EVP_PKEY*>(m_key)); }

namespace {

std::string public_pem(void* key, const char* structure) {
    OSSL_ENCODER_CTX* ctx = OSSL_ENCODER_CTX_new_for_pkey(static_cast<EVP_PKEY*>(key), EVP_PKEY_PUBLIC_KEY, "PEM",
                                                          structure, nullptr);
    unsigned char* data = nullptr;
    std::size_t len = 0;
    std::string out;
    if (ctx && OSSL_ENCODER_to_data(ctx, &data, &len)) out.assign(reinterpret_cast<char*>(data), len);
    OPENSSL_free(data);
    OSSL_ENCODER_CTX_free(ctx);
    return out;
}

}  // namespace

std::string MysqlRsaKey::spki_pem() const { return public_pem(m_key, "SubjectPublicKeyInfo"); }

std::string MysqlRsaKey::pkcs1_pem() const { return public_pem(m_key, "type-specific"); }

std::optional<std::string> MysqlRsaKey::decrypt(std::string_view cipher) const {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(static_cast<EVP_PKEY*>(m_key), nullptr);
    std::optional<std::string> out;
    std::size_t len = 0;
    auto in = reinterpret_cast<const unsigned char*>(cipher.data());
    if (ctx && EVP_PKEY_decrypt_init(ctx) > 0 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) > 0 &&
        EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha1()) > 0 && EVP_PKEY_decrypt(ctx, nullptr, &len, in, cipher.size()) > 0) {
        std::string buf(len, '\0');
        if (EVP_PKEY_decrypt(ctx, reinterpret_cast<unsigned char*>(buf.data()), &len, in, cipher.size()) > 0) {
            buf.resize(len);
            out = std::move(buf);
        }
    }
    EVP_PKEY_CTX_free(ctx);
    return out;
}

}  // namespace vornik::test
