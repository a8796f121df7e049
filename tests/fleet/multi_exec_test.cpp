// The multi-server run's own rules: limits, the output tail, the log outcome and the
// driver's order, bound and stop, with hosts that answer at once.
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include <string>
#include <vector>

#include "fleet/multi_exec.hpp"
#include "store/store_fixture.hpp"
#include "ssh/tail_buffer.hpp"
#include "support/run_co.hpp"

using namespace vornik;
using vornik::test::run_co;

namespace {

TEST(FleetLimits, ArgumentsAreHeldToTheirRanges) {
    struct Case {
        std::optional<std::uint64_t> concurrency, timeout;
        std::uint64_t want_concurrency, want_timeout;
    };
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, 4, 120}, {0, 0, 1, 1},          {100, 5000, 64, 3600},
        {64, 3600, 64, 3600},                 {7, 30, 7, 30},         {UINT64_MAX, UINT64_MAX, 64, 3600},
    };
    for (const auto& c : cases) {
        auto l = fleet::effective_limits(c.concurrency, c.timeout);
        EXPECT_EQ(l.concurrency, c.want_concurrency);
        EXPECT_EQ(l.timeout_sec, c.want_timeout);
    }
}

TEST(FleetOutput, KeepsTheTrueTailAndCountsEveryByte) {
    // The tail as the buffer keeps it, fed in uneven pieces or in one piece past the cap.
    auto kept = [](const std::string& whole, std::size_t piece) {
        ssh::TailBuffer b(fleet::kOutputTail);
        for (std::size_t i = 0; i < whole.size(); i += piece) b.append(std::string_view(whole).substr(i, piece));
        auto total = b.total();
        return std::pair{b.take(), total};
    };
    std::string ya;
    for (int i = 0; i < 150000; ++i) ya += "я";
    struct Case {
        std::string whole;
        std::string want;
        bool cut;
    };
    const std::string small = "hello\n";
    const std::string exact(fleet::kOutputTail, 'a');
    std::string ascii;
    for (int i = 0; i < 300000; ++i) ascii += static_cast<char>('a' + i % 26);
    const std::string odd = "x" + ya + "x";  // 300002 bytes: the cut falls inside a "я"
    std::string odd_tail;
    for (int i = 0; i < 131071; ++i) odd_tail += "я";
    odd_tail += "x";
    const std::vector<Case> cases = {
        {small, small, false},
        {exact, exact, false},
        {ascii, "… (начало обрезано, всего 300000 Б)\n" + ascii.substr(300000 - fleet::kOutputTail), true},
        {odd, "… (начало обрезано, всего 300002 Б)\n" + odd_tail, true},
        {"ok\xff", "ok\xef\xbf\xbd", false},
    };
    for (const auto& c : cases) {
        for (std::size_t piece : {std::size_t{7777}, std::size_t{65536}, c.whole.size()}) {
            auto [tail, total] = kept(c.whole, piece);
            EXPECT_EQ(total, c.whole.size());
            EXPECT_LE(tail.size(), fleet::kOutputTail);
            bool cut = false;
            auto text = fleet::output_text(tail, total, cut);
            EXPECT_EQ(cut, c.cut);
            EXPECT_EQ(text.size(), c.want.size());
            EXPECT_TRUE(text == c.want) << text.substr(0, 80);
        }
    }
}

TEST(FleetLog, OutcomeAndDetailOfEachState) {
    struct Case {
        Json result;
        std::optional<std::string> outcome;
        Json code;
    };
    const std::vector<Case> cases = {
        {{{"state", "done"}, {"code", 0}}, std::nullopt, 0},
        {{{"state", "done"}, {"code", 3}}, "код 3", 3},
        {{{"state", "done"}, {"code", -1}}, "код -1", -1},
        {{{"state", "failed"}, {"error", "хост не уложился в 1 с"}}, "хост не уложился в 1 с", nullptr},
        {{{"state", "skipped"}, {"error", "прогон остановлен - к хосту не подключались"}},
         "прогон остановлен - к хосту не подключались", nullptr},
        {{{"state", "skipped"}}, "skipped", nullptr},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fleet::fleet_log_outcome(c.result), c.outcome);
        auto d = fleet::fleet_log_detail(c.result, "  uname -a ");
        EXPECT_EQ(d, (Json{{"command", "  uname -a "}, {"state", c.result["state"]}, {"code", c.code}}));
    }
}

// Hosts that answer at once with their id in the output; the first call may raise the stop.
struct FakeFleet {
    std::vector<std::string> called;
    std::vector<Json> events;
    std::optional<CancelSignal> stop_on_first;
    std::size_t calls_before_stop = 0;

    fleet::HostRun host() {
        return [this](const std::string& id, const std::string& command, const fleet::Limits&,
                      const CancelWatch&) -> asio::awaitable<Json> {
            called.push_back(id + ":" + command);
            if (stop_on_first && called.size() == calls_before_stop) stop_on_first->cancel();
            co_return Json{{"serverId", id}, {"name", id}, {"state", "done"}, {"code", 0}, {"stdout", id}, {"stderr", ""},
                           {"truncated", false}, {"ms", 1}};
        };
    }
    fleet::EmitFn emit() {
        return [this](const Json& e) { events.push_back(e); };
    }
};

// The skipped hosts read their names from an empty store of the test's own.
class FleetDriver : public test::StoreTest {};

TEST_F(FleetDriver, EmptyCommandOrServerListContactsNobody) {
    for (auto [ids, command] : std::vector<std::pair<std::vector<std::string>, std::string>>{
             {{"a", "b"}, " \t\u00a0 "}, {{}, "uptime"}}) {
        FakeFleet f;
        auto [sig, watch] = CancelSignal::create();
        auto r = run_co(fleet::run_multi_exec(ids, command, fleet::Limits{}, watch, f.emit(), f.host()));
        EXPECT_TRUE(r.empty());
        EXPECT_TRUE(f.events.empty());
        EXPECT_TRUE(f.called.empty());
    }
}

TEST_F(FleetDriver, OneAtATimeRunsInListOrderWithCountedEvents) {
    FakeFleet f;
    auto [sig, watch] = CancelSignal::create();
    std::vector<std::string> ids{"a", "b", "a"};  // a repeated id runs twice
    auto r = run_co(fleet::run_multi_exec(ids, "  uname  ", fleet::Limits{1, 5}, watch, f.emit(), f.host()));
    EXPECT_EQ(f.called, (std::vector<std::string>{"a:uname", "b:uname", "a:uname"}));
    ASSERT_EQ(f.events.size(), 3u);
    ASSERT_EQ(r.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(f.events[i]["done"], i + 1);
        EXPECT_EQ(f.events[i]["total"], 3);
        EXPECT_EQ(f.events[i]["result"], r[i]);
        EXPECT_EQ(r[i]["serverId"], ids[i]);
    }
}

TEST_F(FleetDriver, AStopStartsNoFurtherHostAndSkipsTheRestInOrder) {
    FakeFleet f;
    auto [sig, watch] = CancelSignal::create();
    f.calls_before_stop = 2;
    f.stop_on_first.emplace(std::move(sig));
    std::vector<std::string> ids{"s0", "s1", "s2", "s3", "s4", "s5", "s6", "s7", "s8", "s9"};
    auto r = run_co(fleet::run_multi_exec(ids, "true", fleet::Limits{2, 5}, watch, f.emit(), f.host()));
    ASSERT_EQ(r.size(), 10u);
    EXPECT_EQ(f.called.size(), 2u);
    for (std::size_t i = 0; i < 10; ++i) {
        EXPECT_EQ(f.events[i]["done"], i + 1);
        EXPECT_EQ(r[i]["serverId"], ids[i]);
        EXPECT_EQ(r[i]["state"], i < 2 ? "done" : "skipped");
    }
    EXPECT_EQ(r[9], (Json{{"serverId", "s9"}, {"name", "s9"}, {"state", "skipped"},
                          {"error", "прогон остановлен - к хосту не подключались"}}));
}

}  // namespace
