#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/app_state.hpp"
#include "app/cancel_registry.hpp"
#include "app/lock.hpp"

using namespace vornik;
using namespace vornik::app;
using namespace std::chrono_literals;

namespace {

TEST(InitialTransferLimit, ClampsOnlyNonNegativeIntegers) {
    const std::pair<Json, std::uint64_t> cases[] = {
        {0, 1}, {3, 3}, {8, 8}, {9, 8}, {100, 8}, {-1, 4}, {2.5, 4}, {"4", 4}, {nullptr, 4},
    };
    for (const auto& [v, want] : cases) EXPECT_EQ(initial_transfer_limit(Json{{"sftpConcurrency", v}}), want) << v;
    EXPECT_EQ(initial_transfer_limit(Json::object()), 4u);
}

TEST(LockOrRecover, APoisonedValueIsTakenOverCountedAndReportedEveryTime) {
    Guarded<std::map<std::string, int>> reg;
    try {
        auto g = lock_or_recover(reg);
        (*g)["half"] = 1;
        throw std::runtime_error("holder fails mid-update");
    } catch (const std::runtime_error&) {
    }
    ASSERT_TRUE(reg.poisoned());
    auto before = poisoned_lock_count();
    testing::internal::CaptureStderr();
    {
        auto g = lock_or_recover(reg);
        EXPECT_EQ(g->at("half"), 1);  // the data as the failed holder left it
    }
    { auto g = lock_or_recover(reg); }
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(poisoned_lock_count(), before + 2);
    EXPECT_NE(err.find(fmt::format("замок отравлен ({}): состояние осталось от прерванной паникой правки", before + 1)),
              std::string::npos);
    EXPECT_NE(err.find(fmt::format("замок отравлен ({})", before + 2)), std::string::npos);

    auto silent_before = poisoned_lock_count();
    { auto g = reg.lock_silently(); }
    EXPECT_EQ(poisoned_lock_count(), silent_before);
}

TEST(CancelRegistry, CancelAndPrefixRules) {
    CancelRegistry r;
    auto a = r.register_key("s1:docker-logs:c1");
    auto b = r.register_key("s1:docker-logs:c2");
    auto c = r.register_key("s2:docker-logs:c1");
    auto d = r.register_key("s1:compose-logs:f:svc");
    r.cancel_job("nobody");  // unknown keys are accepted
    r.cancel_jobs_with_prefix("s1:docker-logs:");
    EXPECT_TRUE(a.watch.cancelled());
    EXPECT_TRUE(b.watch.cancelled());
    EXPECT_FALSE(c.watch.done());
    EXPECT_FALSE(d.watch.done());
    // A prefix longer than a key it starts like does not match it.
    r.cancel_jobs_with_prefix("s2:docker-logs:c1:extra");
    EXPECT_FALSE(c.watch.done());
    // Cancelling leaves the entries for their jobs to remove.
    EXPECT_EQ(r.size(), 4u);
    r.cancel_jobs_with_prefix("");
    EXPECT_TRUE(c.watch.cancelled());
    EXPECT_TRUE(d.watch.cancelled());
}

TEST(CancelRegistry, CancelBeforeTheJobWaitsStopsItWhenItWaits) {
    CancelRegistry r;
    auto reg = r.register_key("multi-exec");
    r.cancel_job("multi-exec");
    EXPECT_TRUE(reg.watch.wait_for(0ms));
}

TEST(CancelRegistry, ReplacementClosesTheOldJobButItsEndKeepsTheNewOne) {
    CancelRegistry r;
    auto first = r.register_key("run-1");
    auto second = r.register_key("run-1");
    EXPECT_TRUE(first.watch.closed());
    EXPECT_FALSE(second.watch.done());
    // The earlier job ends and unregisters: the later job's entry must survive.
    r.unregister_key("run-1", first.token);
    EXPECT_FALSE(second.watch.done());
    EXPECT_EQ(r.size(), 1u);
    r.cancel_job("run-1");
    EXPECT_TRUE(second.watch.cancelled());
    r.unregister_key("run-1", second.token);
    EXPECT_EQ(r.size(), 0u);
    EXPECT_TRUE(second.watch.closed());
}

TEST(CancelRegistry, ConcurrentRegisterAndCancel) {
    CancelRegistry r;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i) {
                auto key = fmt::format("s{}:docker-logs:{}", t, i);
                auto reg = r.register_key(key);
                r.cancel_jobs_with_prefix(fmt::format("s{}:", t));
                EXPECT_TRUE(reg.watch.cancelled());
                r.unregister_key(key, reg.token);
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(r.size(), 0u);
}

}  // namespace
