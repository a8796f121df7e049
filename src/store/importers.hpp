// Importers of other SSH clients' saved sessions. Each builds one profile per usable
// session and saves it with upsert_server (no secrets are looked for), in a group
// named after its source. On Linux the clients' stores are looked for where they
// live here: the documents folder is the XDG documents folder, the roaming
// application-data folder is $XDG_CONFIG_HOME, PuTTY's registry sessions are its
// files in ~/.putty/sessions, and SecureCRT's Linux store
// ~/.vandyke/SecureCRT/Config/Sessions is read too when present.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"

namespace vornik::store {

// Saves one imported session with upsert_server: a new id, port, user ("root" when
// empty) and group; `privateKeyPath` only for a non-empty key path. A host that is
// not a plain name or IP literal is refused (host_refusal).
Result<Unit> import_server_record(const std::string& name, const std::string& host, std::uint16_t port,
                                  const std::string& username, const std::string& auth_type,
                                  const std::string& group, const std::optional<std::string>& key_path);

// Appends, depth first and in name order, the files under `dir` whose extension is
// exactly `ext`. Links are followed, but a folder already on the walk's path or
// seen before is not entered again, and the walk stops at a fixed depth.
void collect_files_by_extension(const std::filesystem::path& dir, std::string_view ext,
                                std::vector<std::filesystem::path>& out);

// The five commands; each answers {"imported": n}, the OpenSSH one also
// {"unresolvedJumps": [names]}; the OpenSSH and PuTTY ones also {"skipped": [texts]},
// "{name}: {why}" for each host or session left out (PuTTY: not SSH, a port outside
// 1–65535, a host that cannot be connected to).
Result<Json> servers_import_ssh_config();
Result<Json> servers_import_putty();
Result<Json> servers_import_xshell();
Result<Json> servers_import_mobaxterm();
Result<Json> servers_import_securecrt();

}  // namespace vornik::store
