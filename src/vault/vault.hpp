// The master-password vault: vault.json (salt, scrypt parameters and a verifier, the
// check text sealed under the master key) and the four operations the vault
// commands run. The master password is stored nowhere; switching the vault on
// derives the key, keeps it in memory and re-protects every saved secret with it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"
#include "vault/crypto.hpp"

namespace vornik::vault {

inline constexpr const char* kVaultFile = "vault.json";

// The vault.json object when the vault is on: the file reads as UTF-8 JSON, is an
// object, and its `enabled` is the boolean true. Anything else is "off", unreported.
std::optional<Json> read_vault_file();

// The scrypt parameters a vault object names: logN (low 8 bits), r and p (low 32
// bits) when they are non-negative integers, else 14, 8, 1; a missing or non-object
// `kdf` is {14, 8, 1}.
KdfParams read_kdf_params(const Json& vault);

// The master key when `password` opens the vault's verifier to the check text;
// nullopt for a wrong password or any fault of the file.
std::optional<SecretKey> check_vault_password(const Json& vault, std::string_view password);

// {enabled, locked}. Reads vault.json anew; never waits for the operation gate.
Json vault_status();

// The blocking work of the commands (run under the operation gate, on the blocking
// pool). Unlock answers true or false; enable and disable answer {ok} or {ok, error}.
bool unlock_vault(std::string_view password);
Json enable_vault(std::string_view password);
Json disable_vault(std::string_view password);

// The policy check vault_disable makes before it waits for the gate: the refusal
// object when the administrator requires the master password.
std::optional<Json> disable_refused_by_policy();

// The check text sealed as the verifier. Exposed for tests of the file format.
inline constexpr std::string_view kVaultCheckText = "vornik-vault-ok:1";

}  // namespace vornik::vault
