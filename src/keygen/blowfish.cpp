#include "keygen/blowfish.hpp"

#include <cstring>

#include <openssl/crypto.h>

namespace vornik::keygen {

namespace {
#include "keygen/blowfish_tables.inc"
}  // namespace

Blowfish::Blowfish() {
    std::memcpy(m_p, kInitP, sizeof m_p);
    std::memcpy(m_s, kInitS, sizeof m_s);
}

Blowfish::~Blowfish() { OPENSSL_cleanse(this, sizeof *this); }

std::uint32_t stream_to_word(std::span<const std::uint8_t> data, std::size_t& pos) {
    std::uint32_t word = 0;
    for (int i = 0; i < 4; ++i) {
        if (pos >= data.size()) pos = 0;
        word = (word << 8) | data[pos];
        ++pos;
    }
    return word;
}

std::uint32_t Blowfish::f(std::uint32_t x) const {
    return ((m_s[0][x >> 24] + m_s[1][(x >> 16) & 0xff]) ^ m_s[2][(x >> 8) & 0xff]) + m_s[3][x & 0xff];
}

void Blowfish::encrypt(std::uint32_t& left, std::uint32_t& right) const {
    std::uint32_t l = left, r = right;
    for (int i = 0; i < 16; i += 2) {
        l ^= m_p[i];
        r ^= f(l);
        r ^= m_p[i + 1];
        l ^= f(r);
    }
    l ^= m_p[16];
    r ^= m_p[17];
    left = r;
    right = l;
}

void Blowfish::decrypt(std::uint32_t& left, std::uint32_t& right) const {
    std::uint32_t l = left, r = right;
    for (int i = 17; i > 1; i -= 2) {
        l ^= m_p[i];
        r ^= f(l);
        r ^= m_p[i - 1];
        l ^= f(r);
    }
    l ^= m_p[1];
    r ^= m_p[0];
    left = r;
    right = l;
}

void Blowfish::expand(std::span<const std::uint8_t> data, std::span<const std::uint8_t> key) {
    std::size_t kpos = 0;
    for (auto& p : m_p) p ^= stream_to_word(key, kpos);
    std::size_t dpos = 0;
    std::uint32_t l = 0, r = 0;
    auto next = [&](std::uint32_t& a, std::uint32_t& b) {
        if (!data.empty()) {
            a ^= stream_to_word(data, dpos);
            b ^= stream_to_word(data, dpos);
        }
        encrypt(a, b);
    };
    for (int i = 0; i < 18; i += 2) {
        next(l, r);
        m_p[i] = l;
        m_p[i + 1] = r;
    }
    for (auto& box : m_s) {
        for (int k = 0; k < 256; k += 2) {
            next(l, r);
            box[k] = l;
            box[k + 1] = r;
        }
    }
}

void Blowfish::expand0(std::span<const std::uint8_t> key) { expand({}, key); }

Blowfish Blowfish::with_key(std::span<const std::uint8_t> key) {
    Blowfish bf;
    bf.expand0(key);
    return bf;
}

}  // namespace vornik::keygen
