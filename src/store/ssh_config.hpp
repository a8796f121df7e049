// The reader of the user's OpenSSH client configuration for the import: one new
// server profile per concrete Host block (Host, Match, User, Port, HostName,
// IdentityFile and ProxyJump are understood; everything else is ignored, and
// nothing is included from other files).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace vornik::store {

struct SshConfigImport {
    std::vector<Json> profiles;           // new profiles, in block order, with ids
    std::vector<std::string> unresolved;  // names of profiles whose ProxyJump was not linked
};

// Blocks whose first Host pattern holds "*" or "?" are dropped; a block equal to a
// saved profile (host in any case, port, user) yields none but can still be named by
// a jump. Jumps are linked after all blocks are read, so they may name later blocks.
// Never fails.
SshConfigImport parse_ssh_config(std::string_view text, const std::vector<Json>& saved);

}  // namespace vornik::store
