// Backup export, preview and import: the blocking work of the three backup commands.
// The export gathers the profile (servers with their readable secrets in clear, the
// effective settings, snippets, workspaces, tasks) into an encrypted file; the
// preview reports what a file holds and its SHA-256; the import, given that hash,
// merges the file into the profile record by record.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"

namespace vornik::vault {

// Settings an import never takes from a backup: each runs a local program or sends
// the audit trail elsewhere, so a foreign file must not plant them unseen.
inline constexpr std::string_view kSettingsKeptOnImport[] = {"actionLogSyslog", "externalEditor", "localShell"};

// {saved: true, path}. The password needs 8 characters; the file is written through
// a temporary sibling (0600) renamed over `path`, so a failed export leaves an
// earlier file at `path` as it was.
Result<Json> export_backup(const std::string& password, const std::string& path);

// {contentSha256, keysRemapped, proxyCommands, servers, snippets, tasks, workspaces}.
Result<Json> preview_backup(const std::string& password, const std::string& path);

// Refuses a file whose SHA-256 is not `expected_sha256`, then stores every record.
// Answers the preview's counts with keysRemapped, proxyCommands,
// proxyCommandsEnabled, imported: true and skippedSettings (the kept-back keys the
// backup carried).
Result<Json> import_backup(const std::string& password, const std::string& path, const std::string& expected_sha256,
                           const std::vector<std::uint64_t>& accepted_proxy_commands);

// {serverIndex, serverId, name, command} for each server whose trimmed
// `proxyCommand` is a non-empty text; positions count every element.
Json collect_proxy_commands(const std::vector<Json>& servers);

// The record with `privateKeyPath` pointed at this machine's key when the recorded
// path resolves to another, existing file; the flag says whether it changed.
std::pair<Json, bool> remap_private_key(Json server);

// Lowercase hexadecimal SHA-256 of `text`.
std::string sha256_hex(std::string_view text);

}  // namespace vornik::vault
