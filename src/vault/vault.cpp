#include "vault/vault.hpp"

#include <array>
#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "core/base64.hpp"
#include "core/random.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "policy/policy.hpp"
#include "store/config_dir.hpp"
#include "store/json_store.hpp"
#include "vault/master_key.hpp"

namespace vornik::vault {

namespace {

static_assert(kVaultCheckText.size() == 17);

constexpr std::size_t kMinPasswordChars = 12;
constexpr std::size_t kMinDistinctChars = 4;
constexpr std::size_t kVaultSaltSize = 16;

// Ten of the passwords tried first by every guessing tool, long enough to pass the
// length rule, all in lower case.
constexpr std::array<std::string_view, 10> kCommonPasswords = {
    "123456789012", "1234567890123", "password1234", "qwerty123456", "qwertyuiop123",
    "1q2w3e4r5t6y", "iloveyou1234", "admin1234567", "passwordpassword", "йцукенгшщзхъ",
};

Json ok() { return Json{{"ok", true}}; }
Json refused(std::string error) { return Json{{"error", std::move(error)}, {"ok", false}}; }

// The characters of a UTF-8 text, each as its own byte sequence.
std::vector<std::string_view> characters(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (std::size_t i = 1; i <= s.size(); ++i) {
        if (i == s.size() || (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
            out.push_back(s.substr(start, i - start));
            start = i;
        }
    }
    return out;
}

std::optional<std::string> password_rule_violation(std::string_view password) {
    auto chars = characters(password);
    if (chars.size() < kMinPasswordChars)
        return fmt::format("Мастер-паролем закрыты все сохранённые доступы, поэтому он должен быть длиннее: минимум {} "
                           "символов (сейчас {}). Требований к спецсимволам нет - длинная фраза из нескольких слов "
                           "подходит лучше короткой мешанины.",
                           kMinPasswordChars, chars.size());
    std::string lowered = text::to_lower(password);
    for (auto common : kCommonPasswords) {
        if (lowered == common) return std::string("Этот пароль есть в списке самых подбираемых. Возьмите фразу, которую не угадать.");
    }
    std::set<std::string_view> distinct(chars.begin(), chars.end());
    if (distinct.size() < kMinDistinctChars)
        return std::string("Слишком мало разных символов - такой пароль перебирается почти мгновенно.");
    return std::nullopt;
}

std::uint64_t narrowed_or(const Json& kdf, std::string_view key, std::uint64_t mask, std::uint64_t fallback) {
    const Json* v = find_member(kdf, key);
    if (!v) return fallback;
    auto n = as_unsigned_integer(*v);
    return n ? (*n & mask) : fallback;
}

void remove_vault_file() {
    std::error_code ec;
    std::filesystem::remove(store::config_dir() / kVaultFile, ec);  // a failed deletion is ignored
}

}  // namespace

std::optional<Json> read_vault_file() {
    auto load = store::load_json_file(kVaultFile);
    if (!load.is_value()) return std::nullopt;
    const Json& v = load.value();
    const Json* enabled = find_member(v, "enabled");
    if (!enabled || !enabled->is_boolean() || !enabled->get<bool>()) return std::nullopt;
    return std::move(load.value());
}

KdfParams read_kdf_params(const Json& vault) {
    const Json* kdf = find_member(vault, "kdf");
    if (!kdf || !kdf->is_object()) return kLegacyKdf;
    KdfParams p;
    p.log_n = static_cast<std::uint8_t>(narrowed_or(*kdf, "logN", 0xFF, 14));
    p.r = static_cast<std::uint32_t>(narrowed_or(*kdf, "r", 0xFFFFFFFFu, 8));
    p.p = static_cast<std::uint32_t>(narrowed_or(*kdf, "p", 0xFFFFFFFFu, 1));
    return p;
}

std::optional<SecretKey> check_vault_password(const Json& vault, std::string_view password) {
    std::string salt_text = member_string(vault, "salt").value_or("");
    std::string verifier = member_string(vault, "verifier").value_or("");
    auto salt = base64_decode(salt_text);
    if (!salt) return std::nullopt;
    auto key = derive_key(password, *salt, read_kdf_params(vault));
    if (!key) return std::nullopt;
    auto opened = decrypt_with_key(verifier, *key);
    if (!opened) return std::nullopt;
    bool right = *opened == kVaultCheckText;
    wipe(*opened);
    if (!right) return std::nullopt;
    return std::move(*key);
}

Json vault_status() {
    bool enabled = read_vault_file().has_value();
    bool locked = enabled && !current_master_key().has_value();
    return Json{{"enabled", enabled}, {"locked", locked}};
}

bool unlock_vault(std::string_view password) {
    auto vault = read_vault_file();
    if (!vault) return false;
    auto key = check_vault_password(*vault, password);
    if (!key) return false;
    set_master_key(std::move(key));
    return true;
}

Json enable_vault(std::string_view password) {
    if (read_vault_file()) return refused("Мастер-пароль уже включён");
    if (auto why = password_rule_violation(password)) return refused(std::move(*why));

    auto secrets = load_plain_secrets();
    if (!secrets) return refused(secrets.error().message());

    std::array<unsigned char, kVaultSaltSize> salt;
    random_bytes(salt);
    auto key = derive_key(password, salt, kCurrentKdf);
    if (!key) return refused(key.error().message());
    auto verifier = encrypt_with_key(kVaultCheckText, *key);
    if (!verifier) return refused(verifier.error().message());

    Json file{{"enabled", true},
              {"kdf", {{"logN", kCurrentKdf.log_n}, {"p", kCurrentKdf.p}, {"r", kCurrentKdf.r}}},
              {"salt", base64_encode(salt)},
              {"verifier", *verifier}};
    // Written whole through a temporary sibling: a crash half-way through a plain
    // truncate-and-write would leave no verifier, and every secret sealed under the
    // master key would be lost with it.
    if (auto saved = store::save_json_file(kVaultFile, file); !saved) return refused(saved.error().message());

    set_master_key(*key);
    if (auto done = reprotect_secrets(*secrets); !done) {
        set_master_key(std::nullopt);
        remove_vault_file();
        return refused(done.error().message());
    }
    return ok();
}

std::optional<Json> disable_refused_by_policy() {
    if (policy::admin_policy().require_master_password)
        return refused("Мастер-пароль обязателен по политике администратора");
    return std::nullopt;
}

Json disable_vault(std::string_view password) {
    auto vault = read_vault_file();
    if (!vault) return refused("Мастер-пароль не задан");
    auto key = check_vault_password(*vault, password);
    if (!key) return refused("Неверный пароль");

    set_master_key(*key);
    auto secrets = load_plain_secrets();
    if (!secrets) return refused(secrets.error().message());  // stays on and unlocked
    set_master_key(std::nullopt);
    if (auto done = reprotect_secrets(*secrets); !done) {
        set_master_key(*key);
        return refused(done.error().message());
    }
    remove_vault_file();
    return ok();
}

}  // namespace vornik::vault
