// The OpenSSH encodings of an Ed25519 key pair: the "openssh-key-v1" private-key
// container (plain, or bcrypt-pbkdf + aes256-ctr under a passphrase) in its PEM
// armour, and the one-line public key.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace vornik::keygen {

struct Ed25519Pair {
    std::array<std::uint8_t, 32> seed{};  // the private half
    std::array<std::uint8_t, 32> public_key{};
    ~Ed25519Pair();
};

// The pair of a 32-byte seed.
Result<Ed25519Pair> ed25519_from_seed(const std::array<std::uint8_t, 32>& seed);

// The public-key blob: string "ssh-ed25519", string key.
std::string ed25519_public_blob(const Ed25519Pair& pair);
// "ssh-ed25519 {base64}" and " {comment}" when the comment is not empty.
std::string ed25519_public_line(const Ed25519Pair& pair, std::string_view comment);

// What the writer draws from the random source, fixed by tests.
struct PrivateKeyNonces {
    std::uint32_t check = 0;
    std::array<std::uint8_t, 16> salt{};
};

inline constexpr unsigned kBcryptRounds = 16;

// The armoured private key; an empty passphrase leaves it unencrypted.
Result<std::string> ed25519_private_file(const Ed25519Pair& pair, std::string_view comment, std::string_view passphrase,
                                         const PrivateKeyNonces& nonces);

}  // namespace vornik::keygen
