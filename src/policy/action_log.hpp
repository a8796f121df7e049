// The action log: the append-only audit trail. Every record is one line of canonical
// JSON in a monthly file `action-log/actions-YYYY-MM.jsonl` of the configuration
// directory, and carries its sequence number and the hash of its predecessor, so the
// files form one hash chain that a later change, removal or insertion breaks.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace vornik::policy {

// Whether the log is on. Every writer asks first and builds nothing while it is off.
bool action_log_enabled();

// Appends one record: no server id or a saved server's id, the session id or none,
// the dotted action name, the detail and the error (none = success). Every text the
// record holds (the server's fields, detail values, the error) is bounded as
// shorten_for_log bounds it.
// Never fails towards the caller: a failed write is counted, remembered, reported on
// standard error and announced to the syslog export, and leaves no partial line.
// The file work happens on the calling thread.
void append_action_log(std::optional<std::string> server_id, std::optional<std::string> session_id,
                       std::string_view action, Json detail, std::optional<std::string> error);

// Writes "app.start" {policy, version} (with the policy's error, if any) when the log is on.
void append_app_start(std::string_view version);

// The record's JSON text as stored and hashed: compact, keys in byte order, only the
// quotation mark, the reverse solidus and control characters escaped.
std::string canonical_json(const Json& value);

// SHA-256 of prev + "\n" + canonical_json(record without `hash`), as 64 lowercase hex digits.
std::string action_record_hash(std::string_view prev, const Json& record);

// {machine, user} from the environment (USERNAME/USER, else the real user id's account
// name; COMPUTERNAME/HOSTNAME, /etc/hostname).
Json local_identity();

// The folder of the log: the configuration directory joined with "action-log".
std::filesystem::path action_log_dir();

// The log files (names "actions-*.jsonl"), full paths in ascending order; empty when
// the folder cannot be listed.
std::vector<std::filesystem::path> list_action_log_files();

// The text as a JSON string, cut at a character boundary to 8,192 bytes with a note of
// the full length when longer.
Json shorten_for_log(std::string_view text);

// Failed appends since start, and the most recent failure text.
std::uint64_t action_log_write_failed();
std::optional<std::string> action_log_last_write_error();

namespace detail {
// Turns the switch; only the settings code calls it.
void set_action_log_enabled(bool on);
}  // namespace detail

namespace testing {
// Puts the log (and the servers.json it reads names from) under `root` instead of the
// configuration directory, and forgets the chain state so the next append recovers it
// from the files there. nullopt goes back to the configuration directory. Tests only.
void set_config_root(std::optional<std::filesystem::path> root);
// Replaces the clock the records are stamped with (nullptr restores the system clock).
void set_clock(std::function<std::chrono::system_clock::time_point()> clock);
}  // namespace testing

}  // namespace vornik::policy
