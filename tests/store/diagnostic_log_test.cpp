// The diagnostic log: stamped lines, rotation past 8 MiB, stamps in UTC.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "store/diagnostic_log.hpp"
#include "support/temp_dir.hpp"

using namespace vornik;

namespace {
std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}
}  // namespace

TEST(DiagnosticLog, StampIsUtcWholeSecondsAndNeverBeforeTheEpoch) {
    using namespace std::chrono;
    // 2025-01-02 03:04:05.999 UTC = 1735787045.999 s since the epoch (date -u -d @1735787045).
    auto at = system_clock::time_point(milliseconds(1735787045999LL));
    EXPECT_EQ(store::format_log_timestamp(at), "20250102-030405");
    EXPECT_EQ(store::format_log_timestamp(system_clock::time_point(seconds(-5))), "19700101-000000");
    EXPECT_EQ(store::format_log_timestamp(system_clock::time_point(seconds(951782400))), "20000229-000000");
}

TEST(DiagnosticLog, CreatesTheFolderAppendsLinesAndRotatesPastTheLimit) {
    test::TempDir dir;
    auto logs = dir.path() / "logs";
    store::append_diagnostic_log_in(logs, "x");
    store::append_diagnostic_log_in(logs, "");
    auto text = slurp(logs / "rdp.log");
    ASSERT_EQ(text.size(), 18u + 17u);  // stamp, space, message, line break
    EXPECT_EQ(text.substr(15, 3), " x\n");
    EXPECT_EQ(text.substr(18 + 15), " \n");
    // Exactly at the limit: still appended. One byte over: moved aside first.
    std::filesystem::resize_file(logs / "rdp.log", store::kDiagnosticLogLimit);
    store::append_diagnostic_log_in(logs, "at");
    EXPECT_FALSE(std::filesystem::exists(logs / "rdp.log.1"));
    store::append_diagnostic_log_in(logs, "over");
    EXPECT_TRUE(std::filesystem::exists(logs / "rdp.log.1"));
    auto fresh = slurp(logs / "rdp.log");
    EXPECT_EQ(fresh.substr(15), " over\n");
}

TEST(DiagnosticLog, ConcurrentCallersPastTheLimitRotateOnceAndTheFolderIsPrivate) {
    test::TempDir dir;
    auto logs = dir.path() / "logs";
    store::append_diagnostic_log_in(logs, "first");
    EXPECT_EQ(std::filesystem::status(logs).permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_all);
    std::filesystem::resize_file(logs / "rdp.log", store::kDiagnosticLogLimit + 1);
    std::vector<std::thread> callers;
    for (int i = 0; i < 8; ++i) callers.emplace_back([&logs, i] { store::append_diagnostic_log_in(logs, fmt::format("c{}", i)); });
    for (auto& t : callers) t.join();
    // The full generation survives: no later caller moved a short file over it.
    EXPECT_EQ(std::filesystem::file_size(logs / "rdp.log.1"), store::kDiagnosticLogLimit + 1);
    EXPECT_EQ(slurp(logs / "rdp.log").size(), 8u * 19u);
}
