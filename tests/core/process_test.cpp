#include <gtest/gtest.h>

#include "core/process.hpp"

using namespace vornik;
using namespace std::chrono_literals;

namespace {

TEST(Process, CapturesBothStreamsAndTheExitCode) {
    auto r = run_capture({"/bin/sh", "-c", "printf out; printf err >&2; exit 3"});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->out, "out");
    EXPECT_EQ(r->err, "err");
    EXPECT_EQ(r->code, 3);
}

TEST(Process, FeedsStandardInput) {
    std::string big(1 << 20, 'x');  // more than a pipe holds: input and output must interleave
    auto r = run_capture({"cat"}, big);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->out.size(), big.size());
}

TEST(Process, TimeoutKillsTheChild) {
    auto r = run_capture({"sleep", "30"}, {}, 100ms);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->timed_out);
    EXPECT_EQ(r->code, 128 + 9);
}

TEST(Process, MissingProgramIsAnErrorValue) {
    auto r = Child::spawn({"/nonexistent/program"});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("(os error 2)"), std::string::npos);
}

TEST(Process, KillReachesTheWholeNewGroup) {
    SpawnOptions o;
    o.group = ProcessGroup::New;
    auto c = Child::spawn({"/bin/sh", "-c", "sleep 30 & sleep 30; true"}, o);
    ASSERT_TRUE(c);
    c->kill(9);
    EXPECT_EQ(c->wait(), 128 + 9);
}

TEST(Process, ChildSeesOnlyItsThreeStreams) {
    auto r = run_capture({"/bin/sh", "-c", "ls /proc/self/fd | wc -l"});
    ASSERT_TRUE(r);
    // 0, 1, 2 and the descriptor ls opens for the listing itself.
    EXPECT_EQ(std::stoi(r->out), 4);
}

}  // namespace
