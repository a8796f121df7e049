// The cryptographic core of the vault and the backup: scrypt key derivation and the
// sealed text (AES-256-GCM laid out as nonce | tag | ciphertext, in Base64). All of
// it is pure: no state, no files, any thread. derive_key is slow and needs up to
// 128 MiB, so callers run it on the blocking pool.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace vornik::vault {

// The scrypt cost parameters. Only {17, 8, 1} (everything written now) and
// {14, 8, 1} (older vault files and backups) are accepted.
struct KdfParams {
    std::uint8_t log_n = 17;
    std::uint32_t r = 8;
    std::uint32_t p = 1;

    friend bool operator==(const KdfParams&, const KdfParams&) = default;
};

inline constexpr KdfParams kCurrentKdf{17, 8, 1};
inline constexpr KdfParams kLegacyKdf{14, 8, 1};

inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;

// A 32-byte key that wipes its bytes whenever a copy of it goes away, so no copy of
// key material outlives its use.
class SecretKey {
public:
    SecretKey() { m_bytes.fill(0); }
    explicit SecretKey(std::span<const unsigned char, kKeySize> bytes);
    SecretKey(const SecretKey& o) = default;
    SecretKey& operator=(const SecretKey& o) = default;
    ~SecretKey();

    const unsigned char* data() const { return m_bytes.data(); }
    unsigned char* data() { return m_bytes.data(); }
    std::span<const unsigned char, kKeySize> bytes() const { return m_bytes; }

private:
    std::array<unsigned char, kKeySize> m_bytes;
};

// scrypt (RFC 7914) of the password's bytes as given (no trimming or normalising)
// and the salt, 32 bytes long. Any other parameter set fails with
// "Неподдерживаемые параметры scrypt: logN={}, r={}, p={}" and derives nothing.
Result<SecretKey> derive_key(std::string_view password, std::span<const unsigned char> salt, const KdfParams& params);

// AES-256-GCM without associated data. The cipher emits the tag separately; callers
// lay it out as their format wants.
struct GcmOutput {
    std::vector<unsigned char> ciphertext;
    std::array<unsigned char, kTagSize> tag;
};
Result<GcmOutput> gcm_encrypt(const SecretKey& key, std::span<const unsigned char, kNonceSize> nonce,
                              std::span<const unsigned char> plain);
// nullopt when authentication fails.
std::optional<std::vector<unsigned char>> gcm_decrypt(const SecretKey& key, std::span<const unsigned char, kNonceSize> nonce,
                                                      std::span<const unsigned char> ciphertext,
                                                      std::span<const unsigned char, kTagSize> tag);

// Seals `text` under `key` with a fresh nonce: Base64 of nonce (12) | tag (16) |
// ciphertext. Fails only with "Шифрование не удалось".
Result<std::string> encrypt_with_key(std::string_view text, const SecretKey& key);

// Opens a sealed text. Strict Base64 (a fault is described), fewer than 28 bytes is
// "Повреждённый пакет", a failed authentication "Неверный ключ или повреждение",
// and bytes that are not UTF-8 are described as such.
Result<std::string> decrypt_with_key(std::string_view sealed, const SecretKey& key);

// Wipes `bytes` so that the compiler cannot drop the stores.
void wipe(std::span<unsigned char> bytes);
void wipe(std::string& text);

}  // namespace vornik::vault
