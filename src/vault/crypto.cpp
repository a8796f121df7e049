#include "vault/crypto.hpp"

#include <memory>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "core/base64.hpp"
#include "core/random.hpp"
#include "core/utf8.hpp"

namespace vornik::vault {

namespace {

constexpr std::size_t kSealedHeader = kNonceSize + kTagSize;  // 28

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// The byte offset where `s` stops being UTF-8, or nullopt when it is UTF-8 throughout.
std::optional<std::size_t> utf8_fault_offset(std::string_view s) {
    if (is_valid_utf8(s)) return std::nullopt;
    // Find the longest valid prefix by growing it one character at a time.
    std::size_t good = 0;
    while (good < s.size()) {
        std::size_t step = 1;
        auto lead = static_cast<unsigned char>(s[good]);
        if (lead >= 0xF0) step = 4;
        else if (lead >= 0xE0) step = 3;
        else if (lead >= 0xC0) step = 2;
        if (good + step > s.size() || !is_valid_utf8(s.substr(good, step))) break;
        good += step;
    }
    return good;
}

}  // namespace

SecretKey::SecretKey(std::span<const unsigned char, kKeySize> bytes) {
    std::copy(bytes.begin(), bytes.end(), m_bytes.begin());
}

SecretKey::~SecretKey() { OPENSSL_cleanse(m_bytes.data(), m_bytes.size()); }

void wipe(std::span<unsigned char> bytes) {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

void wipe(std::string& text) {
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
}

Result<SecretKey> derive_key(std::string_view password, std::span<const unsigned char> salt, const KdfParams& params) {
    if (!(params == kCurrentKdf || params == kLegacyKdf))
        return fail(fmt::format("Неподдерживаемые параметры scrypt: logN={}, r={}, p={}", unsigned(params.log_n), params.r,
                                params.p));
    const std::uint64_t n = std::uint64_t{1} << params.log_n;
    // OpenSSL refuses work areas above 32 MiB unless told otherwise; logN 17 needs
    // 128 * r * (N + 2) bytes for V plus 128 * r * p for B.
    const std::uint64_t maxmem = 128ull * params.r * (n + 2) + 128ull * params.r * params.p + (1u << 20);
    SecretKey key;
    static const unsigned char kEmpty = 0;
    const unsigned char* salt_ptr = salt.empty() ? &kEmpty : salt.data();
    if (EVP_PBE_scrypt(password.data(), password.size(), salt_ptr, salt.size(), n, params.r, params.p, maxmem, key.data(),
                       kKeySize) != 1)
        return fail("Не удалось вычислить ключ scrypt: не хватило памяти");
    return key;
}

Result<GcmOutput> gcm_encrypt(const SecretKey& key, std::span<const unsigned char, kNonceSize> nonce,
                              std::span<const unsigned char> plain) {
    auto refuse = [] { return fail("Шифрование не удалось"); };
    // EVP takes lengths as int; a longer text is beyond what we seal in one go.
    if (plain.size() > static_cast<std::size_t>(INT32_MAX) - 64) return refuse();
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return refuse();
    if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1) return refuse();
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1) return refuse();
    if (EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1) return refuse();
    GcmOutput out;
    out.ciphertext.resize(plain.size() + 16);
    int len = 0, total = 0;
    if (!plain.empty()) {
        if (EVP_EncryptUpdate(ctx.get(), out.ciphertext.data(), &len, plain.data(), static_cast<int>(plain.size())) != 1)
            return refuse();
        total = len;
    }
    if (EVP_EncryptFinal_ex(ctx.get(), out.ciphertext.data() + total, &len) != 1) return refuse();
    total += len;
    out.ciphertext.resize(static_cast<std::size_t>(total));
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, out.tag.data()) != 1) return refuse();
    return out;
}

std::optional<std::vector<unsigned char>> gcm_decrypt(const SecretKey& key, std::span<const unsigned char, kNonceSize> nonce,
                                                      std::span<const unsigned char> ciphertext,
                                                      std::span<const unsigned char, kTagSize> tag) {
    if (ciphertext.size() > static_cast<std::size_t>(INT32_MAX) - 64) return std::nullopt;
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return std::nullopt;
    if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1) return std::nullopt;
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1) return std::nullopt;
    if (EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1) return std::nullopt;
    std::vector<unsigned char> plain(ciphertext.size() + 16);
    int len = 0, total = 0;
    if (!ciphertext.empty()) {
        if (EVP_DecryptUpdate(ctx.get(), plain.data(), &len, ciphertext.data(), static_cast<int>(ciphertext.size())) != 1)
            return std::nullopt;
        total = len;
    }
    std::array<unsigned char, kTagSize> tag_copy;
    std::copy(tag.begin(), tag.end(), tag_copy.begin());
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag_copy.data()) != 1) return std::nullopt;
    if (EVP_DecryptFinal_ex(ctx.get(), plain.data() + total, &len) != 1) {
        wipe(plain);
        return std::nullopt;
    }
    total += len;
    plain.resize(static_cast<std::size_t>(total));
    return plain;
}

Result<std::string> encrypt_with_key(std::string_view text, const SecretKey& key) {
    std::array<unsigned char, kNonceSize> nonce;
    random_bytes(nonce);
    auto sealed = VORNIK_TRY(gcm_encrypt(key, nonce, std::span(reinterpret_cast<const unsigned char*>(text.data()), text.size())));
    // The tag goes in front of the ciphertext: the stored layout is nonce | tag | data.
    std::vector<unsigned char> packet;
    packet.reserve(kSealedHeader + sealed.ciphertext.size());
    packet.insert(packet.end(), nonce.begin(), nonce.end());
    packet.insert(packet.end(), sealed.tag.begin(), sealed.tag.end());
    packet.insert(packet.end(), sealed.ciphertext.begin(), sealed.ciphertext.end());
    std::string out = base64_encode(packet);
    wipe(sealed.ciphertext);
    return out;
}

Result<std::string> decrypt_with_key(std::string_view sealed, const SecretKey& key) {
    auto packet = base64_decode(sealed);
    if (!packet)
        return fail("запечатанный текст не в Base64: допустимы только символы A-Z, a-z, 0-9, «+», «/» "
                    "с обязательным дополнением «=», без пробелов и переводов строки");
    if (packet->size() < kSealedHeader) return fail("Повреждённый пакет");
    std::span<const unsigned char> bytes(*packet);
    auto plain = gcm_decrypt(key, bytes.subspan<0, kNonceSize>(), bytes.subspan(kSealedHeader),
                             bytes.subspan<kNonceSize, kTagSize>());
    if (!plain) return fail("Неверный ключ или повреждение");
    std::string text(plain->begin(), plain->end());
    wipe(*plain);
    if (auto at = utf8_fault_offset(text)) {
        wipe(text);
        return fail(fmt::format("расшифрованный текст не в UTF-8: ошибка кодировки с байта {}", *at));
    }
    return text;
}

}  // namespace vornik::vault
