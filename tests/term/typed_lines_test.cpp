#include <gtest/gtest.h>

#include "term/typed_lines.hpp"

using namespace vornik;
using namespace vornik::term;

namespace {

struct TypedCase {
    const char* name;
    std::string keys;
    std::vector<std::pair<std::string, bool>> lines;
};

TEST(TypedLines, KeystrokesBecomeTheLinesTheShellSaw) {
    const TypedCase cases[] = {
        {"backspaces", "ls -la\b\bx\r", {{"ls -x", false}}},
        {"tab edits", "ls\t\r", {{"ls", true}}},
        {"arrow key", "\x1b[A\r", {{"", true}}},
        {"empty line", "\r", {}},
        {"blank line", "   \r", {}},
        {"crlf is one line", "a\r\nb\r\n", {{"a", false}, {"b", false}}},
        {"ctrl-c clears", "abc\x03" "d\r", {{"d", false}}},
        {"ctrl-u clears edits", "a\tb\x15" "c\r", {{"c", false}}},
        {"ctrl-w word", "foo bar  \x17\r", {{"foo ", false}}},
        {"ctrl-w single word", "foo\x17" "x\r", {{"x", false}}},
        {"bracketed paste", "\x1b[200~one\rtwo\x1b[201~\r", {{"one", false}, {"two", false}}},
        {"single shift", "\x1bOP\r", {{"", true}}},
        {"alt key", "\x1b" "b\r", {{"", true}}},
        {"multibyte backspace", "жж\x7f\r", {{"ж", false}}},
        // The terminal's own replies travel with the keys and are no part of the line.
        {"colour replies ended by ST", "ls\x1b]11;rgb:0d0d/1111/1717\x1b\\\x1b]10;rgb:c9c9/d1d1/d9d9\x1b\\\r", {{"ls", false}}},
        {"colour reply ended by BEL", "\x1b]11;rgb:0d0d/1111/1717\x07" "pwd\r", {{"pwd", false}}},
        {"only a reply", "\x1b]11;rgb:0d0d/1111/1717\x1b\\\r", {}},
        {"version reply (DCS)", "\x1bP>|xterm.js(6.0.0)\x1b\\ls\r", {{"ls", false}}},
        {"setting reply (DCS)", "\x1bP1$r0m\x1b\\ls\r", {{"ls", false}}},
        {"cursor position report", "ls\x1b[24;80R\r", {{"ls", false}}},
        {"device attributes", "\x1b[?1;2c\x1b[>0;276;0cid\r", {{"id", false}}},
        {"mode report and focus", "\x1b[?2004;1$y\x1b[I\x1b[Owho\r", {{"who", false}}},
        {"device status", "\x1b[0nw\r", {{"w", false}}},
        // Alt with one of the string starters followed by typing is still recorded.
        {"alt-] then a command", "\x1b]rm -rf x\r", {{"rm -rf x", true}}},
        {"alt-p then an arrow", "\x1bPab\x1b[Acd\r", {{"abcd", true}}},
    };
    for (const auto& c : cases) {
        TypedLineState st;
        auto got = track_typed_input(st, c.keys);
        std::vector<std::pair<std::string, bool>> flat;
        for (auto& l : got) flat.emplace_back(l.line, l.edited);
        EXPECT_EQ(flat, c.lines) << c.name;
    }
}

TEST(TypedLines, StateCarriesAcrossWritesAndLongLinesStopGrowing) {
    TypedLineState st;
    EXPECT_TRUE(track_typed_input(st, "\x1b").empty());
    EXPECT_TRUE(track_typed_input(st, "[").empty());
    auto l = track_typed_input(st, "Bx\r");
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0].line, "x");
    EXPECT_TRUE(l[0].edited);

    TypedLineState big;
    track_typed_input(big, std::string(8191, 'a'));
    track_typed_input(big, "ЖЖЖ");  // the first one passes (8193 bytes), the rest are dropped
    EXPECT_EQ(big.line.size(), 8193u);
    track_typed_input(big, "\b");
    EXPECT_EQ(big.line.size(), 8191u);
}

TEST(TypedLines, AReplySplitAcrossWritesIsSkippedAndAnOverlongOneCountsAsTyped) {
    TypedLineState st;
    EXPECT_TRUE(track_typed_input(st, "\x1b]11;rgb:0d0d/").empty());
    EXPECT_TRUE(track_typed_input(st, "1111/1717\x1b").empty());
    auto l = track_typed_input(st, "\\top\r");
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0].line, "top");
    EXPECT_FALSE(l[0].edited);

    TypedLineState big;
    auto got = track_typed_input(big, "\x1b]" + std::string(600, 'a') + "\r");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].line, std::string(600, 'a'));
    EXPECT_TRUE(got[0].edited);
}

TEST(PasswordPrompt, LastOutputLineDecides) {
    const std::pair<const char*, bool> cases[] = {
        {"login ok\r\nPassword: ", true},
        {"Enter PIN: ", true},
        {"Пароль:", true},
        {"\x1b[1mPassword\x1b[0m: \r\n", true},
        {"[sudo] password for me: ", true},
        {"Verification code? ", true},
        {"password reset done", false},
        {"PIN > ", false},
        {"Password:\r\nuser@host:~$ ", false},
        {"", false},
    };
    for (auto [out, want] : cases) EXPECT_EQ(is_password_prompt(out), want) << out;
}

}  // namespace
