// The host allow-list check made before every connection the program opens on the
// user's behalf.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "policy/policy.hpp"

namespace vornik::policy {

// The refusal text for `host`, or nothing when the policy allows it. A host that is
// not a plain name or IP literal (host_refusal) is refused whatever the policy.
std::optional<std::string> match_allowed_hosts(std::string_view host);
std::optional<std::string> match_allowed_hosts(const AdminPolicy& policy, std::string_view host);

// The same decision; a refusal is also recorded as "policy.deny" {host, what} while
// the action log is on.
std::optional<std::string> check_host_allowed(std::string_view host, std::string_view what);

// The validation of one allow-list entry (already trimmed); the error text or nothing.
std::optional<std::string> validate_allowed_host_entry(std::string_view entry);

}  // namespace vornik::policy
