// Settings: the stored object of settings.json over 25 built-in defaults, with the
// administrator policy's forced keys on top. Every native reader uses
// load_effective_settings.
#pragma once

#include "app/app_state.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "store/json_store.hpp"

namespace vornik::store {

// The 25 defaults.
Json default_settings();

// The effective settings: defaults, overlaid by the stored object, repaired, with the
// forced settings on top. A damaged file gives the defaults with `offline` true.
Json load_effective_settings();

// The settings before the policy overlay for one reading of settings.json.
Json settings_with_defaults(const JsonFileLoad& stored);

// Copies the forced settings into `settings` when it is an object.
void apply_policy_settings(Json& settings);

// Applies `patch` (locked keys dropped), clamps sftpConcurrency, saves the whole
// merged object and returns the effective settings. A damaged settings.json is
// reported and left untouched. No live effects (backup import uses this).
Result<Json> apply_settings_patch(Json patch);

// apply_settings_patch, then the live effects: the action-log hook, and the new
// transfer limit stored in `state` with every waiting transfer woken.
Result<Json> settings_set(app::AppState& state, Json patch);

}  // namespace vornik::store
