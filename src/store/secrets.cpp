#include "store/secrets.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "core/base64.hpp"
#include "core/utf8.hpp"
#include "platform/protect.hpp"
#include "store/hooks.hpp"

namespace vornik::store {

namespace {

constexpr std::string_view kPlain = "plain:";
constexpr std::string_view kRefused = "kr:";
constexpr std::string_view kMasterKey = "mk:";

// A text whose bytes are wiped when it goes out of scope.
struct WipedText {
    std::string text;
    ~WipedText() { OPENSSL_cleanse(text.data(), text.size()); }
};

std::string bytes_to_text(std::vector<unsigned char>& bytes) {
    std::string s(bytes.begin(), bytes.end());
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return s;
}

}  // namespace

Result<std::optional<std::string>> protect_secret(std::string_view secret) {
    if (secret.empty()) return std::optional<std::string>{};
    WipedText inner;
    std::optional<Result<std::string>> sealed;
    if (const auto& seal = hooks().seal_with_master_key) sealed = seal(secret);
    if (sealed) {
        if (!*sealed) return fail(fmt::format("не зашифровать секрет: {}", sealed->error().message()));
        inner.text = std::string(kMasterKey) + **sealed;
    } else {
        inner.text = std::string(secret);
    }
    auto blob = platform::protect_data(std::span(reinterpret_cast<const unsigned char*>(inner.text.data()), inner.text.size()));
    if (!blob) return fail("хранилище секретов системы не приняло пароль - он не сохранён");
    return std::optional<std::string>(base64_encode(*blob));
}

Result<std::optional<std::string>> unprotect_secret(const Json& entry, std::string_view field) {
    auto stored = member_string(entry, field);
    if (!stored) return std::optional<std::string>{};
    const std::string& s = *stored;
    auto refuse = [&] {
        return fail(fmt::format(
            "секрет «{}» не расшифровывается: закрыто хранилище системы или не введён мастер-пароль", field));
    };

    WipedText t;
    if (s.starts_with(kPlain)) {
        auto bytes = base64_decode(std::string_view(s).substr(kPlain.size()));
        if (!bytes) return refuse();
        t.text = bytes_to_text(*bytes);
    } else if (s.starts_with(kRefused)) {
        return refuse();
    } else if (s.starts_with(kMasterKey)) {
        t.text = s;
    } else {
        auto blob = base64_decode(s);
        if (!blob) return refuse();
        auto opened = platform::unprotect_data(*blob);
        if (!opened) return refuse();
        t.text = bytes_to_text(*opened);
    }
    if (!is_valid_utf8(t.text)) return refuse();

    if (t.text.starts_with(kMasterKey)) {
        const auto& open = hooks().open_with_master_key;
        if (!open) return refuse();
        auto clear = open(std::string_view(t.text).substr(kMasterKey.size()));
        if (!clear) return refuse();
        return std::optional<std::string>(std::move(*clear));
    }
    return std::optional<std::string>(t.text);
}

}  // namespace vornik::store
