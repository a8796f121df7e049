// The reader of the user's OpenSSH client configuration for the import: one new
// server profile per Host line whose first pattern names a host. Each host gets the
// values OpenSSH itself would use for it (User, Port, HostName, IdentityFile,
// ProxyJump): lines are read in file order, Include files are read where they stand,
// every Host line whose patterns match the host (with "!" negation) contributes, and
// the first value obtained for a keyword wins. Match sections are not evaluated and
// contribute nothing.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace vornik::store {

struct SshConfigImport {
    std::vector<Json> profiles;           // new profiles, in block order, with ids
    std::vector<std::string> unresolved;  // names of profiles whose ProxyJump was not linked
    std::vector<std::string> skipped;     // "{name}: {why}" for hosts (and Include files) left out
};

// One file an Include names: its path and text (nothing when it cannot be read as UTF-8).
struct IncludedFile {
    std::string path;
    std::optional<std::string> text;
};
// The files one Include argument names, in the order OpenSSH reads them.
using IncludeReader = std::function<std::vector<IncludedFile>(std::string_view argument)>;

// Includes nest at most this deep, as in OpenSSH.
inline constexpr int kMaxSshIncludeDepth = 16;

// A block equal to a saved profile (host in any case, port, user) yields none but
// can still be named by a jump. Jumps are linked after all blocks are read, against
// the profiles of this import and the saved ones, so they may name later blocks; a
// chain "a,b" is linked through a profile of b that jumps through a (a new one
// named "b через a" when b itself goes elsewhere). A host whose values cannot be
// imported (a port outside 1–65535, a host name that cannot be connected to, an
// unknown %-token) is not imported and is named in `skipped`. Never fails.
SshConfigImport parse_ssh_config(std::string_view text, const std::vector<Json>& saved,
                                 const IncludeReader& include = {});

// The real files of an Include argument: "~/" is the home folder, a relative path is
// relative to `ssh_dir` (~/.ssh), and glob patterns expand in sorted order.
IncludeReader ssh_include_reader(const std::filesystem::path& ssh_dir);

}  // namespace vornik::store
