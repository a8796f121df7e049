#include <gtest/gtest.h>

#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/blowfish.h>
#include <openssl/evp.h>

#include "core/base64.hpp"
#include "core/random.hpp"
#include "keygen/bcrypt_pbkdf.hpp"
#include "keygen/blowfish.hpp"
#include "keygen/keygen.hpp"
#include "keygen/openssh_key.hpp"

using namespace vornik;
using namespace vornik::keygen;

namespace {

std::uint32_t be32(const unsigned char* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

// Reads the SSH wire strings of a decoded container.
struct Reader {
    std::string data;
    std::size_t pos = 0;
    std::uint32_t u32() {
        EXPECT_LE(pos + 4, data.size());
        auto v = be32(reinterpret_cast<const unsigned char*>(data.data() + pos));
        pos += 4;
        return v;
    }
    std::string string() {
        auto n = u32();
        EXPECT_LE(pos + n, data.size());
        auto s = data.substr(pos, n);
        pos += n;
        return s;
    }
};

struct Container {
    std::string cipher, kdf, kdf_options, public_blob, secret;
    std::uint32_t keys = 0;
    std::vector<std::string> lines;
};

Container open_container(const std::string& pem) {
    Container c;
    std::string body;
    std::size_t start = 0;
    while (start < pem.size()) {
        auto end = pem.find('\n', start);
        c.lines.push_back(pem.substr(start, end - start));
        start = end + 1;
    }
    EXPECT_EQ(c.lines.front(), "-----BEGIN OPENSSH PRIVATE KEY-----");
    EXPECT_EQ(c.lines.back(), "-----END OPENSSH PRIVATE KEY-----");
    for (std::size_t i = 1; i + 1 < c.lines.size(); ++i) body += c.lines[i];
    auto raw = base64_decode(body);
    EXPECT_TRUE(raw);
    Reader r{std::string(raw->begin(), raw->end())};
    EXPECT_EQ(r.data.substr(0, 15), std::string("openssh-key-v1\0", 15));
    r.pos = 15;
    c.cipher = r.string();
    c.kdf = r.string();
    c.kdf_options = r.string();
    c.keys = r.u32();
    c.public_blob = r.string();
    c.secret = r.string();
    EXPECT_EQ(r.pos, r.data.size());
    return c;
}

}  // namespace

TEST(BlowfishCipher, KnownVectorsAndOpenSslAgree) {
    // Published vectors of the cipher's author: key, plaintext, ciphertext.
    struct Case {
        std::uint64_t key, plain, cipher;
    } cases[] = {
        {0x0000000000000000, 0x0000000000000000, 0x4EF997456198DD78},
        {0xFFFFFFFFFFFFFFFF, 0xFFFFFFFFFFFFFFFF, 0x51866FD5B85ECB8A},
        {0x3000000000000000, 0x1000000000000001, 0x7D856F9A613063F2},
        {0x0123456789ABCDEF, 0x1111111111111111, 0x61F9C3802281B096},
    };
    for (auto& c : cases) {
        std::uint8_t key[8];
        for (int i = 0; i < 8; ++i) key[i] = static_cast<std::uint8_t>(c.key >> (56 - 8 * i));
        auto bf = Blowfish::with_key(key);
        std::uint32_t l = c.plain >> 32, r = static_cast<std::uint32_t>(c.plain);
        bf.encrypt(l, r);
        EXPECT_EQ((std::uint64_t(l) << 32) | r, c.cipher) << std::hex << c.key;
        bf.decrypt(l, r);
        EXPECT_EQ((std::uint64_t(l) << 32) | r, c.plain);
    }
    // Longer keys (the schedule wraps the key cyclically) against OpenSSL's cipher.
    for (std::size_t len : {1u, 5u, 16u, 56u, 72u}) {
        std::vector<std::uint8_t> key(len);
        random_bytes(key);
        BF_KEY ref;
        BF_set_key(&ref, static_cast<int>(len), key.data());
        BF_LONG block[2] = {0x01234567, 0x89abcdef};
        auto ours = Blowfish::with_key(key);
        std::uint32_t l = block[0], r = block[1];
        BF_encrypt(block, &ref);
        ours.encrypt(l, r);
        EXPECT_EQ(l, block[0]) << len;
        EXPECT_EQ(r, block[1]) << len;
    }
}

TEST(BcryptPbkdf, OutputDependsOnEveryInputAndInterleavesBlocks) {
    std::array<std::uint8_t, 16> salt{};
    std::array<std::uint8_t, 48> a{}, b{}, c{}, d{};
    ASSERT_TRUE(bcrypt_pbkdf("password", salt, 4, a));
    ASSERT_TRUE(bcrypt_pbkdf("password", salt, 4, b));
    EXPECT_EQ(a, b);
    ASSERT_TRUE(bcrypt_pbkdf("passworD", salt, 4, c));
    EXPECT_NE(a, c);
    salt[15] = 1;
    ASSERT_TRUE(bcrypt_pbkdf("password", salt, 4, d));
    EXPECT_NE(a, d);
    // A shorter output is not a prefix: the bytes of each block are spread by stride.
    std::array<std::uint8_t, 32> shorter{};
    salt[15] = 0;
    ASSERT_TRUE(bcrypt_pbkdf("password", salt, 4, shorter));
    EXPECT_NE(std::vector<std::uint8_t>(a.begin(), a.begin() + 32), std::vector<std::uint8_t>(shorter.begin(), shorter.end()));
    std::array<std::uint8_t, 8> none{};
    EXPECT_FALSE(bcrypt_pbkdf("password", salt, 0, none));
}

TEST(KeygenGenerate, PlainKeyHasTheOpenSshLayout) {
    auto r = generate_key(Json::object());
    ASSERT_TRUE(r) << r.error().message();
    auto pub = (*r)["publicKey"].get<std::string>();
    // No comment: exactly two fields.
    auto sp = pub.find(' ');
    ASSERT_NE(sp, std::string::npos);
    EXPECT_EQ(pub.substr(0, sp), "ssh-ed25519");
    EXPECT_EQ(pub.find(' ', sp + 1), std::string::npos);
    auto c = open_container((*r)["privateKey"].get<std::string>());
    EXPECT_EQ(c.cipher, "none");
    EXPECT_EQ(c.kdf, "none");
    EXPECT_EQ(c.kdf_options, "");
    EXPECT_EQ(c.keys, 1u);
    EXPECT_EQ(base64_encode(c.public_blob), pub.substr(sp + 1));
    for (std::size_t i = 1; i + 2 < c.lines.size(); ++i) EXPECT_EQ(c.lines[i].size(), 70u) << i;
    EXPECT_LE(c.lines[c.lines.size() - 2].size(), 70u);
    EXPECT_EQ(c.secret.size() % 8, 0u);
    Reader s{c.secret};
    EXPECT_EQ(s.u32(), s.u32());
    EXPECT_EQ(s.string(), "ssh-ed25519");
    auto pk = s.string();
    auto sk = s.string();
    ASSERT_EQ(sk.size(), 64u);
    EXPECT_EQ(sk.substr(32), pk);
    EXPECT_EQ(s.string(), "");
    for (std::uint8_t i = 1; s.pos < s.data.size(); ++i) EXPECT_EQ(static_cast<std::uint8_t>(s.data[s.pos++]), i);
}

TEST(KeygenGenerate, PassphraseEncryptsWithBcryptAndFreshSalt) {
    Json params = {{"comment", "me@host"}, {"passphrase", "secret"}};
    auto a = generate_key(params);
    auto b = generate_key(params);
    ASSERT_TRUE(a && b);
    EXPECT_NE((*a)["publicKey"], (*b)["publicKey"]);
    EXPECT_TRUE((*a)["publicKey"].get<std::string>().ends_with(" me@host"));
    auto ca = open_container((*a)["privateKey"].get<std::string>());
    auto cb = open_container((*b)["privateKey"].get<std::string>());
    EXPECT_EQ(ca.cipher, "aes256-ctr");
    EXPECT_EQ(ca.kdf, "bcrypt");
    Reader opts{ca.kdf_options};
    auto salt = opts.string();
    EXPECT_EQ(salt.size(), 16u);
    EXPECT_EQ(opts.u32(), 16u);
    EXPECT_NE(salt, Reader{cb.kdf_options}.string());
    EXPECT_EQ(ca.secret.size() % 16, 0u);
    // Our derivation and OpenSSL's AES open it again: the check words agree and the
    // comment is inside.
    std::array<std::uint8_t, 48> k{};
    ASSERT_TRUE(bcrypt_pbkdf("secret", std::span(reinterpret_cast<const std::uint8_t*>(salt.data()), 16), 16, k));
    std::string plain(ca.secret.size(), '\0');
    auto* ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    EVP_DecryptInit_ex(ctx, EVP_aes_256_ctr(), nullptr, k.data(), k.data() + 32);
    EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(plain.data()), &n,
                      reinterpret_cast<const unsigned char*>(ca.secret.data()), static_cast<int>(ca.secret.size()));
    EVP_CIPHER_CTX_free(ctx);
    Reader s{plain};
    EXPECT_EQ(s.u32(), s.u32());
    EXPECT_EQ(s.string(), "ssh-ed25519");
    s.string();
    s.string();
    EXPECT_EQ(s.string(), "me@host");
}

TEST(KeygenGenerate, ParamsFallBackAndOtherTypesAreRefused) {
    // An empty passphrase and a params value that is no object both give a plain key.
    for (const Json& params : {Json{{"passphrase", ""}}, Json(42), Json(nullptr), Json{{"type", 5}, {"comment", 7}}}) {
        auto r = generate_key(params);
        ASSERT_TRUE(r) << params.dump();
        EXPECT_EQ(open_container((*r)["privateKey"].get<std::string>()).cipher, "none") << params.dump();
    }
    for (const char* type : {"rsa", "ecdsa", "ED25519", ""}) {
        auto r = generate_key(Json{{"type", type}});
        ASSERT_FALSE(r) << type;
        EXPECT_EQ(r.error().message(), kOnlyEd25519);
    }
}

TEST(KeygenInstall, CommandQuotesTheKeyAndRefusesWhatIsNotOneKeyLine) {
    const std::string key = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOs= it's me";
    auto cmd = install_command("  " + key + "\n");
    ASSERT_TRUE(cmd) << cmd.error().message();
    EXPECT_NE(cmd->find("grep -qxF 'ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOs= it'\\''s me' ~/.ssh/authorized_keys"),
              std::string::npos);
    EXPECT_NE(cmd->find("printf '%s\\n' 'ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOs= it'\\''s me' >> ~/.ssh/authorized_keys"),
              std::string::npos);
    EXPECT_EQ(cmd->find("echo"), std::string::npos);
    const char* refused[] = {
        "",
        "ssh-ed25519",
        "ssh-ed25519 ",
        "ssh-ed25519 AAAA\nssh-rsa AAAA",           // two lines
        "ssh-ed25519 AAAAC3Nz+ comment",            // not canonical Base64
        "ssh-ed25519 AAAA comment\twith tab",       // control character
        "ssh-ed25519 AAAA a\x1b[2Jb",               // terminal escape
        "-o ssh-ed25519 AAAA",                      // an option, not a type
        "command=\"rm -rf ~\" ssh-ed25519 AAAA",    // authorized_keys options
        "ssh-ed25519  AAAA",                        // empty key field
        "ssh-ed25519 $(id) x",
    };
    for (const char* text : refused) {
        auto r = install_command(text);
        EXPECT_FALSE(r) << text;
        if (!r) {
            EXPECT_EQ(r.error().message(), kBadPublicKey);
        }
    }
}
