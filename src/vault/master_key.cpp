#include "vault/master_key.hpp"

#include "app/lock.hpp"
#include "store/hooks.hpp"
#include "store/json_store.hpp"
#include "store/secrets.hpp"
#include "store/servers.hpp"
#include "vault/vault.hpp"

namespace vornik::vault {

namespace {

// The one master key of the process; held only for the copy in or out.
app::Guarded<std::optional<SecretKey>>& master_key_slot() {
    static app::Guarded<std::optional<SecretKey>> slot;
    return slot;
}

constexpr std::string_view kFields[] = {"password", "passphrase"};

}  // namespace

PlainSecrets::~PlainSecrets() {
    if (password) wipe(*password);
    if (passphrase) wipe(*passphrase);
}

std::optional<SecretKey> current_master_key() {
    auto g = app::lock_or_recover(master_key_slot());
    return *g;
}

void set_master_key(std::optional<SecretKey> key) {
    auto g = app::lock_or_recover(master_key_slot());
    // Assigning over the old value runs its destructor, which wipes the old bytes.
    g->reset();
    *g = std::move(key);
}

Result<PlainSecretsMap> load_plain_secrets() {
    auto load = store::load_json_file(store::kSecretsFile);
    if (load.is_error()) return fail(load.error());
    PlainSecretsMap out;
    if (!load.is_value() || !load.value().is_object()) return out;
    for (const auto& [id, entry] : load.value().items()) {
        PlainSecrets s;
        s.password = VORNIK_TRY(store::unprotect_secret(entry, kFields[0]));
        s.passphrase = VORNIK_TRY(store::unprotect_secret(entry, kFields[1]));
        out.emplace(id, std::move(s));
    }
    return out;
}

Result<Unit> reprotect_secrets(const PlainSecretsMap& secrets) {
    // Held across the read-modify-write so that a server saved meanwhile from this
    // process cannot interleave with the rewrite.
    store::FileLock lock(store::kSecretsFile);
    auto load = store::load_json_file(store::kSecretsFile);
    if (load.is_error()) return fail(load.error());
    Json file = load.is_value() ? std::move(load.value()) : Json::object();

    std::map<std::string, Json> rebuilt;
    for (const auto& [id, plain] : secrets) {
        Json entry = Json::object();
        const std::optional<std::string>* values[] = {&plain.password, &plain.passphrase};
        for (int i = 0; i < 2; ++i) {
            if (!*values[i]) continue;
            auto stored = VORNIK_TRY(store::protect_secret(**values[i]));
            if (stored) entry[std::string(kFields[i])] = std::move(*stored);
        }
        rebuilt.emplace(id, std::move(entry));
    }
    if (file.is_object()) {
        for (auto& [id, entry] : rebuilt) file[id] = std::move(entry);
    }
    return store::save_json_file(store::kSecretsFile, file);
}

void install_store_hooks() {
    auto& h = store::hooks();
    h.master_password_enabled = [] { return read_vault_file().has_value(); };
    h.seal_with_master_key = [](std::string_view secret) -> std::optional<Result<std::string>> {
        auto key = current_master_key();
        if (!key) return std::nullopt;
        return encrypt_with_key(secret, *key);
    };
    h.open_with_master_key = [](std::string_view sealed) -> Result<std::string> {
        auto key = current_master_key();
        if (!key) return fail("мастер-пароль не введён");
        return decrypt_with_key(sealed, *key);
    };
}

}  // namespace vornik::vault
