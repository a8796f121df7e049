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
