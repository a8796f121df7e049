// The line comparison of two texts, either of which a remote side supplies: the lines
// it cuts, the edit script and the answer the comparison view draws.
#include <string>
#include <string_view>
#include <vector>

#include "core/utf8.hpp"
#include "files/diff.hpp"
#include "fuzz/fuzz.hpp"

using namespace vornik;

// The two texts, separated by the first 0x1e byte.
VORNIK_FUZZ_TARGET("diff_texts") {
    const auto sep = input.find('\x1e');
    const std::string_view a = input.substr(0, sep);
    const std::string_view b = sep == std::string_view::npos ? std::string_view() : input.substr(sep + 1);
    const auto la = files::cut_lines(a), lb = files::cut_lines(b);
    for (const auto& [text, lines] : {std::pair{a, &la}, std::pair{b, &lb}}) {
        std::string joined;
        for (auto l : *lines) {
            fuzz::require(!l.empty(), "an empty line cut");
            joined += l;
        }
        fuzz::require(joined == text, "lines that are not the text");
    }
    // What neither side's script marks is a common subsequence: the lines kept match in order.
    // A search that runs out of its budget says so instead of giving a script.
    const auto found = files::diff_lines(la, lb);
    if (found) {
        const auto& script = *found;
        fuzz::require(script.removed.size() == la.size() && script.added.size() == lb.size(), "a script of the wrong length");
        std::vector<std::string_view> kept_a, kept_b;
        for (std::size_t i = 0; i < la.size(); ++i)
            if (!script.removed[i]) kept_a.push_back(la[i]);
        for (std::size_t j = 0; j < lb.size(); ++j)
            if (!script.added[j]) kept_b.push_back(lb[j]);
        fuzz::require(kept_a == kept_b, "kept lines that differ");
    } else {
        fuzz::require(found.error() == files::DiffStop::TooDifferent, "a search without a cancel watch stopped otherwise");
    }

    const Json answer = files::diff_texts("a", a, "b", b);
    fuzz::require(answer["same"].get<bool>() == (a == b), "texts judged the same or different wrongly");
    if (answer.contains("lines")) fuzz::require(answer["lines"].size() <= files::kDiffLinesShown, "more lines listed than shown");
    // The caller compares only UTF-8 texts; their answer must reach the interface.
    if (is_valid_utf8(a) && is_valid_utf8(b)) (void)answer.dump();
}
