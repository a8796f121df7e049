// The file comparison of two local 5 MiB files of 100,000 lines against GNU diff
// --minimal on the same files in the same run: 1 % of the lines changed, and all of
// them. Ours reads both files as the command does and builds the whole answer; diff
// writes its script to /dev/null.
#include <cstdio>
#include <fstream>
#include <random>

#include "bench_sshd.hpp"
#include "result.hpp"
#include "files/diff.hpp"
#include "files/tools_diff.hpp"

using namespace vornik;
namespace fs = std::filesystem;

namespace {

// 51 characters and a line feed: 100,000 lines make 5.2 MB, just under 5 MiB.
std::string line_of(std::mt19937_64& rng) {
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789 ";
    std::string l(51, ' ');
    for (auto& c : l) c = alphabet[rng() % (sizeof alphabet - 1)];
    return l + "\n";
}

void write_file(const fs::path& p, const std::vector<std::string>& lines) {
    std::ofstream out(p, std::ios::binary);
    for (auto& l : lines) out << l;
}

}  // namespace

int main() {
    auto dir = fs::temp_directory_path() / ("vornik-diff-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    // scripts/bench --quick: 3 rounds, and the all-changed case (where diff --minimal takes
    // half a minute) on 20,000 lines; the 1 % case keeps its size, where both sides' costs
    // differ most in shape.
    const bool quick = bench::quick();
    const int rounds = quick ? 3 : 5;
    struct Case {
        const char* name;
        int every;  // one line in `every` is replaced
        int lines;
    } cases[] = {{"1 % changed", 100, 100000}, {"all changed", 1, quick ? 20000 : 100000}};
    std::printf("load before: %s\n", bench::loadavg().c_str());
    std::printf("| median of %d | ours | diff --minimal | ours÷diff |\n|---|---|---|---|\n", rounds);
    for (auto& c : cases) {
        const int kLines = c.lines;
        std::mt19937_64 rng(42);
        std::vector<std::string> base;
        for (int i = 0; i < kLines; ++i) base.push_back(line_of(rng));
        write_file(dir / "a.txt", base);
        auto other = base;
        for (int i = 0; i < kLines; i += c.every) other[static_cast<std::size_t>(i)] = line_of(rng);
        write_file(dir / "b.txt", other);
        auto a = (dir / "a.txt").string(), b = (dir / "b.txt").string();
        std::uint64_t added = 0;
        auto r = bench::interleaved_ms(rounds, [&] {
            auto ta = files::read_local_diff_side(a);
            auto tb = files::read_local_diff_side(b);
            if (!ta || !tb) return false;
            auto d = files::diff_texts("a", *ta, "b", *tb);
            added = d["added"].get<std::uint64_t>();
            return true;
        }, [&] {
            auto r = run_capture({"sh", "-c", "diff --minimal \"$0\" \"$1\" >/dev/null; [ $? -le 1 ]", a, b});
            return r && r->code == 0;
        });
        const double ours = r.ours_ms(), theirs = r.reference_ms();
        std::printf("| %d lines, %s (%llu added) | %.1f ms | %.1f ms | %.2f |\n", kLines, c.name, static_cast<unsigned long long>(added), ours,
                    theirs, ours / theirs);
        bench::emit({.key = c.every == 1 ? "all-changed" : "one-percent",
                     .what = fmt::format("diff of two {}-line files, {}, vs `diff --minimal`", kLines, c.name),
                     .unit = "ms",
                     .ours = ours,
                     .reference = theirs,
                     .ratios = bench::per_round(r.ours, r.reference),
                     .ratio = "ours / diff"});
    }
    std::printf("load after: %s\n", bench::loadavg().c_str());
    std::error_code ec;
    fs::remove_all(dir, ec);
}
