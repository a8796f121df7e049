#include "vault/backup_file.hpp"

#include <array>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <unistd.h>

#include "core/base64.hpp"
#include "core/random.hpp"
#include "core/sys_error.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"

namespace vornik::vault {

namespace {

constexpr std::array<unsigned char, 4> kMagic = {'Q', 'T', 'B', '2'};
constexpr std::size_t kSaltSize = 16;
constexpr std::size_t kParamsEnd = 7;                                       // magic + logN + r + p
constexpr std::size_t kPayloadHeader = kSaltSize + kNonceSize + kTagSize;  // 44
constexpr std::size_t kCurrentHeader = kParamsEnd + kPayloadHeader;        // 51

constexpr const char* kDamaged = "Неверный пароль или повреждённый файл бэкапа";
constexpr const char* kTooLarge = "Файл бэкапа больше допустимых 32 МиБ";

struct FdCloser {
    int fd;
    ~FdCloser() {
        if (fd >= 0) ::close(fd);
    }
};

std::vector<Json> array_elements(const Json& doc, std::string_view key) {
    const Json* v = find_member(doc, key);
    if (!v || !v->is_array()) return {};
    return v->get<std::vector<Json>>();
}

// Every later copy of a parsed value recurses once per level, so a document nested
// absurdly deep is refused before it is parsed.
constexpr std::size_t kMaxDocumentDepth = 512;

bool nested_too_deep(std::string_view text) {
    std::size_t depth = 0;
    bool in_string = false, escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxDocumentDepth) return true;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return false;
}

}  // namespace

Result<std::string> read_backup_file(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(last_os_error_text());
    FdCloser closer{fd};
    struct stat st{};
    if (::fstat(fd, &st) != 0) return fail(last_os_error_text());
    if (st.st_size > static_cast<off_t>(kMaxBackupBytes)) return fail(kTooLarge);

    // Read through a limit one byte past the bound: a file that grew after the size
    // check is caught without reading all of it.
    std::string text;
    text.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    while (text.size() <= kMaxBackupBytes) {
        std::size_t want = std::min(sizeof buf, kMaxBackupBytes + 1 - text.size());
        ssize_t n = ::read(fd, buf, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(last_os_error_text());
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    if (text.size() > kMaxBackupBytes) return fail(kTooLarge);
    if (!is_valid_utf8(text)) return fail("Файл бэкапа должен быть текстом UTF-8");
    return text;
}

Result<std::string> decrypt_backup_payload(std::span<const unsigned char> payload, std::string_view password,
                                           const KdfParams& params) {
    if (payload.size() < kPayloadHeader) return fail(kDamaged);
    auto key = derive_key(password, payload.subspan(0, kSaltSize), params);
    if (!key) return fail(kDamaged);
    auto plain = gcm_decrypt(*key, payload.subspan<kSaltSize, kNonceSize>(), payload.subspan(kPayloadHeader),
                             payload.subspan<kSaltSize + kNonceSize, kTagSize>());
    if (!plain) return fail(kDamaged);
    std::string text(plain->begin(), plain->end());
    wipe(*plain);
    if (!is_valid_utf8(text)) {
        wipe(text);
        return fail(kDamaged);
    }
    return text;
}

Result<BackupDocument> parse_backup(std::string_view text, std::string_view password) {
    auto bytes = base64_decode(text::trim(text));
    if (!bytes) return fail(kDamaged);
    std::span<const unsigned char> all(*bytes);

    KdfParams params = kLegacyKdf;
    std::span<const unsigned char> payload = all;
    if (all.size() >= kMagic.size() && std::equal(kMagic.begin(), kMagic.end(), all.begin())) {
        if (all.size() < kCurrentHeader) return fail(kDamaged);
        params = KdfParams{all[4], all[5], all[6]};
        if (!(params == kCurrentKdf || params == kLegacyKdf)) return fail(kDamaged);
        payload = all.subspan(kParamsEnd);
    }
    auto plain = VORNIK_TRY(decrypt_backup_payload(payload, password, params));

    if (nested_too_deep(plain)) {
        wipe(plain);
        return fail(fmt::format("документ бэкапа вложен глубже {} уровней", kMaxDocumentDepth));
    }
    auto parsed = parse_json(plain);
    wipe(plain);
    if (!parsed) return fail(parsed.error().to_string());
    const Json& doc = *parsed;
    const Json* version = find_member(doc, "version");
    auto v = version ? as_unsigned_integer(*version) : std::nullopt;
    if (!doc.is_object() || !v || *v != 1) return fail("Неподдерживаемая версия бэкапа");

    BackupDocument out;
    out.servers = array_elements(doc, "servers");
    out.snippets = array_elements(doc, "snippets");
    out.workspaces = array_elements(doc, "workspaces");
    out.tasks = array_elements(doc, "tasks");
    if (const Json* s = find_member(doc, "settings")) out.settings = *s;
    return out;
}

Result<std::string> encrypt_backup(std::string_view document, std::string_view password) {
    std::array<unsigned char, kSaltSize> salt;
    random_bytes(salt);
    auto key = derive_key(password, salt, kCurrentKdf);
    if (!key) return fail("Шифрование не удалось");
    std::array<unsigned char, kNonceSize> nonce;
    random_bytes(nonce);
    auto sealed = VORNIK_TRY(
        gcm_encrypt(*key, nonce, std::span(reinterpret_cast<const unsigned char*>(document.data()), document.size())));

    std::vector<unsigned char> container;
    container.reserve(kCurrentHeader + sealed.ciphertext.size());
    container.insert(container.end(), kMagic.begin(), kMagic.end());
    container.push_back(kCurrentKdf.log_n);
    container.push_back(static_cast<unsigned char>(kCurrentKdf.r));
    container.push_back(static_cast<unsigned char>(kCurrentKdf.p));
    container.insert(container.end(), salt.begin(), salt.end());
    container.insert(container.end(), nonce.begin(), nonce.end());
    container.insert(container.end(), sealed.tag.begin(), sealed.tag.end());
    container.insert(container.end(), sealed.ciphertext.begin(), sealed.ciphertext.end());
    return base64_encode(container);
}

}  // namespace vornik::vault
