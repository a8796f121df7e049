#include "tools/tls.hpp"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <utility>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>

#include "core/sys_error.hpp"
#include "tools/http_parts.hpp"
#include "tools/net.hpp"
#include "tools/tools.hpp"

namespace vornik::tools {

namespace {
constexpr std::chrono::seconds kTlsLimit{10};

std::mutex g_ca_mutex;
std::string g_ca_file;

struct SslFree {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
    void operator()(SSL* s) const { SSL_free(s); }
    void operator()(X509* x) const { X509_free(x); }
};

struct FdGuard {
    int fd = -1;
    ~FdGuard() {
        if (fd >= 0) ::close(fd);
    }
};

std::string ssl_failure_text(SSL* ssl, int rc) {
    int e = SSL_get_error(ssl, rc);
    if (e == SSL_ERROR_SYSCALL) {
        if (ERR_peek_error() != 0) return openssl_error_text();
        if (errno == EAGAIN || errno == EWOULDBLOCK) return os_error_text(ETIMEDOUT);
        return errno ? last_os_error_text() : std::string("соединение закрыто сервером");
    }
    if (e == SSL_ERROR_SSL) {
        long v = SSL_get_verify_result(ssl);
        if (v != X509_V_OK) return fmt::format("{} ({})", openssl_error_text(), X509_verify_cert_error_string(v));
        return openssl_error_text();
    }
    if (e == SSL_ERROR_ZERO_RETURN) return "соединение закрыто сервером";
    return fmt::format("ошибка TLS {}", e);
}

// Resolves, then tries every address in turn within the limit, so a name whose
// first address is not served (localhost as ::1) still reaches the server.
Result<int> open_tls_socket(const std::string& host, std::uint16_t port, const char* connect_prefix) {
    auto addrs = resolve_stream_blocking(host, port);
    if (!addrs) return std::unexpected(addrs.error());
    if (addrs->empty()) return fail(fmt::format("Не удалось разрешить «{}»", host));
    auto c = connect_any_blocking(*addrs, kTlsLimit);
    if (c.fd < 0) return fail(fmt::format("{}{}", connect_prefix, c.error));
    timeval tv{10, 0};
    if (::setsockopt(c.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
        ::setsockopt(c.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
        auto e = last_os_error_text();
        ::close(c.fd);
        return fail(e);
    }
    return c.fd;
}

// The server's first certificate as it came in its Certificate message. OpenSSL fails
// the handshake on a certificate it cannot decode (a name holding bytes that are not
// text), which this tool must still show.
struct CertificateCapture {
    std::vector<unsigned char> leaf;
};

void capture_certificate(int write_p, int, int content_type, const void* buf, std::size_t len, SSL* ssl, void* arg) {
    auto* cap = static_cast<CertificateCapture*>(arg);
    const auto* b = static_cast<const unsigned char*>(buf);
    if (write_p || content_type != SSL3_RT_HANDSHAKE || len < 4 || b[0] != SSL3_MT_CERTIFICATE || !cap->leaf.empty()) return;
    auto u24 = [b](std::size_t at) { return (std::size_t{b[at]} << 16) | (std::size_t{b[at + 1]} << 8) | b[at + 2]; };
    if (4 + u24(1) > len) return;
    std::size_t at = 4;
    if (SSL_version(ssl) == TLS1_3_VERSION) at += 1 + std::size_t{b[at]};  // the request context
    at += 3;                                                                 // the list's length
    if (at + 3 > len) return;
    std::size_t n = u24(at);
    at += 3;
    if (n == 0 || at + n > len) return;
    cap->leaf.assign(b + at, b + at + n);
}

bool is_ip_literal(const std::string& host) {
    boost::system::error_code ec;
    boost::asio::ip::make_address(host, ec);
    return !ec;
}
}  // namespace

void set_extra_ca_file(std::string path) {
    std::lock_guard lock(g_ca_mutex);
    g_ca_file = std::move(path);
}

std::string extra_ca_file() {
    std::lock_guard lock(g_ca_mutex);
    return g_ca_file;
}

std::string openssl_error_text() {
    unsigned long last = 0, e;
    while ((e = ERR_get_error()) != 0) last = e;
    if (last == 0) return "неизвестная ошибка TLS";
    char buf[256];
    ERR_error_string_n(last, buf, sizeof buf);
    return buf;
}

VerifiedTls::VerifiedTls(VerifiedTls&& o) noexcept : fd(std::exchange(o.fd, -1)), ssl(std::exchange(o.ssl, nullptr)) {}

VerifiedTls::~VerifiedTls() {
    if (ssl) SSL_free(ssl);
    if (fd >= 0) ::close(fd);
}

Result<VerifiedTls> open_verified_tls(const std::string& host, std::uint16_t port) {
    ERR_clear_error();
    VerifiedTls out;
    out.fd = VORNIK_TRY(open_tls_socket(host, port, "Не удалось соединиться: "));
    std::unique_ptr<SSL_CTX, SslFree> ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx) return fail(fmt::format("TLS: {}", openssl_error_text()));
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) return fail(fmt::format("TLS: {}", openssl_error_text()));
    if (auto ca = extra_ca_file(); !ca.empty() && SSL_CTX_load_verify_locations(ctx.get(), ca.c_str(), nullptr) != 1)
        return fail(fmt::format("TLS: {}", openssl_error_text()));
    out.ssl = SSL_new(ctx.get());  // holds its own reference to the context
    if (!out.ssl) return fail(fmt::format("TLS: {}", openssl_error_text()));
    if (is_ip_literal(host)) {
        // An address is checked against the certificate's IP names, and is never sent
        // as a server name (RFC 6066 allows only host names there).
        if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(out.ssl), host.c_str()) != 1)
            return fail(fmt::format("TLS: {}", openssl_error_text()));
    } else {
        if (SSL_set1_host(out.ssl, host.c_str()) != 1 || SSL_set_tlsext_host_name(out.ssl, host.c_str()) != 1)
            return fail(fmt::format("TLS: {}", openssl_error_text()));
    }
    SSL_set_fd(out.ssl, out.fd);
    if (int rc = SSL_connect(out.ssl); rc != 1)
        return fail(fmt::format("Рукопожатие TLS не состоялось: {}", ssl_failure_text(out.ssl, rc)));
    return out;
}

Result<std::string> fetch_over_tls(const std::string& host, std::uint16_t port, const std::string& request) {
    auto link = VORNIK_TRY(open_verified_tls(host, port));
    SSL* ssl = link.ssl;
    std::size_t sent = 0;
    while (sent < request.size()) {
        int w = SSL_write(ssl, request.data() + sent, static_cast<int>(request.size() - sent));
        if (w <= 0) return fail(fmt::format("Не удалось отправить запрос: {}", ssl_failure_text(ssl, w)));
        sent += static_cast<std::size_t>(w);
    }
    std::string out;
    char buf[kHttpReadPiece];
    while (out.size() < kHttpResponseCap) {
        int r = SSL_read(ssl, buf, sizeof buf);
        if (r <= 0) {
            int e = SSL_get_error(ssl, r);
            if (e == SSL_ERROR_ZERO_RETURN) break;
            // A peer that closes without close_notify ends the stream as plain HTTP does.
            if (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0 && errno == 0) break;
            if (e == SSL_ERROR_SSL && ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) break;
            return fail(fmt::format("Ответ оборвался: {}", ssl_failure_text(ssl, r)));
        }
        out.append(buf, static_cast<std::size_t>(r));
    }
    if (out.size() > kHttpResponseCap) out.resize(kHttpResponseCap);
    SSL_shutdown(ssl);
    return out;
}

Result<Json> fetch_server_certificate(const std::string& host, std::uint16_t port) {
    ERR_clear_error();
    FdGuard sock;
    sock.fd = VORNIK_TRY(open_tls_socket(host, port, "TCP: "));
    std::unique_ptr<SSL_CTX, SslFree> ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx) return fail(openssl_error_text());
    // The tool shows what the server sends, trusted or not: nothing is verified.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
    std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx.get()));
    if (!ssl) return fail(openssl_error_text());
    if (!is_ip_literal(host) && SSL_set_tlsext_host_name(ssl.get(), host.c_str()) != 1) return fail(openssl_error_text());
    CertificateCapture captured;
    SSL_set_msg_callback(ssl.get(), capture_certificate);
    SSL_set_msg_callback_arg(ssl.get(), &captured);
    SSL_set_fd(ssl.get(), sock.fd);
    std::vector<unsigned char> der;
    bool connected = false;
    if (int rc = SSL_connect(ssl.get()); rc != 1) {
        auto why = ssl_failure_text(ssl.get(), rc);
        // Only a certificate OpenSSL itself refused to decode is shown anyway.
        const unsigned char* p = captured.leaf.data();
        X509* decoded = captured.leaf.empty() ? nullptr : d2i_X509(nullptr, &p, static_cast<long>(captured.leaf.size()));
        ERR_clear_error();
        if (decoded || captured.leaf.empty()) {
            X509_free(decoded);
            return fail(why);
        }
        der = std::move(captured.leaf);
    } else if (!captured.leaf.empty()) {
        connected = true;
        der = std::move(captured.leaf);  // the bytes as received, for the fingerprint
    } else {
        connected = true;
        std::unique_ptr<X509, SslFree> cert(SSL_get1_peer_certificate(ssl.get()));
        if (!cert) return fail("Сервер не прислал сертификат");
        int len = i2d_X509(cert.get(), nullptr);
        if (len <= 0) return fail(openssl_error_text());
        der.resize(static_cast<std::size_t>(len));
        unsigned char* p = der.data();
        i2d_X509(cert.get(), &p);
    }
    auto record = build_certificate_record(der);
    if (connected) SSL_shutdown(ssl.get());
    if (!record) return std::unexpected(record.error());
    return Json{{"host", host}, {"port", port}, {"certificates", Json::array({*record})}};
}

}  // namespace vornik::tools
