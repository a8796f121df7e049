#include "platform/protect.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "core/random.hpp"
#include "core/sys_error.hpp"
#include "platform/dirs.hpp"

namespace vornik::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kKeySize = 32;     // AES-256
constexpr std::size_t kNonceSize = 12;   // the GCM nonce size that needs no extra hashing
constexpr std::size_t kTagSize = 16;     // full-length GCM tag
constexpr std::array<unsigned char, 4> kMagic = {'V', 'D', 'P', '1'};  // format and version
constexpr std::size_t kHeaderSize = kMagic.size() + kNonceSize + kTagSize;

// A key that is wiped when it goes out of scope.
struct SecretKey {
    std::array<unsigned char, kKeySize> bytes{};
    ~SecretKey() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

std::string read_machine_id() {
    std::ifstream in("/etc/machine-id");
    std::string id;
    if (in) std::getline(in, id);
    while (!id.empty() && (id.back() == ' ' || id.back() == '\r' || id.back() == '\t')) id.pop_back();
    return id;
}

Result<Unit> read_key_file(const fs::path& path, SecretKey& key) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return fail(fmt::format("ключ защиты {} не открыть: {}", path.string(), last_os_error_text()));
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != static_cast<off_t>(kKeySize)) {
        ::close(fd);
        return fail(fmt::format("ключ защиты {} повреждён", path.string()));
    }
    std::size_t got = 0;
    while (got < kKeySize) {
        ssize_t n = ::read(fd, key.bytes.data() + got, kKeySize - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::close(fd);
            return fail(fmt::format("ключ защиты {} не читается", path.string()));
        }
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return Unit{};
}

// Makes the key file when it is missing. The key is complete on disk before its
// name appears (link refuses to replace), so readers see either no key or a whole
// one, and two processes racing end up with the same key.
Result<Unit> create_key_file(const fs::path& path) {
    fs::path dir = path.parent_path();
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (::chmod(dir.c_str(), 0700) != 0)
        return fail(fmt::format("каталог ключа защиты {} не создать: {}", dir.string(), last_os_error_text()));
    fs::path temp = dir / fmt::format(".{}.tmp-{}", path.filename().string(), uuid_v4_simple());
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return fail(fmt::format("ключ защиты не создать: {}", last_os_error_text()));
    ::fchmod(fd, 0600);
    SecretKey key;
    random_bytes(key.bytes);
    std::size_t put = 0;
    bool ok = true;
    while (put < kKeySize) {
        ssize_t n = ::write(fd, key.bytes.data() + put, kKeySize - put);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        put += static_cast<std::size_t>(n);
    }
    std::string reason = ok ? "" : last_os_error_text();
    if (ok && ::fsync(fd) != 0) {
        ok = false;
        reason = last_os_error_text();
    }
    ::close(fd);
    if (ok && ::link(temp.c_str(), path.c_str()) != 0 && errno != EEXIST) {
        ok = false;
        reason = last_os_error_text();
    }
    ::unlink(temp.c_str());
    if (!ok) return fail(fmt::format("ключ защиты не записать: {}", reason));
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return Unit{};
}

// The blob key: the file key bound to the user and the machine, so the same key file
// under another account or on another machine opens nothing.
Result<Unit> derive_blob_key(const SecretKey& file_key, const ProtectScope& scope, SecretKey& out) {
    std::string context = fmt::format("vornik data protection v1");
    context.push_back('\0');
    context += fmt::format("uid={}", scope.uid);
    context.push_back('\0');
    context += "machine=" + scope.machine_id;
    unsigned int len = 0;
    if (HMAC(EVP_sha256(), file_key.bytes.data(), static_cast<int>(kKeySize),
             reinterpret_cast<const unsigned char*>(context.data()), context.size(), out.bytes.data(), &len) == nullptr ||
        len != kKeySize)
        return fail("ключ защиты не вывести");
    return Unit{};
}

struct CipherCtx {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

}  // namespace

Result<ProtectScope> ProtectScope::current() {
    auto data = data_home_dir();
    if (!data) return fail("каталог данных пользователя не найден");
    ProtectScope scope;
    scope.key_file = *data / "vornik" / "protect" / "user.key";
    scope.uid = static_cast<std::uint32_t>(::getuid());
    scope.machine_id = read_machine_id();
    return scope;
}

Result<std::vector<unsigned char>> protect_data(std::span<const unsigned char> data, const ProtectScope& scope) {
    SecretKey file_key;
    if (!read_key_file(scope.key_file, file_key)) {
        VORNIK_TRY(create_key_file(scope.key_file));
        VORNIK_TRY(read_key_file(scope.key_file, file_key));
    }
    SecretKey key;
    VORNIK_TRY(derive_blob_key(file_key, scope, key));

    std::vector<unsigned char> blob(kHeaderSize + data.size());
    std::copy(kMagic.begin(), kMagic.end(), blob.begin());
    unsigned char* nonce = blob.data() + kMagic.size();
    unsigned char* tag = nonce + kNonceSize;
    unsigned char* ct = tag + kTagSize;
    random_bytes(std::span(nonce, kNonceSize));

    CipherCtx c;
    int len = 0;
    bool ok = c.ctx && EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, key.bytes.data(), nonce) == 1 &&
              EVP_EncryptUpdate(c.ctx, nullptr, &len, kMagic.data(), static_cast<int>(kMagic.size())) == 1 &&
              EVP_EncryptUpdate(c.ctx, ct, &len, data.data(), static_cast<int>(data.size())) == 1 &&
              EVP_EncryptFinal_ex(c.ctx, ct + len, &len) == 1 &&
              EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), tag) == 1;
    if (!ok) return fail("шифрование не удалось");
    return blob;
}

Result<std::vector<unsigned char>> unprotect_data(std::span<const unsigned char> blob, const ProtectScope& scope) {
    if (blob.size() < kHeaderSize || !std::equal(kMagic.begin(), kMagic.end(), blob.begin()))
        return fail("данные защиты повреждены");
    SecretKey file_key;
    VORNIK_TRY(read_key_file(scope.key_file, file_key));
    SecretKey key;
    VORNIK_TRY(derive_blob_key(file_key, scope, key));

    const unsigned char* nonce = blob.data() + kMagic.size();
    const unsigned char* tag = nonce + kNonceSize;
    const unsigned char* ct = tag + kTagSize;
    std::size_t ct_len = blob.size() - kHeaderSize;
    std::vector<unsigned char> out(ct_len);

    CipherCtx c;
    int len = 0;
    bool ok = c.ctx && EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, key.bytes.data(), nonce) == 1 &&
              EVP_DecryptUpdate(c.ctx, nullptr, &len, kMagic.data(), static_cast<int>(kMagic.size())) == 1 &&
              EVP_DecryptUpdate(c.ctx, out.data(), &len, ct, static_cast<int>(ct_len)) == 1 &&
              EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize),
                                  const_cast<unsigned char*>(tag)) == 1;
    if (ok) ok = EVP_DecryptFinal_ex(c.ctx, out.data() + len, &len) == 1;
    if (!ok) {
        OPENSSL_cleanse(out.data(), out.size());
        return fail("данные защиты не открываются: другой пользователь, другая машина или изменённые данные");
    }
    return out;
}

Result<std::vector<unsigned char>> protect_data(std::span<const unsigned char> data) {
    auto scope = VORNIK_TRY(ProtectScope::current());
    return protect_data(data, scope);
}

Result<std::vector<unsigned char>> unprotect_data(std::span<const unsigned char> blob) {
    auto scope = VORNIK_TRY(ProtectScope::current());
    return unprotect_data(blob, scope);
}

}  // namespace vornik::platform
