// Data protection bound to the current user: the stand-in for the Windows
// data-protection service that guards stored secrets.
//
// A blob is AES-256-GCM of the data under a key derived (HMAC-SHA-256) from a random
// 32-byte per-user key file together with the user id and the machine id. The key
// file lives outside the configuration directory, at
// $XDG_DATA_HOME/vornik/protect/user.key (0600 in a 0700 folder), so a copied
// configuration folder carries no way to open its secrets. The machine id is
// /etc/machine-id; where that file is missing or empty the binding is to the user id
// alone. Any change of a blob, another user id, another machine id or another key
// file makes opening fail.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace vornik::platform {

// What a blob is bound to. The current one reads the user id, the machine id and
// the key file's place at every call; tests build their own.
struct ProtectScope {
    std::filesystem::path key_file;
    std::uint32_t uid = 0;
    std::string machine_id;  // empty: bound to the user id alone

    static Result<ProtectScope> current();
};

// Protects `data`. Creates the key file on first use: written under a temporary name
// and linked into place, so a concurrent process never reads half a key; the loser
// of a race uses the winner's key. Errors carry the system's reason.
Result<std::vector<unsigned char>> protect_data(std::span<const unsigned char> data, const ProtectScope& scope);
Result<std::vector<unsigned char>> protect_data(std::span<const unsigned char> data);

// Opens a blob made by protect_data for the same scope. A missing key file, a
// changed blob or another scope fails; the reason names no secret.
Result<std::vector<unsigned char>> unprotect_data(std::span<const unsigned char> blob, const ProtectScope& scope);
Result<std::vector<unsigned char>> unprotect_data(std::span<const unsigned char> blob);

}  // namespace vornik::platform
