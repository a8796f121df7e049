// The profile's two start-up guards: one process at a time (the lock on
// "vornik.lock") and only a build that understands the profile's layout
// ("schema.json").
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "host/host.hpp"

namespace vornik::app {

inline constexpr int kCurrentSchemaVersion = 1;

struct LockTiming {
    std::chrono::milliseconds give_up_after{2000};  // how long a held profile is retried
    std::chrono::milliseconds retry_every{100};
};

enum class LockOutcome {
    Locked,        // this process holds the profile now
    Unavailable,   // the lock could not be tried; reported, start-up goes on without it
    HeldElsewhere  // another process kept the profile for the whole retry window
};

// Tries the lock until it is free or the timing gives up. On Locked the open
// descriptor is kept for the rest of the process. Diagnostics go to standard error.
LockOutcome try_lock_profile(const std::filesystem::path& dir, const LockTiming& timing = {});

// The start-up step: takes the lock, or, when another process holds the profile,
// shows the refusal and ends the process at once with exit code 0. Returns Locked or
// Unavailable (start-up goes on, but the profile may be another process's too).
LockOutcome acquire_profile_lock(host::Host& host, const std::filesystem::path& dir);

// The refusal text shown when the profile is in use.
std::string profile_in_use_text(const std::filesystem::path& dir);

// Checks schema.json: writes it for a new profile, refuses a newer schema, copies an
// older profile into backups and refuses it (there is no migration step yet).
// Returns the error text after showing it, or nothing when start-up may go on.
std::optional<std::string> check_profile_schema(host::Host& host, const std::filesystem::path& dir);

// The same check without the dialog; the error text when start-up must stop.
std::optional<std::string> evaluate_profile_schema(const std::filesystem::path& dir);

// Writes {"app": "1.5.4", "version": 1} with a plain create-or-truncate write.
std::optional<std::string> write_schema_file(const std::filesystem::path& dir);

// Copies the top-level regular files into backups/pre-schema-{version}-{unix seconds}.
Result<std::filesystem::path> backup_profile_files(const std::filesystem::path& dir, std::uint64_t version);

// The next schema version after `version`, or why there is none.
Result<std::uint64_t> migration_step(std::uint64_t version);

}  // namespace vornik::app
