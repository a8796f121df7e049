#include <gtest/gtest.h>

#include "core/utf8.hpp"

using namespace vornik;

namespace {

const std::string kFffd = "\xEF\xBF\xBD";

TEST(Utf8, LossyReplacesEachMaximalSubpart) {
    // Expected values follow the WHATWG decoder (the "maximal subpart" practice).
    const std::pair<std::string, std::string> cases[] = {
        {"plain ascii", "plain ascii"},
        {"\xD0\x9F\xD1\x80\xD0\xB8", "\xD0\x9F\xD1\x80\xD0\xB8"},  // "При"
        {"a\xFF" "b", "a" + kFffd + "b"},
        {"\xE2\x82", kFffd},                        // truncated 3-byte sequence: one replacement
        {"\xE2\x82" "A", kFffd + "A"},
        {"\xC0\xAF", kFffd + kFffd},                // overlong lead is never valid
        {"\xED\xA0\x80", kFffd + kFffd + kFffd},    // surrogate
        {"\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},  // above U+10FFFF
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},   // emoji
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(utf8_lossy(in), want);
}

TEST(Utf8, CompletePrefixKeepsBackOnlyAnUnfinishedTail) {
    EXPECT_EQ(utf8_complete_prefix("abc"), 3u);
    EXPECT_EQ(utf8_complete_prefix("ab\xD0"), 2u);
    EXPECT_EQ(utf8_complete_prefix("ab\xF0\x9F\x98"), 2u);
    EXPECT_EQ(utf8_complete_prefix("ab\xF0\x9F\x98\x80"), 6u);
    // Invalid bytes are not held back: they can never become valid.
    EXPECT_EQ(utf8_complete_prefix("ab\xFF"), 3u);
    EXPECT_EQ(utf8_complete_prefix("ab\xE2\x28"), 4u);
}

TEST(Utf8, TruncateNeverCutsACharacter) {
    std::string s = "ab\xD0\x9F\xF0\x9F\x98\x80";  // a b П 😀
    EXPECT_EQ(utf8_truncate(s, 100), s);
    EXPECT_EQ(utf8_truncate(s, 3), "ab");
    EXPECT_EQ(utf8_truncate(s, 4), "ab\xD0\x9F");
    EXPECT_EQ(utf8_truncate(s, 7), "ab\xD0\x9F");
    EXPECT_EQ(utf8_truncate(s, 0), "");
    // A stray continuation byte is not a character to protect.
    EXPECT_EQ(utf8_truncate("a\x80\x80\x80\x80", 2), "a\x80");
}

TEST(Utf8, Utf16RoundTripAndUnpairedSurrogates) {
    std::string text = "x\xF0\x9F\x98\x80\xD0\x96";
    EXPECT_EQ(utf16_to_utf8_lossy(utf8_to_utf16(text)), text);
    std::u16string lone = {u'a', char16_t(0xD800), u'b'};
    EXPECT_EQ(utf16_to_utf8_lossy(lone), "a" + kFffd + "b");
    EXPECT_TRUE(is_valid_utf8(text));
    EXPECT_FALSE(is_valid_utf8("\xC3"));
}

TEST(Utf8, ValidityHoldsWhereverASequenceFallsInALongAsciiRun) {
    // Long ASCII runs are checked a word at a time: a sequence at any offset from a
    // word boundary, whole, broken or cut off at the end, is still judged by itself.
    const std::vector<std::pair<std::string, bool>> pieces = {
        {"\xD0\xB0", true}, {"\xF0\x9F\x98\x80", true}, {"\xFF", false}, {"\xC3", false},
        {"\xE2\x82", false}, {"\xED\xA0\x80", false}, {"\x80", false},
    };
    for (const auto& [piece, valid] : pieces) {
        for (std::size_t before = 0; before <= 17; ++before) {
            for (std::size_t after : {0u, 1u, 9u}) {
                std::string text = std::string(before, 'a') + piece + std::string(after, 'b');
                EXPECT_EQ(is_valid_utf8(text), valid) << before << " " << after << " " << piece.size();
            }
        }
    }
    EXPECT_TRUE(is_valid_utf8(std::string(1000, 'x')));
    EXPECT_TRUE(is_valid_utf8(""));
}

}  // namespace
