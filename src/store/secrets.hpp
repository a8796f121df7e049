// Stored secret texts: the values of secrets.json. A secret is written only in the
// protected form, the Base64 of a data-protection blob (platform/protect.hpp) whose
// inner text is the secret itself or, while the vault holds a master key, "mk:"
// followed by the secret sealed under that key. Reading also accepts "plain:" +
// Base64 and a bare "mk:" value; "kr:" values are always refused.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"

namespace vornik::store {

// The protected text for `secret`; nullopt for the empty secret (nothing to store).
// Fails with "не зашифровать секрет: {}" when the master-key sealing fails and
// "хранилище секретов системы не приняло пароль - он не сохранён" when the
// data-protection layer refuses.
Result<std::optional<std::string>> protect_secret(std::string_view secret);

// The clear text of `field` ("password" or "passphrase") of one secrets.json entry:
// nullopt when the entry is not an object or the field is missing or not a text;
// any failure to open is "секрет «{field}» не расшифровывается: закрыто хранилище
// системы или не введён мастер-пароль".
Result<std::optional<std::string>> unprotect_secret(const Json& entry, std::string_view field);

}  // namespace vornik::store
