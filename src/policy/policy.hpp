// The administrator policy: what the machine's administrator forbids, which hosts are
// the only allowed targets, and which settings users cannot change. It is read once
// per process from the machine folder (/etc/vornik): `policy.json`, then the value
// `Policy` of `policy-values.json`, then that file's typed group-policy values; a
// later source overrides an earlier one key by key. See docs/policy.md.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace vornik::policy {

// The loaded policy. Immutable once loaded.
struct AdminPolicy {
    std::vector<std::string> sources;                       // labels of the applied sources
    std::optional<std::vector<std::string>> allowed_hosts;  // absent: no restriction
    std::optional<std::string> error;                       // why (part of) the policy was not applied
    Json settings = Json::object();                         // forced settings, key -> value
    bool forbid_legacy_ssh_algorithms = false;
    bool forbid_saved_passwords = false;
    bool require_master_password = false;
    bool forbid_local_terminal = false;
    bool forbid_session_recording = false;
    // A policy source exists but could not be applied: the record is the strictest
    // reading (no host allowed, every prohibition on) and `error` says why.
    bool fail_closed = false;
};

// The end of `error` while the strictest reading holds.
inline constexpr std::string_view kFailClosedNote =
    "пока файл политики не исправлен, действует самое строгое её прочтение: подключения запрещены, все запреты включены";

// The process-wide policy; the first call (from any thread) loads it, later calls
// return the same record without a lock.
const AdminPolicy& admin_policy();

// Reads and merges every source. Never fails: every problem ends up in `error`. A
// source that is present but cannot be applied (a link or no plain file in its place,
// changeable by others, unreadable or invalid) gives the strictest reading.
AdminPolicy load_policy();

// The object `policy_status` answers: allowedHosts, error, the five flags, locked (the
// forced keys) and sources. The forced values themselves are left out.
Json policy_to_json(const AdminPolicy& policy);
Json policy_to_json();

// The settings the policy forces, as one object; the store lays it over stored settings.
Json forced_settings();

// Parses and validates one source's document. On success the source's own policy
// (flags it does not name stay false, `named` tells which it named).
struct SourcePolicy {
    Json settings = Json::object();
    std::optional<std::vector<std::string>> allowed_hosts;
    std::optional<bool> forbid_legacy_ssh_algorithms, forbid_saved_passwords, require_master_password,
        forbid_local_terminal, forbid_session_recording;
};
std::optional<SourcePolicy> parse_policy_document(std::string_view text, std::string& error);

// The permission test of a policy file or its folder, made on an opened descriptor:
// owned by root, not writable by a group other than root's or by others, and no ACL
// entry that lets anyone but root write. Returns the reason for a refusal.
std::optional<std::string> check_policy_file_acl(int fd, const std::string& path_text, bool is_directory);

// The machine folder the policy is read from: /etc/vornik.
std::filesystem::path machine_policy_dir();

namespace testing {
// Points the machine folder elsewhere (nullopt restores /etc/vornik). Tests only.
void set_machine_policy_dir(std::optional<std::filesystem::path> dir);
// Makes `admin_policy` answer `policy` (nullopt goes back to the loaded one). Tests only.
void override_admin_policy(std::optional<AdminPolicy> policy);
}  // namespace testing

}  // namespace vornik::policy
