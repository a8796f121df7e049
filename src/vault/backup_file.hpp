// The backup file: one Base64 text (no line breaks) of a container that holds the
// scrypt parameters, the salt, the AES-256-GCM nonce and tag, and the encrypted
// document, compact JSON of the profile. The current container starts with "QTB2"
// and names its parameters; the legacy one (read, never written) has neither and
// is always scrypt logN 14, r 8, p 1.
//
// Current:  "QTB2" | logN | r | p | salt(16) | nonce(12) | tag(16) | ciphertext
// Legacy:   salt(16) | nonce(12) | tag(16) | ciphertext
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "vault/crypto.hpp"

namespace vornik::vault {

// A backup is at most 32 MiB, both as written and as read.
inline constexpr std::size_t kMaxBackupBytes = 32u * 1024 * 1024;

// What a backup holds, as a reader sees it.
struct BackupDocument {
    std::vector<Json> servers;
    std::vector<Json> snippets;
    std::vector<Json> workspaces;
    std::vector<Json> tasks;
    std::optional<Json> settings;  // absent when the document has no `settings`
};

// The whole file as UTF-8 text, untrimmed. The system error text for open, size and
// read faults; "Файл бэкапа больше допустимых 32 МиБ" above 32 MiB (also when the
// file grows while it is read); "Файл бэкапа должен быть текстом UTF-8".
Result<std::string> read_backup_file(const std::string& path);

// The document of a file text under `password`. Every Base64, container, parameter,
// key and cipher fault is "Неверный пароль или повреждённый файл бэкапа"; then the
// JSON reader's text; then "Неподдерживаемая версия бэкапа" unless `version` is 1.
Result<BackupDocument> parse_backup(std::string_view text, std::string_view password);

// The cipher step: the legacy container, or the current one without its first 7
// bytes, opened under `password` and `params`; the plain document text.
Result<std::string> decrypt_backup_payload(std::span<const unsigned char> payload, std::string_view password,
                                           const KdfParams& params);

// The whole file text in the current layout (fresh salt and nonce, logN 17).
// Fails only with "Шифрование не удалось".
Result<std::string> encrypt_backup(std::string_view document, std::string_view password);

}  // namespace vornik::vault
