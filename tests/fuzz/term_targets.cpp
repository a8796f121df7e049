// The terminal output's text: raw bytes cut anywhere turned into whole UTF-8 characters
// (a character cut at a read's end waits for its rest; undecodable bytes are dropped),
// and the replay text a re-attaching window gets, bounded from the front.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/utf8.hpp"
#include "fuzz/fuzz.hpp"
#include "term/output.hpp"

using namespace vornik;

// The first byte gives the sizes of the reads, where the stream ends and the replay's
// bound; the rest is what the program printed.
VORNIK_FUZZ_TARGET("term_output") {
    if (input.empty()) return;
    const auto mode = static_cast<unsigned char>(input[0]);
    std::string_view rest = input.substr(1);
    const std::size_t cap = 1 + mode % 97;
    std::size_t step = 1 + mode % 13;
    std::string pending, text, all, replay;
    while (!rest.empty()) {
        const std::size_t n = std::min(step, rest.size());
        pending.append(rest.substr(0, n));
        rest.remove_prefix(n);
        step = step * 7 % 29 + 1;
        // A batch can be taken after any read; the last one ends the stream.
        if (!rest.empty() && (step & 1)) continue;
        std::string batch;
        term::take_utf8_text(pending, batch, rest.empty() && (mode & 0x80));
        fuzz::require(is_valid_utf8(batch), "a batch that is not UTF-8");
        fuzz::require(pending.size() < 4, "more than a cut character held back");
        all += batch;
        term::append_replay(replay, batch, cap);
        fuzz::require(replay.size() <= cap, "a replay past its bound");
        fuzz::require(is_valid_utf8(replay), "a replay that starts inside a character");
        fuzz::require(std::string_view(all).ends_with(replay), "a replay that is not the output's end");
    }
    if (is_valid_utf8(input.substr(1)) && (mode & 0x80)) fuzz::require(all == input.substr(1), "valid output changed");
}
