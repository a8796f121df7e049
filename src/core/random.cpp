#include "core/random.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>

#include <openssl/rand.h>

namespace vornik {

void random_bytes(std::span<unsigned char> out) {
    if (out.empty()) return;
    if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
        std::fputs("random source failed\n", stderr);
        std::abort();
    }
}

std::string to_hex(std::span<const unsigned char> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string s;
    s.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) {
        s.push_back(kDigits[b >> 4]);
        s.push_back(kDigits[b & 15]);
    }
    return s;
}

namespace {
std::array<unsigned char, 16> uuid_bytes() {
    std::array<unsigned char, 16> b{};
    random_bytes(b);
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4 (RFC 4122 section 4.4)
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // variant 10
    return b;
}
}  // namespace

std::string uuid_v4_simple() { return to_hex(uuid_bytes()); }

std::string uuid_v4() {
    std::string h = uuid_v4_simple();
    return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" +
           h.substr(20, 12);
}

}  // namespace vornik
