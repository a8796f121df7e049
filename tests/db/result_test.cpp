#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "db/result.hpp"

using namespace vornik;
using namespace vornik::db;

namespace {

std::vector<CellView> cells_of(std::initializer_list<std::optional<std::string>> values, std::vector<std::string>& keep) {
    keep.clear();
    for (const auto& v : values) keep.push_back(v.value_or(""));
    std::vector<CellView> out;
    std::size_t i = 0;
    for (const auto& v : values) {
        if (v) out.emplace_back(keep[i]);
        else out.emplace_back(std::nullopt);
        ++i;
    }
    return out;
}

}  // namespace

TEST(CellText, CutsOnCharacterBoundaryWithTheFullSize) {
    struct Case {
        std::string text;
        bool cut;
        std::size_t prefix;
    };
    const std::string cyr = "ж";  // two bytes
    std::vector<Case> cases{
        {std::string(65536, 'a'), false, 65536},
        {std::string(65537, 'a'), true, 65536},
        {std::string(65535, 'a') + cyr, true, 65535},  // byte 65,536 is inside ж
        {std::string(100000, 'b'), true, 65536},
    };
    for (const auto& c : cases) {
        ResultSet set;
        Json cell = cell_text(set, c.text);
        EXPECT_EQ(set.truncated, c.cut) << c.text.size();
        const auto& s = cell.get_ref<const std::string&>();
        if (!c.cut) {
            EXPECT_EQ(s, c.text);
            continue;
        }
        EXPECT_EQ(s, c.text.substr(0, c.prefix) + fmt::format("… (обрезано, всего {} Б)", c.text.size()));
    }
}

TEST(UniqueColumnNames, NumbersRepeatsAgainstEveryAcceptedName) {
    struct Case {
        std::vector<std::string> in, out;
    };
    std::vector<Case> cases{
        {{"x", "x", "x"}, {"x", "x#2", "x#3"}},
        {{"a", "a", "a#2"}, {"a", "a#2", "a#2#2"}},
        {{"", ""}, {"", "#2"}},
        {{"b", "c"}, {"b", "c"}},
    };
    for (const auto& c : cases) EXPECT_EQ(unique_column_names(c.in), c.out);
}

// The numbering as the rule states it, one try after another: the reference the
// faster numbering must agree with on every list.
static std::vector<std::string> numbered_by_trying(const std::vector<std::string>& names) {
    std::vector<std::string> accepted;
    for (const auto& name : names) {
        auto taken = [&](const std::string& c) { return std::find(accepted.begin(), accepted.end(), c) != accepted.end(); };
        std::string candidate = name;
        for (std::uint64_t n = 2; taken(candidate); ++n) candidate = name + "#" + std::to_string(n);
        accepted.push_back(candidate);
    }
    return accepted;
}

// Lists whose names collide with the numbers given to others (a#2 sent by the server
// before or after a second a, numbered names numbered again) must come out exactly as
// the rule says; and a server's thousands of equal names are numbered in one pass.
TEST(UniqueColumnNames, AgreesWithTheRuleOnCollidingLists) {
    const std::vector<std::string> pool = {"a", "a#2", "a#3", "a#2#2", "a#10", "b", "", "#2", "#", "a#"};
    std::mt19937 rng(42);
    for (int round = 0; round < 300; ++round) {
        std::vector<std::string> names(1 + rng() % 40);
        for (auto& n : names) n = pool[rng() % pool.size()];
        EXPECT_EQ(unique_column_names(names), numbered_by_trying(names)) << "round " << round;
    }
    const std::vector<std::string> same(16384, "id");
    auto out = unique_column_names(same);
    ASSERT_EQ(out.size(), same.size());
    EXPECT_EQ(out[0], "id");
    for (std::size_t i = 1; i < out.size(); ++i) ASSERT_EQ(out[i], "id#" + std::to_string(i + 1));
    // Every second name already numbered as a later repeat would be.
    std::vector<std::string> mixed;
    for (int i = 0; i < 2000; ++i) mixed.push_back(i % 2 ? "x#" + std::to_string(i + 1) : "x");
    EXPECT_EQ(unique_column_names(mixed), numbered_by_trying(mixed));
}

TEST(BuildQueryResult, ShownSetAndTotals) {
    ResultSet empty;
    empty.columns = {"n"};
    empty.affected = 2;
    ResultSet rows;
    rows.columns = {"m"};
    rows.rows.push_back(Json{{"m", "1"}});
    rows.affected = 1;
    Json r = build_query_result({empty, rows}, 0);
    EXPECT_EQ(r["shown"], 1);
    EXPECT_EQ(r["columns"], Json::array({"m"}));
    EXPECT_EQ(r["affected"], 3);
    EXPECT_EQ(r["rows"], Json::array());
    EXPECT_EQ(r["truncated"], false);

    Json none = build_query_result({}, 0);
    EXPECT_EQ(none, (Json{{"affected", 0}, {"columns", Json::array()}, {"rows", Json::array()}, {"sets", Json::array()},
                          {"shown", 0}, {"truncated", false}}));
    EXPECT_EQ(build_query_result({}, 1)["truncated"], true);
}

TEST(ResultShaper, BoundsAcrossSetsPerRefusalMode) {
    std::vector<std::string> keep;
    // Two statements of 3000 rows keep 3000 and 2000; the second set is truncated.
    ResultShaper pg;
    for (int s = 0; s < 2; ++s) {
        pg.begin_set({"v"});
        for (int i = 0; i < 3000; ++i) {
            auto cells = cells_of({"x"}, keep);
            pg.add_row(cells);
        }
        pg.finish_set(3000);
    }
    Json r = pg.build();
    EXPECT_EQ(r["sets"][0]["rows"].size(), 3000u);
    EXPECT_EQ(r["sets"][1]["rows"].size(), 2000u);
    EXPECT_EQ(r["sets"][1]["truncated"], true);
    EXPECT_EQ(r["affected"], 6000);

    // After a row refused for size a small row still fits (each row tested), while
    // the MySQL rule drops the rest of that set.
    const std::string big(10'000'000, 'b');
    for (auto mode : {ResultShaper::AfterRefusal::TestEachRow, ResultShaper::AfterRefusal::SkipRestOfSet}) {
        ResultShaper sh(mode);
        sh.begin_set({"v"});
        std::vector<CellView> c1{CellView(big)};
        sh.add_row(c1);
        sh.add_row(c1);  // 20 MB > 16 MiB: refused
        std::vector<CellView> small{CellView("s")};
        sh.add_row(small);
        sh.finish_set(0);
        Json out = sh.build();
        std::size_t want = mode == ResultShaper::AfterRefusal::TestEachRow ? 2u : 1u;
        EXPECT_EQ(out["sets"][0]["rows"].size(), want);
        EXPECT_EQ(out["truncated"], true);
    }
}

// Rows held back for shaping come out as the same answer, and the refusal that
// reaches the bounds shows at once, with every row read counted.
TEST(ResultShaper, DeferredShapingGivesTheSameAnswer) {
    const std::string wide(70'000, 'w');
    auto feed = [&](ResultShaper& sh, bool defer) {
        if (defer) sh.defer_shaping();
        sh.begin_set({"a", "a", "n"});
        for (int i = 0; i < 5002; ++i) {
            const std::string n = std::to_string(i);
            std::vector<CellView> cells{CellView(i == 7 ? std::string_view(wide) : std::string_view(n)), std::nullopt,
                                        CellView(n)};
            sh.add_row(cells);
            if (i == 4999) EXPECT_FALSE(sh.bounds_reached());
            if (i == 5000) {
                EXPECT_TRUE(sh.bounds_reached());
                EXPECT_EQ(sh.open_rows_read(), 5001u);
                sh.shape_pending();
            }
        }
        sh.finish_set(sh.open_rows_read());
        sh.begin_set({"later"});
        std::vector<CellView> one{CellView("1")};
        sh.add_row(one);
        return sh.build();
    };
    ResultShaper now, later;
    const Json direct = feed(now, false);
    const Json deferred = feed(later, true);
    EXPECT_EQ(deferred, direct);
    EXPECT_EQ(deferred["sets"][0]["rows"].size(), 5000u);
    EXPECT_EQ(deferred["sets"][0]["affected"], 5002);
    EXPECT_EQ(deferred["sets"][0]["rows"][7]["a"].get<std::string>().size(), 65536 + std::string("… (обрезано, всего 70000 Б)").size());
    EXPECT_EQ(deferred["sets"][0]["rows"][1], (Json{{"a", "1"}, {"a#2", nullptr}, {"n", "1"}}));
    EXPECT_EQ(deferred["sets"][1]["rows"].size(), 0u);
}

TEST(ResultShaper, HundredSetsKeptTheRestCounted) {
    ResultShaper sh;
    for (int i = 0; i < 101; ++i) {
        sh.begin_set({"one"});
        std::vector<CellView> c{CellView("1")};
        sh.add_row(c);
        sh.finish_set(1);
    }
    Json r = sh.build();
    EXPECT_EQ(r["sets"].size(), 100u);
    EXPECT_EQ(r["truncated"], true);
}

TEST(ResultShaper, MissingPositionsAndNullsAreNull) {
    ResultShaper sh;
    sh.begin_set({"a", "b", "c"});
    std::vector<CellView> c{CellView("1"), std::nullopt};
    sh.add_row(c);
    Json r = sh.build();
    EXPECT_EQ(r["sets"][0]["rows"][0], (Json{{"a", "1"}, {"b", nullptr}, {"c", nullptr}}));
}

TEST(BuildSqliteSet, ValuesByPositionAsTextsWithSharedTotals) {
    RunningTotals totals;
    std::vector<SqliteRow> rows{{{"b", 2}, {"b", 3}}, {{"b", true}}, {{"b", Json::array({1, "x"})}, {"b", nullptr}, {"z", 9}}};
    ResultSet set = build_sqlite_set(rows, totals);
    EXPECT_EQ(set.columns, (std::vector<std::string>{"b", "b#2"}));
    EXPECT_EQ(set.rows[0], (Json{{"b", "2"}, {"b#2", "3"}}));
    EXPECT_EQ(set.rows[1], (Json{{"b", "true"}, {"b#2", nullptr}}));
    EXPECT_EQ(set.rows[2], (Json{{"b", "[1,\"x\"]"}, {"b#2", nullptr}}));

    totals.rows = 4999;
    ResultSet later = build_sqlite_set(rows, totals);
    EXPECT_EQ(later.rows.size(), 1u);
    EXPECT_TRUE(later.truncated);
}
