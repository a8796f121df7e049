// bcrypt-pbkdf, the key derivation of passphrase-protected OpenSSH private keys:
// SHA-512 of the passphrase and of salt||counter fed through bcrypt's expensive
// Blowfish schedule, iterated `rounds` times, the blocks' bytes interleaved.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace vornik::keygen {

// Fills `out` (1..1024 bytes). `rounds` must be at least 1.
bool bcrypt_pbkdf(std::string_view passphrase, std::span<const std::uint8_t> salt, unsigned rounds,
                  std::span<std::uint8_t> out);

}  // namespace vornik::keygen
