// The pure rules of remote file access: the path check, shell quoting, the ls parser,
// the SCP control lines, the temporary names and the replace script.
#include <gtest/gtest.h>

#include "core/shell.hpp"
#include "remotefs/backend.hpp"
#include "remotefs/listing.hpp"
#include "remotefs/operations.hpp"
#include "remotefs/save.hpp"
#include "remotefs/scp.hpp"

using namespace vornik;
using namespace vornik::remotefs;

TEST(RemotePath, RefusalsAndAcceptedForms) {
    struct Case {
        std::string path;
        std::string want;  // empty: accepted
    };
    const Case cases[] = {
        {"", "Пустой удалённый путь"},
        {"   ", "Пустой удалённый путь"},
        {"etc", "Ожидался абсолютный удалённый путь, получен «etc»"},
        {" /etc", "Ожидался абсолютный удалённый путь, получен « /etc»"},
        {"/a\nb", "Недопустимый символ в удалённом пути"},
        {"/a\rb", "Недопустимый символ в удалённом пути"},
        {std::string("/a\0b", 4), "Недопустимый символ в удалённом пути"},
        {"/a/../b", "Удалённый путь с «..» недопустим: «/a/../b»"},
        {"/..", "Удалённый путь с «..» недопустим: «/..»"},
        {"/a/..", "Удалённый путь с «..» недопустим: «/a/..»"},
        {"/a/..b", ""},
        {"/a/./b", ""},
        {"//a", ""},
        {"/a ", ""},
        {"/a\\..", ""},  // a backslash is part of a POSIX name
    };
    for (const auto& c : cases) {
        auto r = validate_remote_path(c.path);
        if (c.want.empty()) EXPECT_TRUE(r) << c.path;
        else {
            ASSERT_FALSE(r) << c.path;
            EXPECT_EQ(r.error().message(), c.want);
        }
    }
}

TEST(ShellQuote, WrapsAndWritesQuotesAsFiveCharacters) {
    EXPECT_EQ(shell_quote("it's"), "'it'\"'\"'s'");
    EXPECT_EQ(shell_quote(""), "''");
    EXPECT_EQ(shell_quote("a $b `c` d"), "'a $b `c` d'");
}

TEST(LsParser, FieldsNamesLinksAndSkippedLines) {
    const std::string out =
        "total 12\n"
        "drwxr-xr-x  2 0 0 4096 Jan  1 00:00 .\n"
        "drwxr-xr-x  2 0 0 4096 Jan  1 00:00 ..\n"
        "-rw-r--r--  1 0 0 12 Jan  1 00:00 two  blanks\n"
        "lrwxrwxrwx  1 0 0 3 Jan  1 00:00 ln -> /tmp\r\n"
        "lrwxrwxrwx  1 0 0 3 Jan  1 00:00 bare\n"
        "-rw-r--r--  1 0 0 5 Jan  1 00:00 a -> b\n"
        "drwsr-S--T  1 0 0 +7 Jan  1 00:00 modes\n"
        "crw-rw-rw-  1 0 0 1, 3 Jan  1 00:00 null\n"
        "-rw-r--r--  1 0 0 -1 Jan  1 00:00 negative\n"
        "-rw-  1 0 0 9 Jan  1 00:00 short\n"
        "-rw-r--r--  1 0 0 77 Jan  1 00:00 cut-off-na";  // no line feed: the output cap cut it
    auto e = parse_ls_output(out);
    ASSERT_EQ(e.size(), 6u);
    EXPECT_EQ(e[0].name, "two blanks");
    EXPECT_EQ(e[0].size, 12u);
    EXPECT_EQ(e[0].mode, 0644u);
    EXPECT_EQ(e[1].name, "ln");
    EXPECT_EQ(e[1].type, "link");
    EXPECT_EQ(e[1].target, "/tmp");
    EXPECT_EQ(e[1].link_type, "file");
    EXPECT_EQ(e[2].name, "bare");
    EXPECT_FALSE(e[2].target);
    EXPECT_FALSE(e[2].link_type);
    EXPECT_EQ(e[3].name, "a");
    EXPECT_EQ(e[3].type, "file");
    EXPECT_FALSE(e[3].target);
    EXPECT_EQ(e[4].name, "modes");
    EXPECT_EQ(e[4].mode, 0740u);  // s counts, S and T do not
    EXPECT_EQ(e[4].size, 7u);
    EXPECT_EQ(e[5].name, "short");
    EXPECT_EQ(e[5].mode, 420u);
}

TEST(Listing, OrderPutsFoldersFirstThenBytes) {
    std::vector<RemoteEntry> v{{"a", "file"}, {"b", "dir"}, {"B", "file"}, {"A", "dir"}, {"l", "link"}};
    std::stable_sort(v.begin(), v.end(), compare_remote_entries);
    std::vector<std::string> names;
    for (auto& e : v) names.push_back(e.name);
    EXPECT_EQ(names, (std::vector<std::string>{"A", "b", "B", "a", "l"}));
    EXPECT_EQ(join_remote("/", "x"), "/x");
    EXPECT_EQ(join_remote("/a", "x"), "/a/x");
}

TEST(ScpLine, SizesAndRefusals) {
    struct Case {
        std::string line;
        std::optional<std::uint64_t> limit;
        std::string want;  // a number, or the failure text
    };
    const Case cases[] = {
        {"C0644 1234 .notes.txt", {}, "1234"},
        {"C0644 +12 x", {}, "12"},
        {"C0644 12", {}, "12"},
        {"C0644 10 x", 10, "10"},
        {"C0644 11 x", 10, "SCP: файл 11 байт больше предела 10 байт"},
        {"C0644 -1 x", {}, "SCP: неверный размер в «C0644 -1 x»"},
        {"C0644  12 x", {}, "SCP: неверный размер в «C0644  12 x»"},
        {"C0644", {}, "SCP: неверный размер в «C0644»"},
        {"", {}, "SCP: файл не передан"},
        {"\x04", {}, "SCP: файл не передан"},
        {"\x01scp: /x: No such file or directory", {}, "SCP: ожидали файл, получили «\x01scp: /x: No such file or directory»"},
        {"D0755 0 dir", {}, "SCP: ожидали файл, получили «D0755 0 dir»"},
    };
    for (const auto& c : cases) {
        auto r = parse_scp_file_line(c.line, c.limit);
        EXPECT_EQ(r ? std::to_string(*r) : r.error().message(), c.want) << c.line;
    }
}

TEST(TempNames, SplitAtSlashOnlyAndCutAt200Bytes) {
    using P = std::pair<std::string, std::string>;
    EXPECT_EQ(split_remote_path("/srv/a.txt"), (P{"/srv", "a.txt"}));
    EXPECT_EQ(split_remote_path("/a.txt"), (P{"/", "a.txt"}));
    EXPECT_EQ(split_remote_path("/srv/dir//"), (P{"/srv", "dir"}));
    EXPECT_EQ(split_remote_path("/"), (P{"/", "file"}));
    EXPECT_EQ(split_remote_path("/srv/a\\b"), (P{"/srv", "a\\b"}));
    EXPECT_EQ(remote_temp_path("/", "x"), "/x");
    EXPECT_EQ(remote_temp_path("/srv", "x"), "/srv/x");
    std::string cyr;
    for (int i = 0; i < 150; ++i) cyr += "ж";
    auto n = remote_part_name(cyr, "0123abcd");
    EXPECT_EQ(n, "." + cyr.substr(0, 200) + ".vornik-0123abcd.part");
    std::string exact(200, 'a');
    EXPECT_EQ(remote_part_name(exact, "x"), "." + exact + ".vornik-x.part");
    auto id = short_random_id();
    EXPECT_EQ(id.size(), 8u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(ReplaceScript, QuotesBothPathsAndAddsTheTime) {
    auto s = build_replace_script("/d/.it's.part", "/d/it's", 1700000000);
    EXPECT_TRUE(s.starts_with("r='/d/it'\"'\"'s'; if [ -L \"$r\" ]")) << s;
    EXPECT_NE(s.find("touch -m -d @1700000000 -- '/d/.it'\"'\"'s.part' 2>/dev/null; mv -f -- '/d/.it'\"'\"'s.part' \"$r\""),
              std::string::npos)
        << s;
    EXPECT_EQ(build_replace_script("/a", "/b", std::nullopt).find("touch"), std::string::npos);
}

TEST(Misc, LineEndsOctalAndSlashes) {
    EXPECT_EQ(convert_line_ends("a\nb", "crlf"), "a\r\nb");
    EXPECT_EQ(convert_line_ends("a\r\nb", "crlf"), "a\r\r\nb");
    EXPECT_EQ(convert_line_ends("a\nb", "CRLF"), "a\nb");
    EXPECT_EQ(octal_text(420), "644");
    EXPECT_EQ(octal_text(2541), "4755");
    EXPECT_EQ(octal_text(0), "0");
    EXPECT_EQ(strip_trailing_slashes("/a/b//"), "/a/b");
    EXPECT_EQ(strip_trailing_slashes("/"), "/");
    EXPECT_EQ(strip_trailing_slashes("///"), "/");
}
