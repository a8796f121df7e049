// The hop chain of a saved server: the target first, then the server its `proxyJump`
// names, and so on; the last element is the server reached first. Resolving it applies
// every per-hop check before anything touches the network.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "policy/policy.hpp"
#include "ssh/params.hpp"

namespace vornik::ssh {

using HopChain = std::vector<Json>;

// The profile's non-empty text `name`, else its non-empty text `host`, else "сервер".
std::string server_display_name(const Json& profile);

// Finds a profile with its secrets by id (the store's loader by default).
using ProfileLoader = std::function<std::optional<Json>(std::string_view)>;

// Walks the `proxyJump` links from `server_id`. Refuses cycles, missing servers, serial
// profiles, hosts outside the allow-list and proxy commands the policy forbids; strips
// saved secrets when the policy forbids them. The error is a plain user text.
Result<HopChain> resolve_connection_chain(const std::string& server_id);
Result<HopChain> resolve_connection_chain(const std::string& server_id, const ProfileLoader& load, const policy::AdminPolicy& policy);

// One hop profile read the way the connection code reads it: wrong types fall back
// (port 22, user "root", limit 15 s, switches off).
ConnectParams hop_params(const Json& profile);
// The whole chain as the target's parameters with its jumps (the hop reached first last).
ConnectParams chain_params(const HopChain& chain);

// The known-hosts key "{host}:{port}" of a hop profile (empty host when not a text).
std::string profile_known_hosts_key(const Json& profile);

}  // namespace vornik::ssh
