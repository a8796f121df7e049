#include "host/minisign.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "core/base64.hpp"
#include "core/fd.hpp"
#include "core/sys_error.hpp"

namespace vornik::host {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    while (!out.empty() && out.back().empty()) out.pop_back();
    return out;
}

// The build and the manifest carry the files Base64-encoded; a text that already reads
// as the file is taken as it is.
std::string unwrap_file_text(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
    while (!text.empty() && (text.front() == ' ' || text.front() == '\n')) text.remove_prefix(1);
    if (text.starts_with(kUntrusted)) return std::string(text);
    if (auto raw = base64_decode(text)) {
        std::string_view decoded(reinterpret_cast<const char*>(raw->data()), raw->size());
        if (decoded.starts_with(kUntrusted)) return std::string(decoded);
    }
    return std::string(text);
}

struct MdCtx {
    EVP_MD_CTX* p = EVP_MD_CTX_new();
    ~MdCtx() { EVP_MD_CTX_free(p); }
};

struct PKey {
    EVP_PKEY* p = nullptr;
    ~PKey() { EVP_PKEY_free(p); }
};

bool ed25519_verify(const MinisignKey& key, const unsigned char* sig, const unsigned char* msg, std::size_t len) {
    PKey pk;
    pk.p = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.public_key.data(), key.public_key.size());
    if (!pk.p) return false;
    MdCtx ctx;
    if (!ctx.p || EVP_DigestVerifyInit(ctx.p, nullptr, nullptr, nullptr, pk.p) != 1) return false;
    return EVP_DigestVerify(ctx.p, sig, 64, msg, len) == 1;
}

Result<std::vector<unsigned char>> read_exact_file(const std::filesystem::path& file, std::uint64_t limit, bool hash_only,
                                                   std::array<unsigned char, 64>* digest) {
    Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return fail(fmt::format("{}: {}", file.string(), last_os_error_text()));
    MdCtx md;
    if (hash_only && (!md.p || EVP_DigestInit_ex(md.p, EVP_blake2b512(), nullptr) != 1))
        return fail("BLAKE2b-512 недоступен");
    std::vector<unsigned char> whole;
    std::vector<unsigned char> buf(1 << 20);
    for (;;) {
        ssize_t n = ::read(fd.get(), buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(fmt::format("{}: {}", file.string(), last_os_error_text()));
        }
        if (n == 0) break;
        if (hash_only) {
            EVP_DigestUpdate(md.p, buf.data(), static_cast<std::size_t>(n));
        } else {
            if (whole.size() + static_cast<std::size_t>(n) > limit) return fail("файл слишком велик для проверки подписи");
            whole.insert(whole.end(), buf.begin(), buf.begin() + n);
        }
    }
    if (hash_only) {
        unsigned len = 0;
        EVP_DigestFinal_ex(md.p, digest->data(), &len);
        if (len != 64) return fail("BLAKE2b-512 недоступен");
    }
    return whole;
}

}  // namespace

Result<MinisignKey> parse_minisign_key(std::string_view text) {
    std::string file = unwrap_file_text(text);
    auto lines = split_lines(file);
    std::string_view key_line;
    if (lines.size() == 2 && lines[0].starts_with(kUntrusted)) key_line = lines[1];
    else if (lines.size() == 1) key_line = lines[0];
    else return fail("ключ проверки обновлений не в формате minisign");
    auto raw = base64_decode(key_line);
    if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd')
        return fail("ключ проверки обновлений не в формате minisign");
    MinisignKey k;
    std::memcpy(k.key_id.data(), raw->data() + 2, 8);
    std::memcpy(k.public_key.data(), raw->data() + 10, 32);
    return k;
}

Result<MinisignSignature> parse_minisign_signature(std::string_view text) {
    std::string file = unwrap_file_text(text);
    auto lines = split_lines(file);
    if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
        return fail("подпись обновления не в формате minisign");
    auto sig = base64_decode(lines[1]);
    auto global = base64_decode(lines[3]);
    if (!sig || sig->size() != 74 || !global || global->size() != 64) return fail("подпись обновления не в формате minisign");
    MinisignSignature s;
    if ((*sig)[0] == 'E' && (*sig)[1] == 'd') s.prehashed = false;
    else if ((*sig)[0] == 'E' && (*sig)[1] == 'D') s.prehashed = true;
    else return fail("подпись обновления: неизвестный алгоритм");
    std::memcpy(s.key_id.data(), sig->data() + 2, 8);
    std::memcpy(s.signature.data(), sig->data() + 10, 64);
    s.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
    std::memcpy(s.global_signature.data(), global->data(), 64);
    return s;
}

namespace {

// The trusted comment is covered too, so it cannot be swapped between files.
Result<Unit> verify_global(const MinisignSignature& sig, const MinisignKey& key) {
    std::vector<unsigned char> global(sig.signature.begin(), sig.signature.end());
    global.insert(global.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
    if (!ed25519_verify(key, sig.global_signature.data(), global.data(), global.size()))
        return fail("подпись доверенного комментария обновления не сходится");
    return Unit{};
}

}  // namespace

Result<Unit> verify_minisign_comment(const MinisignSignature& sig, const MinisignKey& key) {
    if (sig.key_id != key.key_id) return fail("обновление подписано другим ключом");
    return verify_global(sig, key);
}

std::optional<std::string> minisign_comment_field(std::string_view comment, std::string_view name) {
    std::size_t i = 0;
    while (i < comment.size()) {
        while (i < comment.size() && (comment[i] == ' ' || comment[i] == '\t')) ++i;
        std::size_t end = i;
        while (end < comment.size() && comment[end] != ' ' && comment[end] != '\t') ++end;
        std::string_view field = comment.substr(i, end - i);
        if (field.size() > name.size() && field.starts_with(name) && field[name.size()] == ':')
            return std::string(field.substr(name.size() + 1));
        i = end;
    }
    return std::nullopt;
}

Result<Unit> verify_minisign_file(const std::filesystem::path& file, const MinisignSignature& sig, const MinisignKey& key,
                                  std::uint64_t max_legacy_bytes) {
    if (sig.key_id != key.key_id) return fail("обновление подписано другим ключом");
    std::array<unsigned char, 64> digest{};
    auto content = read_exact_file(file, max_legacy_bytes, sig.prehashed, &digest);
    if (!content) return std::unexpected(content.error());
    if (sig.prehashed) return verify_minisign_digest(digest, sig, key);
    if (!ed25519_verify(key, sig.signature.data(), content->data(), content->size()))
        return fail("подпись обновления не сходится");
    return verify_global(sig, key);
}

Result<Unit> verify_minisign_digest(const std::array<unsigned char, 64>& digest, const MinisignSignature& sig,
                                    const MinisignKey& key) {
    if (sig.key_id != key.key_id) return fail("обновление подписано другим ключом");
    if (!sig.prehashed) return fail("подпись обновления не предварительного хеширования");
    if (!ed25519_verify(key, sig.signature.data(), digest.data(), digest.size())) return fail("подпись обновления не сходится");
    return verify_global(sig, key);
}

Blake2b512::Blake2b512() : m_ctx(EVP_MD_CTX_new()) {
    if (m_ctx) EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(m_ctx), EVP_blake2b512(), nullptr);
}
Blake2b512::~Blake2b512() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(m_ctx)); }
void Blake2b512::update(const void* data, std::size_t size) {
    if (m_ctx) EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(m_ctx), data, size);
}
std::array<unsigned char, 64> Blake2b512::finish() {
    std::array<unsigned char, 64> out{};
    unsigned len = 0;
    if (m_ctx) EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(m_ctx), out.data(), &len);
    return out;
}

}  // namespace vornik::host
