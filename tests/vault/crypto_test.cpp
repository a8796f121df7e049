#include <array>
#include <string>

#include <gtest/gtest.h>

#include "core/base64.hpp"
#include "core/process.hpp"
#include "core/random.hpp"
#include "vault/crypto.hpp"

using namespace vornik;
using namespace vornik::vault;

namespace {

std::span<const unsigned char> bytes_of(std::string_view s) {
    return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

SecretKey key_of(unsigned char fill) {
    std::array<unsigned char, kKeySize> b;
    b.fill(fill);
    return SecretKey(b);
}

std::string hex_of(const SecretKey& k) { return to_hex(k.bytes()); }

// The key `openssl kdf` derives, as lowercase hex without separators.
std::string openssl_scrypt(const std::string& pass, const std::string& salt, unsigned long n) {
    auto out = run_capture({"openssl", "kdf", "-keylen", "32", "-kdfopt", "pass:" + pass, "-kdfopt", "salt:" + salt,
                            "-kdfopt", "n:" + std::to_string(n), "-kdfopt", "r:8", "-kdfopt", "p:1", "-kdfopt",
                            "maxmem_bytes:268435456", "SCRYPT"},
                           {}, std::chrono::milliseconds(120000));
    if (!out || out->code != 0) return "openssl kdf failed";
    std::string hex;
    for (char c : out->out) {
        if (std::isxdigit(static_cast<unsigned char>(c))) hex.push_back(static_cast<char>(std::tolower(c)));
    }
    return hex;
}

TEST(DeriveKey, Rfc7914VectorAtLogN14) {
    // RFC 7914 section 12: scrypt("pleaseletmein", "SodiumChloride", N=16384, r=8, p=1), first 32 bytes.
    auto k = derive_key("pleaseletmein", bytes_of("SodiumChloride"), kLegacyKdf);
    ASSERT_TRUE(k) << k.error().message();
    EXPECT_EQ(hex_of(*k), "7023bdcb3afd7348461c06cd81fd38ebfda8fbba904f8e3ea9b543f6545da1f2");
}

TEST(DeriveKey, LogN17AgreesWithOpensslKdf) {
    auto k = derive_key("correct horse battery", bytes_of("salt-of-sixteen!"), kCurrentKdf);
    ASSERT_TRUE(k) << k.error().message();
    EXPECT_EQ(hex_of(*k), openssl_scrypt("correct horse battery", "salt-of-sixteen!", 131072));
}

TEST(DeriveKey, UnsupportedParametersDeriveNothing) {
    struct Case {
        KdfParams params;
        const char* message;
    };
    const Case cases[] = {
        {{16, 8, 1}, "Неподдерживаемые параметры scrypt: logN=16, r=8, p=1"},
        {{17, 8, 2}, "Неподдерживаемые параметры scrypt: logN=17, r=8, p=2"},
        {{14, 4, 1}, "Неподдерживаемые параметры scrypt: logN=14, r=4, p=1"},
        {{0, 0, 0}, "Неподдерживаемые параметры scrypt: logN=0, r=0, p=0"},
    };
    for (const auto& c : cases) {
        auto k = derive_key("pw", bytes_of("salt"), c.params);
        ASSERT_FALSE(k);
        EXPECT_EQ(k.error().message(), c.message);
    }
}

TEST(DeriveKey, SaltAndEveryPasswordByteCount) {
    auto a = derive_key("password", bytes_of("salt-one"), kLegacyKdf);
    auto b = derive_key("password", bytes_of("salt-two"), kLegacyKdf);
    auto c = derive_key("password ", bytes_of("salt-one"), kLegacyKdf);
    ASSERT_TRUE(a && b && c);
    EXPECT_NE(hex_of(*a), hex_of(*b));
    EXPECT_NE(hex_of(*a), hex_of(*c));
}

TEST(SealedText, EmptyTextIsFortyCharactersAndOpens) {
    auto key = key_of(7);
    auto sealed = encrypt_with_key("", key);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(sealed->size(), 40u);
    EXPECT_EQ(decrypt_with_key(*sealed, key).value(), "");
}

TEST(SealedText, FreshNonceEachTimeAndLengthFollowsTheText) {
    auto key = key_of(1);
    std::string text = "пароль сервера";  // 27 bytes
    auto a = encrypt_with_key(text, key).value();
    auto b = encrypt_with_key(text, key).value();
    EXPECT_NE(a, b);
    EXPECT_EQ(a.size(), 4 * ((28 + text.size() + 2) / 3));
    EXPECT_EQ(decrypt_with_key(a, key).value(), text);
    EXPECT_EQ(decrypt_with_key(b, key).value(), text);
}

TEST(SealedText, ShortPacketAndWrongTag) {
    auto key = key_of(2);
    std::vector<unsigned char> b27(27, 0), b28(28, 0);
    EXPECT_EQ(decrypt_with_key(base64_encode(b27), key).error().message(), "Повреждённый пакет");
    EXPECT_EQ(decrypt_with_key(base64_encode(b28), key).error().message(), "Неверный ключ или повреждение");
}

TEST(SealedText, TamperingAnyByteOrTheKeyFails) {
    auto key = key_of(3);
    auto sealed = encrypt_with_key("secret", key).value();
    auto packet = *base64_decode(sealed);
    for (std::size_t i = 0; i < packet.size(); ++i) {
        auto changed = packet;
        changed[i] ^= 0x01;
        auto r = decrypt_with_key(base64_encode(changed), key);
        ASSERT_FALSE(r) << "byte " << i;
        EXPECT_EQ(r.error().message(), "Неверный ключ или повреждение") << "byte " << i;
    }
    EXPECT_EQ(decrypt_with_key(sealed, key_of(4)).error().message(), "Неверный ключ или повреждение");
}

TEST(SealedText, TagAfterCiphertextDoesNotOpen) {
    auto key = key_of(5);
    auto packet = *base64_decode(encrypt_with_key("the library layout", key).value());
    std::vector<unsigned char> common(packet.begin(), packet.begin() + 12);
    common.insert(common.end(), packet.begin() + 28, packet.end());
    common.insert(common.end(), packet.begin() + 12, packet.begin() + 28);
    EXPECT_FALSE(decrypt_with_key(base64_encode(common), key));
}

TEST(SealedText, Base64FaultsAreNotReadAsPackets) {
    auto key = key_of(6);
    auto sealed = encrypt_with_key("x", key).value();  // 40 characters, ends in "="
    ASSERT_EQ(sealed.back(), '=');
    const std::string faulty[] = {
        sealed.substr(0, 20) + "\n" + sealed.substr(20),
        " " + sealed + " ",
        sealed.substr(0, sealed.find('=')),
        sealed.substr(0, 39) + "*",
    };
    for (const auto& text : faulty) {
        auto r = decrypt_with_key(text, key);
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().message(), "Повреждённый пакет");
        EXPECT_NE(r.error().message(), "Неверный ключ или повреждение");
        EXPECT_NE(r.error().message().find("Base64"), std::string::npos) << r.error().message();
    }
}

TEST(SealedText, OpenedBytesMustBeUtf8) {
    auto key = key_of(8);
    auto sealed = encrypt_with_key(std::string_view("ok\xff\xfe", 4), key).value();
    auto r = decrypt_with_key(sealed, key);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("UTF-8"), std::string::npos) << r.error().message();
    EXPECT_NE(r.error().message().find("2"), std::string::npos) << "names where the encoding breaks";
}

}  // namespace
