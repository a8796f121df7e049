#include "keygen/openssh_key.hpp"

#include <memory>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "core/base64.hpp"
#include "keygen/bcrypt_pbkdf.hpp"

namespace vornik::keygen {

namespace {

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// The SSH wire encodings (RFC 4251): big-endian uint32 and length-prefixed strings.
class Writer {
public:
    void u32(std::uint32_t v) {
        for (int s = 24; s >= 0; s -= 8) m_out.push_back(static_cast<char>((v >> s) & 0xff));
    }
    void string(std::string_view s) {
        u32(static_cast<std::uint32_t>(s.size()));
        m_out.append(s);
    }
    void bytes(std::string_view s) { m_out.append(s); }
    std::string& out() { return m_out; }
    ~Writer() { OPENSSL_cleanse(m_out.data(), m_out.size()); }

private:
    std::string m_out;
};

std::string_view as_text(const auto& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

constexpr std::string_view kKeyType = "ssh-ed25519";

}  // namespace

Ed25519Pair::~Ed25519Pair() { OPENSSL_cleanse(seed.data(), seed.size()); }

Result<Ed25519Pair> ed25519_from_seed(const std::array<std::uint8_t, 32>& seed) {
    std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
    if (!key) return fail("Не удалось создать ключ Ed25519");
    Ed25519Pair pair;
    pair.seed = seed;
    std::size_t len = pair.public_key.size();
    if (EVP_PKEY_get_raw_public_key(key.get(), pair.public_key.data(), &len) != 1 || len != pair.public_key.size())
        return fail("Не удалось создать ключ Ed25519");
    return pair;
}

std::string ed25519_public_blob(const Ed25519Pair& pair) {
    Writer w;
    w.string(kKeyType);
    w.string(as_text(pair.public_key));
    return w.out();
}

std::string ed25519_public_line(const Ed25519Pair& pair, std::string_view comment) {
    std::string line(kKeyType);
    line += ' ';
    line += base64_encode(ed25519_public_blob(pair));
    if (!comment.empty()) {
        line += ' ';
        line += comment;
    }
    return line;
}

Result<std::string> ed25519_private_file(const Ed25519Pair& pair, std::string_view comment, std::string_view passphrase,
                                         const PrivateKeyNonces& nonces) {
    const bool encrypt = !passphrase.empty();
    const std::size_t block = encrypt ? 16 : 8;

    // The private section: two equal check words tell a wrong passphrase from a key.
    Writer secret;
    secret.u32(nonces.check);
    secret.u32(nonces.check);
    secret.string(kKeyType);
    secret.string(as_text(pair.public_key));
    std::string both;
    both.reserve(64);
    both.append(as_text(pair.seed));
    both.append(as_text(pair.public_key));
    secret.string(both);
    OPENSSL_cleanse(both.data(), both.size());
    secret.string(comment);
    for (std::uint8_t pad = 1; secret.out().size() % block != 0; ++pad) secret.out().push_back(static_cast<char>(pad));

    Writer kdf;
    if (encrypt) {
        kdf.string(as_text(nonces.salt));
        kdf.u32(kBcryptRounds);
        std::array<std::uint8_t, 48> derived{};
        if (!bcrypt_pbkdf(passphrase, nonces.salt, kBcryptRounds, derived)) return fail("Не удалось зашифровать ключ");
        std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
        std::string& data = secret.out();
        int outl = 0;
        bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_ctr(), nullptr, derived.data(), derived.data() + 32) == 1 &&
                  EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(data.data()), &outl,
                                    reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size())) == 1 &&
                  static_cast<std::size_t>(outl) == data.size();
        OPENSSL_cleanse(derived.data(), derived.size());
        if (!ok) return fail("Не удалось зашифровать ключ");
    }

    Writer file;
    file.bytes(std::string_view("openssh-key-v1\0", 15));
    file.string(encrypt ? "aes256-ctr" : "none");
    file.string(encrypt ? "bcrypt" : "none");
    file.string(kdf.out());
    file.u32(1);
    file.string(ed25519_public_blob(pair));
    file.string(secret.out());

    std::string b64 = base64_encode(file.out());
    std::string pem = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
    for (std::size_t i = 0; i < b64.size(); i += 70) {
        pem.append(b64, i, 70);
        pem.push_back('\n');
    }
    pem += "-----END OPENSSH PRIVATE KEY-----\n";
    OPENSSL_cleanse(b64.data(), b64.size());
    return pem;
}

}  // namespace vornik::keygen
