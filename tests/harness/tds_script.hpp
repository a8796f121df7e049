// A scripted SQL Server for the db-lib consoles (no SQL Server runs here): PRELOGIN,
// TLS carried inside PRELOGIN packets and then on the bare stream, LOGIN7 read and
// kept for the test, and token streams the script writes. One connection at a time
// on a thread of its own, with blocking, bounded socket waits.
#pragma once

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "harness/loopback.hpp"

namespace vornik::test {

inline void tds_le(std::string& out, std::uint64_t v, int width) {
    for (int i = 0; i < width; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// UCS-2 little-endian of an ASCII or BMP text given as UTF-8 (tests use ASCII and a
// few two-byte letters).
inline std::string tds_ucs2(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        unsigned cp = c;
        if (c >= 0xC0 && c < 0xE0 && i + 1 < s.size()) {
            cp = ((c & 0x1F) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3F);
            i += 2;
        } else {
            ++i;
        }
        tds_le(out, cp, 2);
    }
    return out;
}

inline std::string tds_from_ucs2(std::string_view b) {
    std::string out;
    for (std::size_t i = 0; i + 1 < b.size(); i += 2) {
        unsigned cp = static_cast<unsigned char>(b[i]) | (static_cast<unsigned char>(b[i + 1]) << 8);
        if (cp < 0x80) out.push_back(static_cast<char>(cp));
        else {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

struct TdsLogin7 {
    std::uint32_t version = 0;
    std::string host, user, password, app, server, database;
};

class TdsPeerConn {
public:
    TdsPeerConn(int fd, SSL_CTX* ctx) : m_fd(fd), m_ctx(ctx) {}
    ~TdsPeerConn() {
        if (m_ssl) SSL_free(m_ssl);
    }

    // A whole message: packets joined until the end-of-message bit.
    std::optional<std::pair<std::uint8_t, std::string>> read_message() {
        std::string all;
        std::uint8_t type = 0;
        while (true) {
            std::string head;
            if (!read(8, head)) return std::nullopt;
            type = static_cast<std::uint8_t>(head[0]);
            std::size_t len = (static_cast<unsigned char>(head[2]) << 8) | static_cast<unsigned char>(head[3]);
            if (len < 8) return std::nullopt;
            std::string body;
            if (!read(len - 8, body)) return std::nullopt;
            all += body;
            if (head[1] & 1) return std::make_pair(type, all);
        }
    }
    bool send_message(std::uint8_t type, std::string_view payload) {
        std::size_t off = 0;
        std::uint8_t id = 1;
        do {
            std::size_t n = std::min<std::size_t>(payload.size() - off, 4088);
            std::string p;
            p.push_back(static_cast<char>(type));
            p.push_back(off + n == payload.size() ? 1 : 0);
            p.push_back(static_cast<char>((n + 8) >> 8));
            p.push_back(static_cast<char>((n + 8) & 0xFF));
            p.append("\0\0", 2);
            p.push_back(static_cast<char>(id++));
            p.push_back(0);
            p.append(payload.substr(off, n));
            off += n;
            if (!write(p)) return false;
        } while (off < payload.size());
        return true;
    }
    // Bytes as they stand (a cut message).
    bool send_raw(std::string_view bytes) { return write(bytes); }

    // The client's PRELOGIN encryption byte, answered with `encryption`.
    std::optional<int> prelogin(std::uint8_t encryption) {
        auto m = read_message();
        if (!m || m->first != 0x12) return std::nullopt;
        const std::string& p = m->second;
        std::optional<int> asked;
        for (std::size_t i = 0; i + 4 < p.size() && static_cast<unsigned char>(p[i]) != 0xFF; i += 5) {
            std::size_t off = (static_cast<unsigned char>(p[i + 1]) << 8) | static_cast<unsigned char>(p[i + 2]);
            if (p[i] == 1 && off < p.size()) asked = static_cast<unsigned char>(p[off]);
        }
        // VERSION, ENCRYPTION, INSTOPT, THREADID, MARS, terminator, then their data.
        std::string opts, data;
        auto add = [&](std::uint8_t token, std::string value) {
            std::size_t off = 5 * 5 + 1 + data.size();
            opts.push_back(static_cast<char>(token));
            opts.push_back(static_cast<char>(off >> 8));
            opts.push_back(static_cast<char>(off & 0xFF));
            opts.push_back(static_cast<char>(value.size() >> 8));
            opts.push_back(static_cast<char>(value.size() & 0xFF));
            data += value;
        };
        add(0, std::string("\x10\x00\x07\xd0\x00\x00", 6));
        add(1, std::string(1, static_cast<char>(encryption)));
        add(2, std::string(1, '\0'));
        add(3, std::string());
        add(4, std::string(1, '\0'));
        opts.push_back(static_cast<char>(0xFF));
        if (!send_message(0x04, opts + data)) return std::nullopt;
        return asked;
    }

    // The TLS handshake inside PRELOGIN packets; afterwards every byte goes through TLS.
    bool tls_handshake() {
        m_ssl = SSL_new(m_ctx);
        m_rb = BIO_new(BIO_s_mem());
        m_wb = BIO_new(BIO_s_mem());
        SSL_set_bio(m_ssl, m_rb, m_wb);
        SSL_set_accept_state(m_ssl);
        while (true) {
            auto m = read_message();
            if (!m) return false;
            BIO_write(m_rb, m->second.data(), static_cast<int>(m->second.size()));
            int r = SSL_do_handshake(m_ssl);
            std::string out = drain();
            if (!out.empty() && !send_message(0x12, out)) return false;
            if (r == 1) break;
            if (SSL_get_error(m_ssl, r) != SSL_ERROR_WANT_READ) return false;
        }
        m_tls = true;
        return true;
    }

    std::optional<TdsLogin7> login7() {
        auto m = read_message();
        if (!m || m->first != 0x10) return std::nullopt;
        const std::string& p = m->second;
        if (p.size() < 94) return std::nullopt;
        auto u16 = [&](std::size_t at) {
            return static_cast<std::size_t>(static_cast<unsigned char>(p[at]) | (static_cast<unsigned char>(p[at + 1]) << 8));
        };
        auto field = [&](std::size_t at) {
            std::size_t off = u16(at), n = u16(at + 2) * 2;
            return off + n <= p.size() ? p.substr(off, n) : std::string();
        };
        TdsLogin7 l;
        for (int i = 3; i >= 0; --i) l.version = (l.version << 8) | static_cast<unsigned char>(p[4 + static_cast<std::size_t>(i)]);
        l.host = tds_from_ucs2(field(36));
        l.user = tds_from_ucs2(field(40));
        std::string pw = field(44);
        for (auto& c : pw) {
            auto b = static_cast<unsigned char>(c) ^ 0xA5;
            c = static_cast<char>(((b << 4) | (b >> 4)) & 0xFF);
        }
        l.password = tds_from_ucs2(pw);
        l.app = tds_from_ucs2(field(48));
        l.server = tds_from_ucs2(field(52));
        l.database = tds_from_ucs2(field(68));
        return l;
    }

    // LOGINACK and DONE: the login is accepted.
    bool accept_login() {
        std::string ack;
        ack.push_back(1);
        ack.append("\x74\x00\x00\x04", 4);
        std::string name = tds_ucs2("Scripted SQL Server");
        ack.push_back(static_cast<char>(name.size() / 2));
        ack += name;
        ack.append("\x10\x00\x07\xd0", 4);
        std::string tokens;
        tokens.push_back(static_cast<char>(0xAD));
        tds_le(tokens, ack.size(), 2);
        tokens += ack;
        tokens += done(0, 0);
        return send_message(0x04, tokens);
    }

    // The text of the client's next SQL batch (its headers skipped).
    std::optional<std::string> batch() {
        auto m = read_message();
        if (!m || m->first != 0x01) return std::nullopt;
        const std::string& p = m->second;
        if (p.size() < 4) return std::nullopt;
        std::size_t headers = static_cast<unsigned char>(p[0]) | (static_cast<unsigned char>(p[1]) << 8) |
                              (static_cast<unsigned char>(p[2]) << 16) | (static_cast<std::size_t>(static_cast<unsigned char>(p[3])) << 24);
        if (headers > p.size()) return std::nullopt;
        return tds_from_ucs2(std::string_view(p).substr(headers));
    }

    static std::string done(std::uint16_t status, std::uint64_t rows) {
        std::string d;
        d.push_back(static_cast<char>(0xFD));
        tds_le(d, status, 2);
        tds_le(d, 0xC1, 2);
        tds_le(d, rows, 8);
        return d;
    }
    static std::string error(std::uint32_t number, std::uint8_t cls, std::string_view text) {
        std::string body;
        tds_le(body, number, 4);
        body.push_back(1);
        body.push_back(static_cast<char>(cls));
        tds_le(body, text.size(), 2);
        body += tds_ucs2(text);
        std::string srv = tds_ucs2("peer");
        body.push_back(static_cast<char>(srv.size() / 2));
        body += srv;
        body.push_back(0);
        tds_le(body, 1, 4);
        std::string t;
        t.push_back(static_cast<char>(0xAA));
        tds_le(t, body.size(), 2);
        return t + body;
    }

    // Ends the connection from the server's side.
    void close_now() { ::shutdown(m_fd, SHUT_RDWR); }

    bool wait_closed() {
        char buf[4096];
        while (true) {
            ssize_t r = ::recv(m_fd, buf, sizeof buf, 0);
            if (r == 0) return true;
            if (r < 0) return false;
        }
    }

private:
    std::string drain() {
        std::string out;
        char buf[16384];
        int n;
        while ((n = BIO_read(m_wb, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
        return out;
    }
    bool sock_write(std::string_view b) {
        std::size_t off = 0;
        while (off < b.size()) {
            ssize_t n = ::send(m_fd, b.data() + off, b.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return false;
            off += static_cast<std::size_t>(n);
        }
        return true;
    }
    bool write(std::string_view b) {
        if (!m_tls) return sock_write(b);
        if (SSL_write(m_ssl, b.data(), static_cast<int>(b.size())) <= 0) return false;
        return sock_write(drain());
    }
    bool read(std::size_t n, std::string& out) {
        while (m_in.size() < n) {
            char buf[16384];
            if (m_tls) {
                int r = SSL_read(m_ssl, buf, sizeof buf);
                if (r > 0) {
                    m_in.append(buf, static_cast<std::size_t>(r));
                    continue;
                }
                if (SSL_get_error(m_ssl, r) != SSL_ERROR_WANT_READ) return false;
            }
            ssize_t got = ::recv(m_fd, buf, sizeof buf, 0);
            if (got <= 0) return false;
            if (m_tls) BIO_write(m_rb, buf, static_cast<int>(got));
            else m_in.append(buf, static_cast<std::size_t>(got));
        }
        out = m_in.substr(0, n);
        m_in.erase(0, n);
        return true;
    }

    int m_fd;
    SSL_CTX* m_ctx;
    SSL* m_ssl = nullptr;
    BIO* m_rb = nullptr;
    BIO* m_wb = nullptr;
    bool m_tls = false;
    std::string m_in;
};

class TdsScriptServer {
public:
    using Script = std::function<void(TdsPeerConn&)>;
    explicit TdsScriptServer(Script script) : m_script(std::move(script)) {
        m_ctx = SSL_CTX_new(TLS_server_method());
        // TLS 1.2 without tickets: the handshake ends with our Finished, so nothing of
        // TLS follows it inside PRELOGIN packets.
        SSL_CTX_set_max_proto_version(m_ctx, TLS1_2_VERSION);
        SSL_CTX_set_options(m_ctx, SSL_OP_NO_TICKET);
        EVP_PKEY* key = EVP_RSA_gen(2048);
        X509* cert = X509_new();
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
        X509_set_pubkey(cert, key);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("peer.invalid"), -1, -1, 0);
        X509_set_issuer_name(cert, name);
        X509_sign(cert, key, EVP_sha256());
        SSL_CTX_use_certificate(m_ctx, cert);
        SSL_CTX_use_PrivateKey(m_ctx, key);
        X509_free(cert);
        EVP_PKEY_free(key);
        m_fd = loopback_listener(m_port);
        m_accept = std::thread([this] {
            while (!m_stop) {
                pollfd p{m_fd, POLLIN, 0};
                if (::poll(&p, 1, 50) <= 0) continue;
                int c = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) continue;
                bound_waits(c, std::chrono::milliseconds(30000));
                TdsPeerConn conn(c, m_ctx);
                m_script(conn);
                ::close(c);
            }
        });
    }
    ~TdsScriptServer() {
        m_stop = true;
        m_accept.join();
        ::close(m_fd);
        SSL_CTX_free(m_ctx);
    }
    int port() const { return m_port; }

private:
    Script m_script;
    SSL_CTX* m_ctx = nullptr;
    int m_fd = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_accept;
};

}  // namespace vornik::test
