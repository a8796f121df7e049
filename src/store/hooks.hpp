// The seams through which later subsystems (the administrator policy, the action log
// and the vault) join the store. Each member is a std::function filled once at
// start-up by its owner; an empty member has no effect, so the store works on its
// own until they land.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"

namespace vornik::store {

struct StoreHooks {
    // Owner: the policy. The settings the administrator policy forces, as one JSON
    // object (loading the policy on first use). They overlay every effective
    // settings object, and settings_set drops them from its patch. Empty: nothing
    // is forced.
    std::function<Json()> forced_settings;

    // Owner: the action log. Called by settings_set after a successful save with the
    // new effective settings, i.e. apply_action_log_settings(effective, announce =
    // true), so that switching the log on or off is itself recorded. Empty: no-op.
    std::function<void(const Json& effective)> on_settings_saved;

    // Owner: the policy. True when the policy forbids saved passwords: servers_save
    // then drops `password` and `passphrase` silently. Empty: false.
    std::function<bool()> forbid_saved_passwords;

    // Owner: the policy. True when the policy requires the master password before
    // any password is saved. Empty: false.
    std::function<bool()> require_master_password;

    // Owner: the vault. Whether the master password is switched on (vault.json holds
    // an enabled vault), locked or not. servers_save asks it only when
    // require_master_password is true and the profile carries a secret; empty while
    // no vault exists, which counts as "not enabled".
    std::function<bool()> master_password_enabled;

    // Owner: the vault. Seals a secret under the master key for the inner "mk:"
    // layer of a stored secret: nullopt while no master key is in memory (the
    // secret then gets the data-protection layer alone), else the sealed text
    // (without the "mk:" prefix) or the sealing error. Empty: no master key.
    std::function<std::optional<Result<std::string>>(std::string_view secret)> seal_with_master_key;

    // Owner: the vault. Opens the sealed text that followed "mk:" with the master
    // key; an error when no key is in memory or the text does not open. Empty: every
    // "mk:" secret fails to open.
    std::function<Result<std::string>(std::string_view sealed)> open_with_master_key;
};

// The one process-wide set of hooks. Fill it before the first command runs.
StoreHooks& hooks();

// Points app::setup_hooks().effective_settings at load_effective_settings, so that
// start-up reads the settings through the store. Call before setup_app.
void install_setup_hooks();

}  // namespace vornik::store
