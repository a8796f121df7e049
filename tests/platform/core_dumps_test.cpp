#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/resource.h>

#include "platform/core_dumps.hpp"

namespace {

// The release programs call this first thing; a crash then leaves no core file
// holding a master key or an opened password.
TEST(CoreDumps, TheProcessBecomesNonDumpableWithNoCoreLimit) {
    ASSERT_TRUE(vornik::platform::forbid_core_dumps());
    EXPECT_EQ(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 0);
    rlimit core{};
    ASSERT_EQ(::getrlimit(RLIMIT_CORE, &core), 0);
    EXPECT_EQ(core.rlim_cur, 0u);
    EXPECT_EQ(core.rlim_max, 0u);
}

}  // namespace
