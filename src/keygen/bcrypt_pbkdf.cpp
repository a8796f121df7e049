#include "keygen/bcrypt_pbkdf.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include "keygen/blowfish.hpp"

namespace vornik::keygen {

namespace {

constexpr std::size_t kHashSize = 32;
using Sha512 = std::array<std::uint8_t, SHA512_DIGEST_LENGTH>;

// One bcrypt block: the fixed text encrypted 64 times under the expanded state.
void bcrypt_hash(const Sha512& pass, const Sha512& salt, std::array<std::uint8_t, kHashSize>& out) {
    static constexpr char kText[] = "OxychromaticBlowfishSwatDynamite";
    Blowfish bf;
    bf.expand(salt, pass);
    for (int i = 0; i < 64; ++i) {
        bf.expand0(salt);
        bf.expand0(pass);
    }
    std::uint32_t words[8];
    std::size_t pos = 0;
    std::span<const std::uint8_t> text(reinterpret_cast<const std::uint8_t*>(kText), kHashSize);
    for (auto& w : words) w = stream_to_word(text, pos);
    for (int i = 0; i < 64; ++i)
        for (int b = 0; b < 8; b += 2) bf.encrypt(words[b], words[b + 1]);
    // The words leave in little-endian byte order: the reference does so and every
    // OpenSSH key depends on it.
    for (int i = 0; i < 8; ++i) {
        out[4 * i + 0] = static_cast<std::uint8_t>(words[i]);
        out[4 * i + 1] = static_cast<std::uint8_t>(words[i] >> 8);
        out[4 * i + 2] = static_cast<std::uint8_t>(words[i] >> 16);
        out[4 * i + 3] = static_cast<std::uint8_t>(words[i] >> 24);
    }
    OPENSSL_cleanse(words, sizeof words);
}

}  // namespace

bool bcrypt_pbkdf(std::string_view passphrase, std::span<const std::uint8_t> salt, unsigned rounds,
                  std::span<std::uint8_t> out) {
    if (rounds < 1 || out.empty() || out.size() > kHashSize * kHashSize || salt.size() > (1u << 20)) return false;
    const std::size_t stride = (out.size() + kHashSize - 1) / kHashSize;
    std::size_t amount = (out.size() + stride - 1) / stride;

    Sha512 pass{}, salt_hash{};
    SHA512(reinterpret_cast<const unsigned char*>(passphrase.data()), passphrase.size(), pass.data());
    std::vector<std::uint8_t> counted(salt.begin(), salt.end());
    counted.resize(salt.size() + 4);

    std::array<std::uint8_t, kHashSize> block{}, acc{};
    std::size_t left = out.size();
    for (std::uint32_t count = 1; left > 0; ++count) {
        counted[salt.size() + 0] = static_cast<std::uint8_t>(count >> 24);
        counted[salt.size() + 1] = static_cast<std::uint8_t>(count >> 16);
        counted[salt.size() + 2] = static_cast<std::uint8_t>(count >> 8);
        counted[salt.size() + 3] = static_cast<std::uint8_t>(count);
        SHA512(counted.data(), counted.size(), salt_hash.data());
        bcrypt_hash(pass, salt_hash, block);
        acc = block;
        for (unsigned r = 1; r < rounds; ++r) {
            SHA512(block.data(), block.size(), salt_hash.data());
            bcrypt_hash(pass, salt_hash, block);
            for (std::size_t j = 0; j < kHashSize; ++j) acc[j] ^= block[j];
        }
        amount = std::min(amount, left);
        std::size_t i = 0;
        for (; i < amount; ++i) {
            std::size_t dest = i * stride + (count - 1);
            if (dest >= out.size()) break;
            out[dest] = acc[i];
        }
        left -= i;
    }
    OPENSSL_cleanse(pass.data(), pass.size());
    OPENSSL_cleanse(salt_hash.data(), salt_hash.size());
    OPENSSL_cleanse(block.data(), block.size());
    OPENSSL_cleanse(acc.data(), acc.size());
    return true;
}

}  // namespace vornik::keygen
