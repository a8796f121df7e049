// Cryptographic randomness and the identifiers built from it.
#pragma once

#include <cstddef>
#include <span>
#include <string>

namespace vornik {

// Fills `out` from the system's cryptographic random source (OpenSSL's DRBG).
// Aborts when the source fails: there is no safe fallback for key material.
void random_bytes(std::span<unsigned char> out);

// A random version-4 UUID: 36 lowercase characters in groups 8-4-4-4-12.
std::string uuid_v4();

// The same UUID form without hyphens: 32 lowercase hexadecimal digits.
std::string uuid_v4_simple();

// Lowercase hexadecimal of `bytes`.
std::string to_hex(std::span<const unsigned char> bytes);

}  // namespace vornik
