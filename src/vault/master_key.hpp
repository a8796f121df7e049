// The vault's master key in memory and the re-protection of every stored secret.
// Present means the vault is unlocked; the key is never written anywhere. The
// stored-secret layer of the store (store/secrets.hpp) reaches it through its hooks.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "vault/crypto.hpp"

namespace vornik::vault {

// A copy of the master key (wiped when the copy goes away), or nullopt while the
// vault is locked or off.
std::optional<SecretKey> current_master_key();

// Replaces the master key; the old bytes are wiped first. nullopt clears it.
void set_master_key(std::optional<SecretKey> key);

// The clear secrets of one server; the texts are wiped when the value goes away.
struct PlainSecrets {
    std::optional<std::string> password;
    std::optional<std::string> passphrase;

    PlainSecrets() = default;
    PlainSecrets(const PlainSecrets&) = default;
    PlainSecrets(PlainSecrets&&) = default;
    PlainSecrets& operator=(const PlainSecrets&) = default;
    PlainSecrets& operator=(PlainSecrets&&) = default;
    ~PlainSecrets();
};
using PlainSecretsMap = std::map<std::string, PlainSecrets>;

// Opens every entry of secrets.json, in ascending id order. The store's text for an
// unreadable or damaged file, or the first secret that does not open; no partial
// result. A missing file (or one that is not an object) is an empty map.
Result<PlainSecretsMap> load_plain_secrets();

// Protects every secret of `secrets` again with the master-key state of the moment
// and writes secrets.json atomically. Each named entry is replaced whole (keys other
// than password and passphrase go); other entries stay. The first error leaves the
// file as it was.
Result<Unit> reprotect_secrets(const PlainSecretsMap& secrets);

// Fills the store's master-key hooks (seal, open, whether the vault is on).
void install_store_hooks();

}  // namespace vornik::vault
