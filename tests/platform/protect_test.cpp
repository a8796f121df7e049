#include <sys/stat.h>

#include <thread>

#include <gtest/gtest.h>

#include "platform/protect.hpp"
#include "support/temp_dir.hpp"

using namespace vornik;
using platform::ProtectScope;

namespace {

std::vector<unsigned char> bytes(std::string_view s) { return {s.begin(), s.end()}; }

ProtectScope scope_in(const test::TempDir& t, std::uint32_t uid = 1000, std::string machine = "m1") {
    return ProtectScope{t / "keys/user.key", uid, std::move(machine)};
}

TEST(Protect, RoundTripAndNoClearText) {
    test::TempDir t;
    auto s = scope_in(t);
    auto blob = platform::protect_data(bytes("hunter2-secret"), s);
    ASSERT_TRUE(blob) << blob.error().message();
    std::string raw(blob->begin(), blob->end());
    EXPECT_EQ(raw.find("hunter2"), std::string::npos);
    auto back = platform::unprotect_data(*blob, s);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, bytes("hunter2-secret"));
    EXPECT_TRUE(platform::unprotect_data(*platform::protect_data({}, s), s).value().empty());
}

TEST(Protect, SameDataTwiceGivesDifferentBlobs) {
    test::TempDir t;
    auto s = scope_in(t);
    EXPECT_NE(*platform::protect_data(bytes("x"), s), *platform::protect_data(bytes("x"), s));
}

TEST(Protect, KeyFileIsPrivateInAPrivateFolderAndLeavesNoTemporary) {
    test::TempDir t;
    ASSERT_TRUE(platform::protect_data(bytes("x"), scope_in(t)));
    struct stat st{};
    ASSERT_EQ(::stat((t / "keys").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700);
    ASSERT_EQ(::stat((t / "keys/user.key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600);
    EXPECT_EQ(st.st_size, 32);
    int entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(t / "keys")) ++entries;
    EXPECT_EQ(entries, 1);
}

TEST(Protect, ABlobOpensOnlyInItsOwnScope) {
    test::TempDir t, other;
    auto blob = *platform::protect_data(bytes("pw"), scope_in(t, 1000, "m1"));
    struct Case {
        const char* what;
        ProtectScope scope;
    };
    const Case cases[] = {
        {"OtherUser", scope_in(t, 1001, "m1")},
        {"OtherMachine", scope_in(t, 1000, "m2")},
        {"NoMachineId", scope_in(t, 1000, "")},
        {"MissingKeyFile", scope_in(other, 1000, "m1")},
    };
    for (const auto& c : cases) EXPECT_FALSE(platform::unprotect_data(blob, c.scope)) << c.what;
    // Opening with a missing key must not create one.
    EXPECT_FALSE(std::filesystem::exists(other / "keys/user.key"));
}

TEST(Protect, AnyChangedByteFails) {
    test::TempDir t;
    auto s = scope_in(t);
    auto blob = *platform::protect_data(bytes("secret"), s);
    for (std::size_t i = 0; i < blob.size(); ++i) {
        auto changed = blob;
        changed[i] ^= 0x01;
        EXPECT_FALSE(platform::unprotect_data(changed, s)) << "byte " << i;
    }
    auto cut = blob;
    cut.pop_back();
    EXPECT_FALSE(platform::unprotect_data(cut, s));
    EXPECT_FALSE(platform::unprotect_data({}, s));
}

TEST(Protect, ConcurrentFirstUseAgreesOnOneKey) {
    test::TempDir t;
    auto s = scope_in(t);
    std::vector<std::vector<unsigned char>> blobs(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < blobs.size(); ++i)
        threads.emplace_back([&, i] { blobs[i] = platform::protect_data(bytes("k"), s).value(); });
    for (auto& th : threads) th.join();
    for (const auto& b : blobs) EXPECT_TRUE(platform::unprotect_data(b, s));
}

TEST(Protect, CurrentScopeKeepsTheKeyUnderTheDataHome) {
    test::TempDir t;
    ::setenv("XDG_DATA_HOME", t.path().c_str(), 1);
    auto s = ProtectScope::current();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->key_file, t / "vornik/protect/user.key");
    EXPECT_EQ(s->uid, ::getuid());
}

}  // namespace
