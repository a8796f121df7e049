// Blowfish with the "expensive key schedule" hooks that bcrypt needs. OpenSSL keeps
// its key schedule private, so the cipher state is ours: the eight-byte block
// function plus the two state-expansion steps over a salt and a key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace vornik::keygen {

class Blowfish {
public:
    // The fixed initial state (digits of pi), before any key is mixed in.
    Blowfish();

    // The standard key schedule: the initial state expanded with `key` (1..72 bytes).
    static Blowfish with_key(std::span<const std::uint8_t> key);

    // Encrypts / decrypts one block held as two big-endian halves.
    void encrypt(std::uint32_t& left, std::uint32_t& right) const;
    void decrypt(std::uint32_t& left, std::uint32_t& right) const;

    // Mixes `key` into the P-array and re-encrypts the whole state, folding `data`
    // into the chained block at every step (bcrypt's salted expansion).
    void expand(std::span<const std::uint8_t> data, std::span<const std::uint8_t> key);
    // The same without data: the plain key expansion.
    void expand0(std::span<const std::uint8_t> key);

    ~Blowfish();

private:
    std::uint32_t f(std::uint32_t x) const;
    std::uint32_t m_p[18];
    std::uint32_t m_s[4][256];
};

// The next 32-bit big-endian word of `data` read cyclically from `pos`.
std::uint32_t stream_to_word(std::span<const std::uint8_t> data, std::size_t& pos);

}  // namespace vornik::keygen
