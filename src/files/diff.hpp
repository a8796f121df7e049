// Line comparison of two texts: Myers' shortest edit script in linear space, with the
// runs of the script slid so that neighbouring runs merge, and the answer the
// comparison view draws (both sides described, at most 2000 lines listed).
//
// The search costs the number of lines times the edit distance, and both are the
// files' to choose (two 5 MiB files with little in common would take hours), so it
// works within a budget: past it the answer says the files differ too much to show.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancel.hpp"
#include "core/error.hpp"
#include "core/json.hpp"

namespace vornik::files {

inline constexpr std::size_t kDiffLinesShown = 2000;

// Units of search work (a diagonal step or a matched line of a snake) one comparison
// may spend: about a second of one core (1.1 to 1.7 s for 320 KB and 5 MiB files of
// swapped halves, whose exact answer took 24 s and hours). Lines found on one side
// only cost nothing, so the bound is met only by files that share many lines in
// another order.
inline constexpr std::uint64_t kDiffWorkLimit = 200'000'000;

inline constexpr const char* kDiffTooDifferent =
    "Файлы различаются слишком сильно, чтобы показать различия построчно";
inline constexpr const char* kDiffCancelled = "Сравнение отменено";

struct DiffLimits {
    std::uint64_t max_work = kDiffWorkLimit;
    // Looked at between slices of the search; a done() watch stops it.
    const CancelWatch* cancel = nullptr;
};

enum class DiffStop { None, TooDifferent, Cancelled };

// Lines with their breaks: a line ends after CR LF, after LF or after a lone CR; a last
// piece without a break is a line of its own; the empty text has none.
std::vector<std::string_view> cut_lines(std::string_view text);

// Which lines of each side are not part of the common subsequence: a minimal edit
// script, compacted; or why the search stopped (budget spent, cancelled).
struct EditScript {
    std::vector<char> removed;  // per line of a
    std::vector<char> added;    // per line of b
};
std::expected<EditScript, DiffStop> diff_lines(const std::vector<std::string_view>& a,
                                               const std::vector<std::string_view>& b, const DiffLimits& limits = {});

// {label, sha256, bytes, lines}; lines count LF, plus one for a non-empty tail.
Json summarize_diff_side(const std::string& label, std::string_view text);

// The identical or the compared shape of the comparison answer. When the search runs
// out of work: {a, b, sideA, sideB, same: false, tooDifferent: true, lines: [], note}
// with kDiffTooDifferent as the note (or the line-ends note when that is all that
// differs), and no counts. A cancelled comparison fails with kDiffCancelled.
Result<Json> diff_texts(const std::string& label_a, std::string_view a, const std::string& label_b, std::string_view b,
                        const DiffLimits& limits);
// The same without a cancel watch, under the default budget.
Json diff_texts(const std::string& label_a, std::string_view a, const std::string& label_b, std::string_view b);

}  // namespace vornik::files
