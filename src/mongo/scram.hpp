// The greeting and the SCRAM-SHA-256 / SCRAM-SHA-1 login that turn the console's
// stream into a ready client. The key derivation runs on the blocking pool, at most
// two at a time in the process; the password, the keys and the nonce live only for
// the call and never reach a text.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/async_semaphore.hpp"
#include "mongo/wire.hpp"

namespace vornik::mongo {

enum class ScramMechanism { Sha256, Sha1 };

inline constexpr std::uint32_t kMinIterations = 4096;
inline constexpr std::uint32_t kMaxIterations = 1'000'000;

std::string scram_hash(ScramMechanism m, std::string_view data);
std::string scram_hmac(ScramMechanism m, std::string_view key, std::string_view data);
std::string scram_hi(ScramMechanism m, std::string_view password, std::string_view salt, std::uint32_t iterations);
std::string xor_bytes(std::string_view a, std::string_view b);
std::string base64_of(std::string_view bytes);
std::string scram_server_first_error();

// SASLprep (RFC 4013) of a password, or nothing when it is refused.
std::optional<std::string> saslprep(std::string_view password);
// The SCRAM-SHA-1 password: hex MD5 of "user:mongo:password".
std::string mongo_sha1_password(std::string_view user, std::string_view password);
// "=" -> "=3D", then "," -> "=2C".
std::string scram_escape_user(std::string_view user);

struct ScramProof {
    std::string client_final;
    std::string server_signature;
};
Result<ScramProof> scram_client_proof(ScramMechanism m, const std::string& prepared, const std::string& client_nonce,
                                      const std::string& client_first_bare, const std::string& server_first);
Result<Unit> verify_server_final(std::string_view message, std::string_view server_signature);

std::vector<std::string> sasl_mechanisms_of(const Document& reply);
Result<std::string> sasl_payload_text(const Document& reply);

// The process-wide bound on concurrent key derivations.
AsyncSemaphore& scram_permits();
// The client nonce source (24 random bytes as 32 Base64 characters); tests fix it.
void set_client_nonce_source(std::string (*source)());

boost::asio::awaitable<Result<MongoClient>> connect_mongo(std::unique_ptr<MongoStream>& stream, const std::string& user,
                                                          const std::string& password, const std::string& database);

}  // namespace vornik::mongo
