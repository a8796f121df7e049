// Blocking TLS work of the tools on OpenSSL: an HTTPS exchange with full validation,
// and a certificate fetch that validates nothing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"

struct ssl_st;

namespace vornik::tools {

// A connected TLS stream validated as the HTTPS exchange validates it: the system
// store plus the extra CA file, the certificate must name `host` (its IP names for an
// address), SNI for names. Owns the socket and the session.
struct VerifiedTls {
    int fd = -1;
    ssl_st* ssl = nullptr;
    VerifiedTls() = default;
    VerifiedTls(VerifiedTls&& o) noexcept;
    VerifiedTls& operator=(VerifiedTls&&) = delete;
    ~VerifiedTls();
};

// Tries every address of `host` in turn within the connect limit, then the handshake.
Result<VerifiedTls> open_verified_tls(const std::string& host, std::uint16_t port);

// The response bytes (at most the response cap), or the failure's text.
Result<std::string> fetch_over_tls(const std::string& host, std::uint16_t port, const std::string& request);

// {host, port, certificates: [record]} of the server's end-entity certificate.
Result<Json> fetch_server_certificate(const std::string& host, std::uint16_t port);

// The record of one DER certificate.
Result<Json> build_certificate_record(const std::vector<unsigned char>& der);

// OpenSSL's description of the newest queued error (the queue is cleared).
std::string openssl_error_text();

}  // namespace vornik::tools
