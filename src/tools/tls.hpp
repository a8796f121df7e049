// Blocking TLS work of the tools on OpenSSL: an HTTPS exchange with full validation,
// and a certificate fetch that validates nothing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"

namespace vornik::tools {

// The response bytes (at most the response cap), or the failure's text.
Result<std::string> fetch_over_tls(const std::string& host, std::uint16_t port, const std::string& request);

// {host, port, certificates: [record]} of the server's end-entity certificate.
Result<Json> fetch_server_certificate(const std::string& host, std::uint16_t port);

// The record of one DER certificate.
Result<Json> build_certificate_record(const std::vector<unsigned char>& der);

// OpenSSL's description of the newest queued error (the queue is cleared).
std::string openssl_error_text();

}  // namespace vornik::tools
