// The line comparison: the answer's shapes on the edge cases, and minimality against
// GNU diff --minimal on random files whose lines repeat a lot.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <string>

#include "core/process.hpp"
#include "files/diff.hpp"
#include "support/temp_dir.hpp"

using namespace vornik;
using vornik::files::cut_lines;
using vornik::files::diff_texts;

namespace {

Json diff(std::string_view a, std::string_view b) { return diff_texts("A", a, "B", b); }

// Every line as "tag a b text" for a compact comparison.
std::vector<std::string> rows(const Json& d) {
    std::vector<std::string> out;
    for (auto& l : d["lines"]) {
        auto num = [](const Json& v) { return v.is_null() ? std::string("-") : std::to_string(v.get<long>()); };
        out.push_back(l["tag"].get<std::string>() + " " + num(l["a"]) + " " + num(l["b"]) + " " +
                      l["text"].get<std::string>());
    }
    return out;
}

}  // namespace

TEST(Diff, LinesAreCutAfterEachKindOfBreak) {
    struct Case {
        std::string text;
        std::vector<std::string> lines;
    } cases[] = {
        {"", {}},
        {"a", {"a"}},
        {"a\n", {"a\n"}},
        {"a\r\nb\rc\n\nd", {"a\r\n", "b\r", "c\n", "\n", "d"}},
        {"\r\r\n", {"\r", "\r\n"}},
    };
    for (auto& c : cases) {
        auto got = cut_lines(c.text);
        EXPECT_EQ(std::vector<std::string>(got.begin(), got.end()), c.lines) << c.text;
    }
}

TEST(Diff, ShapesOfTheAnswer) {
    struct Case {
        const char* what;
        std::string a, b;
        std::vector<std::string> rows;
        bool note;
    } cases[] = {
        {"a changed middle line", "1\n2\n3\n", "1\nx\n3\n", {"eq 1 1 1", "del 2 - 2", "add - 2 x", "eq 3 3 3"}, false},
        {"only the line ends differ", "a\r\nb\r\nc", "a\nb\nc",
         {"del 1 - a", "del 2 - b", "add - 1 a", "add - 2 b", "eq 3 3 c"}, true},
        {"a final break added", "a\nb", "a\nb\n", {"eq 1 1 a", "del 2 - b", "add - 2 b"}, false},
        {"an empty side", "", "x\ny\nz\n", {"add - 1 x", "add - 2 y", "add - 3 z"}, false},
        {"lone CRs cut lines", "a\rb\r", "a\rc\r", {"eq 1 1 a", "del 2 - b", "add - 2 c"}, false},
        // The run slides down to merge with its neighbour: one block, not two.
        {"runs merge", "a\nb\na\nb\nc\n", "a\nb\nc\n", {"eq 1 1 a", "eq 2 2 b", "del 3 - a", "del 4 - b", "eq 5 3 c"},
         false},
    };
    for (auto& c : cases) {
        auto d = diff(c.a, c.b);
        EXPECT_EQ(rows(d), c.rows) << c.what;
        EXPECT_EQ(d.contains("note"), c.note) << c.what;
        EXPECT_FALSE(d.contains("truncated")) << c.what;
        EXPECT_EQ(d["same"], false);
    }
    auto e = diff("", "x\ny\nz\n");
    EXPECT_EQ(e["sideA"]["lines"], 0);
    EXPECT_EQ(e["sideA"]["bytes"], 0);
    EXPECT_EQ(e["sideB"]["lines"], 3);
    EXPECT_EQ(e["added"], 3);
    EXPECT_EQ(e["removed"], 0);
}

TEST(Diff, IdenticalTextsAndSideDescriptions) {
    auto d = diff("x\ny", "x\ny");
    EXPECT_EQ(d["same"], true);
    EXPECT_EQ(d["added"], 0);
    EXPECT_EQ(d["removed"], 0);
    EXPECT_TRUE(d["lines"].empty());
    EXPECT_FALSE(d.contains("note"));
    EXPECT_EQ(d["sideA"]["sha256"], d["sideB"]["sha256"]);
    EXPECT_EQ(d["sideA"]["lines"], 2);
    struct Case {
        std::string text;
        int lines;
    } counts[] = {{"", 0}, {"a", 1}, {"a\n", 1}, {"a\nb", 2}, {"a\rb\r", 1}, {"\n\n", 2}};
    for (auto& c : counts) EXPECT_EQ(files::summarize_diff_side("L", c.text)["lines"], c.lines) << c.text;
    EXPECT_EQ(files::summarize_diff_side("L", "abc")["sha256"],
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Diff, ListsAtMost2000LinesAndCountsThemAll) {
    for (int n : {2000, 2001}) {
        std::string b;
        for (int i = 0; i < n; ++i) b += "l" + std::to_string(i) + "\n";
        auto d = diff("", b);
        EXPECT_EQ(d["lines"].size(), 2000u);
        EXPECT_EQ(d["added"], n);
        EXPECT_EQ(d.contains("truncated"), n == 2001);
        if (n == 2001) {
            EXPECT_EQ(d["truncated"], "Показаны первые 2000 строк сравнения");
        }
    }
}

// Random files of few distinct lines: many equal lines make many candidate paths, so a
// search that is not minimal shows in the counts. The listed lines must also rebuild
// both texts.
TEST(Diff, CountsMatchGnuDiffMinimal) {
    test::TempDir dir;
    std::mt19937 rng(1234);
    for (int round = 0; round < 60; ++round) {
        int alphabet = 2 + round % 7;
        auto make = [&](int lines) {
            std::string t;
            for (int i = 0; i < lines; ++i) t += "line " + std::to_string(rng() % alphabet) + "\n";
            return t;
        };
        std::string a = make(static_cast<int>(rng() % 300)), b;
        // b: a mutated copy, or an unrelated text every fourth round.
        if (round % 4 == 3) b = make(static_cast<int>(rng() % 300));
        else {
            auto la = cut_lines(a);
            for (auto& l : la) {
                auto r = rng() % 10;
                if (r == 0) continue;
                if (r == 1) b += "line " + std::to_string(rng() % alphabet) + "\n";
                b += l;
            }
        }
        dir.write("a.txt", a);
        dir.write("b.txt", b);
        auto out = run_capture({"diff", "--minimal", (dir / "a.txt").string(), (dir / "b.txt").string()});
        ASSERT_TRUE(out) << out.error().message();
        long added = 0, removed = 0;
        for (auto l : cut_lines(out->out)) {
            if (l.starts_with("> ")) ++added;
            if (l.starts_with("< ")) ++removed;
        }
        auto d = diff(a, b);
        if (a == b) {
            EXPECT_EQ(added + removed, 0);
            continue;
        }
        EXPECT_EQ(d["added"], added) << "round " << round;
        EXPECT_EQ(d["removed"], removed) << "round " << round;
        std::string ra, rb;
        for (auto& l : d["lines"]) {
            auto tag = l["tag"].get<std::string>();
            if (tag != "add") ra += l["text"].get<std::string>() + "\n";
            if (tag != "del") rb += l["text"].get<std::string>() + "\n";
        }
        EXPECT_EQ(ra, a) << "round " << round;
        EXPECT_EQ(rb, b) << "round " << round;
    }
}

namespace {

// Two files sharing every line in another order: `n` numbered lines, then the same
// lines with the halves swapped, the shape whose search costs lines times distance.
std::pair<std::string, std::string> swapped_halves(int n) {
    std::string first, second;
    for (int i = 0; i < n / 2; ++i) first += "line " + std::to_string(i) + "\n";
    for (int i = n / 2; i < n; ++i) second += "line " + std::to_string(i) + "\n";
    return {first + second, second + first};
}

}  // namespace

// The search spends at most its budget: past it the answer describes both sides and
// says the files differ too much, with no counts and no lines. Lines found on one side
// only cost nothing, so a small change of many lines still fits a tiny budget.
TEST(Diff, TheSearchGivesUpPastItsBudget) {
    auto [a, b] = swapped_halves(2000);
    std::string unique_a, unique_b;
    for (int i = 0; i < 20000; ++i) {
        unique_a += "a " + std::to_string(i) + "\n";
        unique_b += "b " + std::to_string(i) + "\n";
    }
    struct Case {
        const char* what;
        std::string a, b;
        std::uint64_t budget;
        bool too_different;
    } cases[] = {
        {"swapped halves, ample budget", a, b, 100'000'000, false},
        {"swapped halves, small budget", a, b, 100'000, true},
        {"every line changed, no budget", unique_a, unique_b, 0, false},
        {"line ends only, small budget", "x\r\ny\r\nx\n", "x\ny\nx\r\n", 0, true},
    };
    for (const auto& c : cases) {
        files::DiffLimits limits;
        limits.max_work = c.budget;
        auto got = diff_texts("A", c.a, "B", c.b, limits);
        ASSERT_TRUE(got) << c.what;
        const Json& d = *got;
        EXPECT_EQ(d["same"], false) << c.what;
        EXPECT_EQ(d["sideA"], files::summarize_diff_side("A", c.a)) << c.what;
        EXPECT_EQ(d["sideB"], files::summarize_diff_side("B", c.b)) << c.what;
        EXPECT_EQ(d.value("tooDifferent", false), c.too_different) << c.what;
        if (c.too_different) {
            EXPECT_EQ(d["lines"], Json::array()) << c.what;
            EXPECT_FALSE(d.contains("added")) << c.what;
            EXPECT_FALSE(d.contains("removed")) << c.what;
            EXPECT_FALSE(d.contains("truncated")) << c.what;
        } else {
            EXPECT_GT(d["added"].get<std::uint64_t>(), 0u) << c.what;
        }
    }
    files::DiffLimits tiny;
    tiny.max_work = 100'000;
    EXPECT_EQ((*diff_texts("A", a, "B", b, tiny))["note"], files::kDiffTooDifferent);
    EXPECT_EQ((*diff_texts("A", "x\r\ny\r\nx\n", "B", "x\ny\nx\r\n", files::DiffLimits{0, nullptr}))["note"],
              "Содержимое совпадает, различаются только концы строк: в одном файле CRLF, в другом LF");
    // The ample case is the exact answer: half of the lines move.
    auto full = diff(a, b);
    EXPECT_EQ(full["added"], 1000);
    EXPECT_EQ(full["removed"], 1000);
}

// The default budget holds for two 320 KB files of swapped halves, whose exact
// comparison would take many seconds.
TEST(Diff, SwappedHalvesOfLargeFilesAreTooDifferent) {
    auto [a, b] = swapped_halves(32000);
    ASSERT_GT(a.size(), 320'000u);
    auto d = diff(a, b);
    EXPECT_EQ(d["tooDifferent"], true);
    EXPECT_EQ(d["note"], files::kDiffTooDifferent);
}

// A cancelled watch stops the search at its first look and the comparison fails with
// the cancel text; a watch that is never signalled changes nothing.
TEST(Diff, ACancelledComparisonFails) {
    auto [a, b] = swapped_halves(2000);
    auto [signal, watch] = CancelSignal::create();
    files::DiffLimits limits;
    limits.cancel = &watch;
    auto free_run = diff_texts("A", a, "B", b, limits);
    ASSERT_TRUE(free_run);
    EXPECT_EQ((*free_run)["added"], 1000);
    signal.cancel();
    auto stopped = diff_texts("A", a, "B", b, limits);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().message(), "Сравнение отменено");
}
