// Line comparison of two texts: Myers' shortest edit script in linear space, with the
// runs of the script slid so that neighbouring runs merge, and the answer the
// comparison view draws (both sides described, at most 2000 lines listed).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace vornik::files {

inline constexpr std::size_t kDiffLinesShown = 2000;

// Lines with their breaks: a line ends after CR LF, after LF or after a lone CR; a last
// piece without a break is a line of its own; the empty text has none.
std::vector<std::string_view> cut_lines(std::string_view text);

// Which lines of each side are not part of the common subsequence: a minimal edit
// script (no time limit), compacted.
struct EditScript {
    std::vector<char> removed;  // per line of a
    std::vector<char> added;    // per line of b
};
EditScript diff_lines(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b);

// {label, sha256, bytes, lines}; lines count LF, plus one for a non-empty tail.
Json summarize_diff_side(const std::string& label, std::string_view text);

// The identical or the compared shape of the comparison answer.
Json diff_texts(const std::string& label_a, std::string_view a, const std::string& label_b, std::string_view b);

}  // namespace vornik::files
