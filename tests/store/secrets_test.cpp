#include <gtest/gtest.h>

#include "core/base64.hpp"
#include "store/secrets.hpp"
#include "store_fixture.hpp"

using namespace vornik;
using vornik::test::StoreTest;

namespace {

using StoredSecret = StoreTest;

const char* kPasswordError =
    "секрет «password» не расшифровывается: закрыто хранилище системы или не введён мастер-пароль";

// A stand-in master key for the vault's seam: reversible, and only "open" while set.
void install_fake_master_key(bool* unlocked) {
    store::hooks().seal_with_master_key = [unlocked](std::string_view s) -> std::optional<Result<std::string>> {
        if (!*unlocked) return std::nullopt;
        return Result<std::string>(base64_encode(s));
    };
    store::hooks().open_with_master_key = [unlocked](std::string_view s) -> Result<std::string> {
        if (!*unlocked) return fail("locked");
        auto b = base64_decode(s);
        if (!b) return fail("bad");
        return std::string(b->begin(), b->end());
    };
}

TEST_F(StoredSecret, EmptySecretIsNotStored) { EXPECT_EQ(store::protect_secret("").value(), std::nullopt); }

TEST_F(StoredSecret, ProtectedValueIsBase64AndOpens) {
    auto p = store::protect_secret("pässwörd");
    ASSERT_TRUE(p && *p);
    EXPECT_TRUE(base64_decode(**p));
    EXPECT_FALSE((*p)->starts_with("plain:") || (*p)->starts_with("kr:") || (*p)->starts_with("mk:"));
    EXPECT_EQ(store::unprotect_secret(Json{{"password", **p}}, "password").value(), "pässwörd");
}

TEST_F(StoredSecret, ReadingForms) {
    struct Case {
        const char* what;
        Json entry;
        std::optional<std::string> expected;  // nullopt: no secret
        bool fails;
    };
    const Case cases[] = {
        {"PlainForm", Json{{"password", "plain:" + base64_encode(std::string_view("hi"))}}, "hi", false},
        {"PlainEmpty", Json{{"password", "plain:"}}, "", false},
        {"PlainBadBase64", Json{{"password", "plain:@@"}}, std::nullopt, true},
        {"RefusedForm", Json{{"password", "kr:" + base64_encode(std::string_view("hi"))}}, std::nullopt, true},
        {"MasterKeyWithoutKey", Json{{"password", "mk:abc"}}, std::nullopt, true},
        {"EmptyText", Json{{"password", ""}}, std::nullopt, true},
        {"TwoChars", Json{{"password", "ab"}}, std::nullopt, true},
        {"NotOurBlob", Json{{"password", base64_encode(std::string_view("0123456789012345678901234567890123"))}},
         std::nullopt, true},
        {"NullField", Json{{"password", nullptr}}, std::nullopt, false},
        {"NumberField", Json{{"password", 5}}, std::nullopt, false},
        {"MissingField", Json::object(), std::nullopt, false},
        {"EntryNotObject", Json::array({"x"}), std::nullopt, false},
    };
    for (const auto& c : cases) {
        auto r = store::unprotect_secret(c.entry, "password");
        if (c.fails) {
            ASSERT_FALSE(r) << c.what;
            EXPECT_EQ(r.error().message(), kPasswordError) << c.what;
        } else {
            ASSERT_TRUE(r) << c.what;
            EXPECT_EQ(*r, c.expected) << c.what;
        }
    }
}

TEST_F(StoredSecret, ErrorNamesTheField) {
    auto r = store::unprotect_secret(Json{{"passphrase", "kr:x"}}, "passphrase");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "секрет «passphrase» не расшифровывается: закрыто хранилище системы или не введён мастер-пароль");
}

TEST_F(StoredSecret, MasterKeyLayerOpensOnlyWhileUnlocked) {
    bool unlocked = true;
    install_fake_master_key(&unlocked);
    auto with_key = *store::protect_secret("under-mk");
    unlocked = false;
    auto without_key = *store::protect_secret("no-mk");
    EXPECT_FALSE(store::unprotect_secret(Json{{"password", *with_key}}, "password"));
    EXPECT_EQ(store::unprotect_secret(Json{{"password", *without_key}}, "password").value(), "no-mk");
    unlocked = true;
    EXPECT_EQ(store::unprotect_secret(Json{{"password", *with_key}}, "password").value(), "under-mk");
    // The outer layer still hides the inner "mk:" text.
    EXPECT_FALSE(base64_decode(*with_key).value().empty());
    // A bare "mk:" value and a clear value holding "mk:" open through the key.
    std::string sealed = base64_encode(std::string_view("bare"));
    EXPECT_EQ(store::unprotect_secret(Json{{"password", "mk:" + sealed}}, "password").value(), "bare");
    EXPECT_EQ(store::unprotect_secret(Json{{"password", "plain:" + base64_encode("mk:" + sealed)}}, "password").value(),
              "bare");
}

TEST_F(StoredSecret, SealingFailureIsReported) {
    store::hooks().seal_with_master_key = [](std::string_view) -> std::optional<Result<std::string>> {
        return Result<std::string>(fail("Шифрование не удалось"));
    };
    auto r = store::protect_secret("x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "не зашифровать секрет: Шифрование не удалось");
}

TEST_F(StoredSecret, ACopiedConfigurationDoesNotOpenUnderAnotherKey) {
    auto p = *store::protect_secret("pw");
    // Another user's data home holds another key: the same secrets.json value fails.
    test::TempDir elsewhere;
    ::setenv("XDG_DATA_HOME", elsewhere.path().c_str(), 1);
    EXPECT_FALSE(store::unprotect_secret(Json{{"password", *p}}, "password"));
}

}  // namespace
