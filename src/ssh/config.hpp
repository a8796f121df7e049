// The client configuration of one hop: the algorithm lists we offer, in preference
// order, and their translation to what libssh 0.10 knows.
#pragma once

#include <string>
#include <vector>

#include <libssh/libssh.h>

#include "core/error.hpp"

namespace vornik::ssh {

struct ClientConfig {
    std::vector<std::string> kex;
    std::vector<std::string> host_keys;
    std::vector<std::string> ciphers;
    std::vector<std::string> macs;
    std::vector<std::string> compression;
    std::uint64_t rekey_bytes = 1073741824;  // re-key after 1 GiB either way
    std::uint32_t rekey_seconds = 3600;
};

// `legacy` is the profile's wish; `legacy_forbidden` the administrator's refusal.
ClientConfig build_client_config(bool compression, bool legacy, bool legacy_forbidden);

// The names of `names` that libssh accepts for `option` (each tried alone, cached).
std::vector<std::string> supported_names(ssh_options_e option, const std::vector<std::string>& names);

// Sets the lists on a session that has not connected yet; names libssh lacks are left out.
Result<Unit> apply_client_config(ssh_session session, const ClientConfig& cfg);

}  // namespace vornik::ssh
