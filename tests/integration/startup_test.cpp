// The real program started twice on one profile, and on profiles it must refuse.
#include <gtest/gtest.h>

#include "core/process.hpp"
#include "support/paths.hpp"
#include "support/temp_dir.hpp"

using namespace vornik;
using namespace std::chrono_literals;

namespace {

// The windowless build of the same start-up; the desktop program's own start is
// covered by the e2e tests under a virtual display.
const std::string kProgram = test::program_path("vornik-headless");

SpawnOptions with_profile(const test::TempDir& dir) {
    SpawnOptions o;
    o.env["VORNIK_CONFIG_DIR"] = dir.path().string();
    return o;
}

// Reads the program's standard error until it says it is set up.
void wait_until_running(Child& program) {
    std::string banner;
    char buf[512];
    while (banner.find("running") == std::string::npos) {
        ssize_t n = ::read(program.stderr_pipe().get(), buf, sizeof buf);
        ASSERT_GT(n, 0) << banner;
        banner.append(buf, static_cast<std::size_t>(n));
    }
}

TEST(StartUp, SecondInstanceOnTheSameProfileExitsZeroAfterRetrying) {
    test::TempDir dir;
    auto first = Child::spawn({kProgram}, with_profile(dir));
    ASSERT_TRUE(first) << first.error().message();
    // Wait until the first one holds the profile (it prints once set up).
    ASSERT_NO_FATAL_FAILURE(wait_until_running(*first));
    auto start = std::chrono::steady_clock::now();
    auto second = run_capture({kProgram}, {}, 20s, with_profile(dir));
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(second);
    EXPECT_EQ(second->code, 0);
    EXPECT_NE(second->err.find("Vornik уже запущен"), std::string::npos);
    EXPECT_NE(second->err.find(dir.path().string()), std::string::npos);
    EXPECT_GE(took, 1900ms);
    // The first is not disturbed.
    EXPECT_FALSE(first->try_wait());
    first->kill(SIGTERM);
    EXPECT_EQ(first->wait(), 0);
}

// An interrupted write's temporary is removed at start-up only while the profile's
// lock is ours: without it another process may be writing that temporary right now.
TEST(StartUp, TemporariesAreRemovedOnlyUnderTheProfileLock) {
    struct Case {
        const char* name;
        bool lock_usable;
        bool temporary_stays;
    };
    const Case cases[] = {
        {"lock taken", true, false},
        {"lock unavailable", false, true},
    };
    const std::string temporary = ".secrets.json.tmp-0123456789abcdef0123456789abcdef";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        dir.write(temporary, "half a write");
        if (!c.lock_usable) std::filesystem::create_directory(dir / "vornik.lock");  // cannot be opened for writing
        auto program = Child::spawn({kProgram}, with_profile(dir));
        ASSERT_TRUE(program) << program.error().message();
        ASSERT_NO_FATAL_FAILURE(wait_until_running(*program));
        EXPECT_EQ(std::filesystem::exists(dir / temporary), c.temporary_stays);
        program->kill(SIGTERM);
        EXPECT_EQ(program->wait(), 0);
    }
}

TEST(StartUp, NewerSchemaEndsTheProgramAndChangesNoFile) {
    test::TempDir dir;
    dir.write("schema.json", "{\"version\": 2}");
    auto r = run_capture({kProgram}, {}, 20s, with_profile(dir));
    ASSERT_TRUE(r);
    EXPECT_NE(r->code, 0);
    EXPECT_NE(r->err.find("Vornik - профиль несовместим"), std::string::npos);
    EXPECT_EQ(dir.read("schema.json"), "{\"version\": 2}");
}

}  // namespace
