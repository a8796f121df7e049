// The judgement of a remote text read: too large, binary, decoded with line ends folded.
#include <gtest/gtest.h>

#include "remotefs/read.hpp"

using namespace vornik;
using namespace vornik::remotefs;

TEST(RemoteRead, TextBinaryAndLineEnds) {
    std::string nul_8191(8191, 'a'), nul_8192(8192, 'a');
    nul_8191 += '\0';
    nul_8192 += '\0';
    struct Case {
        const char* what;
        std::string bytes;
        Json want;  // content / eol / binary
    } cases[] = {
        {"empty", "", Json{{"content", ""}, {"eol", "lf"}}},
        {"CR LF lines", "a\r\nb\r\n", Json{{"content", "a\nb\n"}, {"eol", "crlf"}}},
        {"one CR LF among LF", "a\nb\r\nc\n", Json{{"content", "a\nb\nc\n"}, {"eol", "crlf"}}},
        {"a lone CR stays", "a\nb\r", Json{{"content", "a\nb\r"}, {"eol", "lf"}}},
        {"Latin-1", "caf\xe9\n", Json{{"content", "caf\xEF\xBF\xBD\n"}, {"eol", "lf"}}},
        {"NUL at 8191", nul_8191, Json{{"content", ""}, {"eol", "lf"}, {"binary", true}}},
        {"NUL at 8192", nul_8192, Json{{"content", nul_8192}, {"eol", "lf"}}},
    };
    for (auto& c : cases) {
        RemoteBytes r;
        r.bytes = c.bytes;
        auto j = to_json(judge_remote_text(r));
        for (auto& [k, v] : c.want.items()) EXPECT_EQ(j[k], v) << c.what << " " << k;
        EXPECT_EQ(j.contains("binary"), c.want.contains("binary")) << c.what;
        EXPECT_EQ(j["mode"], 420);
        EXPECT_EQ(j["mtime"], 0);
    }
    RemoteBytes big;
    big.too_large = true;
    big.mode = 0100644;
    big.mtime = 5000;
    EXPECT_EQ(to_json(judge_remote_text(big)),
              (Json{{"content", ""}, {"eol", "lf"}, {"mode", 0100644}, {"mtime", 5000}, {"tooLarge", true}}));
}

TEST(RemoteRead, ByteCounts) {
    struct Case {
        const char* text;
        std::optional<std::uint64_t> want;
    } cases[] = {{"12\n", 12},      {" +5 ", 5},  {"", std::nullopt},   {"-1", std::nullopt}, {"1x", std::nullopt},
                 {"18446744073709551615", UINT64_MAX}, {"18446744073709551616", std::nullopt}};
    for (auto& c : cases) EXPECT_EQ(parse_byte_count(c.text), c.want) << c.text;
}
