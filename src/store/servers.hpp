// Server profiles (servers.json) and their secrets kept apart (secrets.json).
// Passwords and key passphrases never reach servers.json; each is protected
// (store/secrets.hpp) under the profile's id in secrets.json.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"

namespace vornik::store {

inline constexpr const char* kServersFile = "servers.json";
inline constexpr const char* kSecretsFile = "secrets.json";
inline constexpr const char* kUnopenedSecrets = "unopenedSecrets";

// servers_list: every profile of servers.json without `password` and `passphrase`;
// an unreadable store gives an empty list.
std::vector<Json> list_servers();

// Stores the profile's secrets in secrets.json and the profile (without them) in
// servers.json; returns the stored profile. A profile without a `password` key keeps
// the saved password; an empty or non-text one removes it (the same for
// `passphrase`). Holds the file locks of both files, secrets.json first. The policy
// checks of servers_save are not part of it (the importers and backup import use it).
// A profile that is not a JSON object is refused ("Профиль сервера должен быть
// объектом JSON, а не …") before either file is touched.
Result<Json> upsert_server(Json profile);

// What is wrong with the address a profile connects to, as a text naming the field:
// a `host` that is not text or not a plain host name / IP literal (host_refusal), a
// `port` that is present and not an integer 1–65535. Serial profiles use neither.
std::optional<std::string> server_address_refusal(const Json& cfg);

// servers_save: the address check, the policy checks, then upsert_server.
Result<Json> servers_save(Json cfg);

// servers_delete: removes the profile and its secrets entry.
Result<Unit> servers_delete(std::string_view id);

// servers_reorder: sets `group` and `order` of the profiles named by `items`.
Result<Unit> servers_reorder(const std::vector<Json>& items);

// The display name of a profile: its text `name`, else (and when no profile has
// that id, or the store cannot be read) the id itself. Never fails.
std::string find_server(std::string_view id);

// The profile exactly as stored with its secrets added in clear text, or nothing when
// no profile has that id. A secret that is stored but cannot be opened (the vault is
// locked, the protection key is gone) is left out and its field named in the member
// kUnopenedSecrets, so a caller can say so instead of acting as if none was saved;
// that member is never stored. Changes neither file.
std::optional<Json> load_server_with_secrets(std::string_view id);

}  // namespace vornik::store
