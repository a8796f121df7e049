// The pure rules of remote file access: the path check, shell quoting, the ls parser,
// the SCP control lines, the temporary names and the replace script.
#include <gtest/gtest.h>

#include "core/shell.hpp"
#include "remotefs/backend.hpp"
#include "remotefs/listing.hpp"
#include "remotefs/operations.hpp"
#include "remotefs/save.hpp"
#include "remotefs/scp.hpp"
#include "remotefs/shell_listing.hpp"
#include "remotefs/stale_parts.hpp"
#include "remotefs/part_file.hpp"

#include <fmt/format.h>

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

namespace {
std::string nul(std::initializer_list<std::string_view> fields) {
    std::string out;
    for (auto f : fields) out.append(f).push_back('\0');
    return out;
}

struct Want {
    std::string name, type;
    std::uint64_t size;
    std::uint32_t mode;
    std::optional<std::string> target;
    bool unreadable = false;
};

void expect_entries(const std::vector<RemoteEntry>& got, const std::vector<Want>& want, const std::string& form) {
    ASSERT_EQ(got.size(), want.size()) << form;
    for (std::size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(form + " #" + std::to_string(i));
        EXPECT_EQ(got[i].name, want[i].name);
        EXPECT_EQ(got[i].type, want[i].type);
        EXPECT_EQ(got[i].size, want[i].size);
        EXPECT_EQ(got[i].mode, want[i].mode);
        EXPECT_EQ(got[i].target, want[i].target);
        EXPECT_EQ(got[i].link_type, want[i].target ? std::optional<std::string>("file") : std::nullopt);
        EXPECT_EQ(got[i].unreadable, want[i].unreadable);
        EXPECT_EQ(to_json(got[i]).contains("unreadable"), want[i].unreadable);
    }
}

const std::string kForged = "nl\n-rw-r--r-- 1 0 0 5 Jan  1 00:00 passwd";
const std::string kMark(kUnreadableMark);
}  // namespace

// The names the old ls parse lost or merged, in the three exact forms: every byte kept.
TEST(ShellListing, ExactFormsKeepEveryByteOfEveryName) {
    const std::vector<Want> want{
        {"report.txt", "file", 1, 0644, {}},
        {"report.txt ", "file", 2, 0644, {}},
        {"x -> y", "file", 3, 0600, {}},
        {"tab\tx", "file", 4, 0644, {}},
        {kForged, "file", 5, 0644, {}},
        {" lead", "file", 6, 04755 & 0777, {}},
        {"sub", "dir", 4096, 0751, {}},
        {"to -> dir", "link", 3, 0777, "sub"},
        {"lnk", "link", 7, 0777, "tar\nget"},
        {"caf\xEF\xBF\xBD" + kMark, "file", 8, 0644, {}, true},
    };
    std::string find = "vornik-listing find\n" +
                       nul({"f", "644", "1", "report.txt", ""}) + nul({"f", "644", "2", "report.txt ", ""}) +
                       nul({"f", "600", "3", "x -> y", ""}) + nul({"f", "644", "4", "tab\tx", ""}) +
                       nul({"f", "644", "5", kForged, ""}) + nul({"f", "4755", "6", " lead", ""}) +
                       nul({"p", "644", "0", "pipe", ""}) + nul({"c", "666", "0", "null", ""}) +
                       nul({"d", "751", "4096", "sub", ""}) + nul({"l", "777", "3", "to -> dir", "sub"}) +
                       nul({"l", "777", "7", "lnk", "tar\nget"}) + nul({"f", "644", "8", "caf\xE9", ""}) +
                       "f\0" "644\0" "9\0" "cut-off-na";  // the output cap cut the last one
    expect_entries(parse_shell_listing(find), want, "find");
    auto stat_lines = [](bool hex) {
        auto m = [hex](unsigned v) { return hex ? fmt::format("{:x}", v) : fmt::format("{:o}", v); };
        std::string out = std::string("vornik-listing ") + (hex ? "stat-c" : "stat-f") + "\n";
        out += m(0100644) + "/1/./report.txt\n" + m(0100644) + "/2/./report.txt \n" + m(0100600) + "/3/./x -> y\n";
        out += m(0100644) + "/4/./tab\tx\n" + m(0100644) + "/5/./" + kForged + "\n" + m(0104755) + "/6/./ lead\n";
        out += m(010644) + "/0/./pipe\n" + m(020666) + "/0/./null\n" + m(040751) + "/4096/./sub\n";
        out += m(0120777) + "/3/./to -> dir\n" + m(0120777) + "/7/./lnk\n" + m(0100644) + "/8/./caf\xE9\n";
        out += std::string("\0", 1) + "./to -> dir" + std::string("\0", 1) + "sub\n" + std::string("\0", 1) + "./lnk" +
               std::string("\0", 1) + "tar\nget\n" + std::string("\0", 1);
        return out;
    };
    expect_entries(parse_shell_listing(stat_lines(true)), want, "stat-c");
    expect_entries(parse_shell_listing(stat_lines(false)), want, "stat-f");
    // A name that ends in a line feed and what looks like a mode is still one name.
    auto tricky = parse_shell_listing("vornik-listing stat-c\n81a4/1/./a\n81a4\n81a4/2/./b\n");
    ASSERT_EQ(tricky.size(), 2u);
    EXPECT_EQ(tricky[0].name, "a\n81a4");
    EXPECT_EQ(tricky[1].name, "b");
    // Cut in the middle of the last name: that entry is left out.
    EXPECT_EQ(parse_shell_listing("vornik-listing stat-c\n81a4/1/./a\n81a4/2/./bc").size(), 1u);
    // A login script's chatter before the marker is not an entry.
    auto chatter = parse_shell_listing("Welcome!\n81a4/1/./x\nvornik-listing stat-c\n81a4/1/./real\n");
    ASSERT_EQ(chatter.size(), 1u);
    EXPECT_EQ(chatter[0].name, "real");
    EXPECT_TRUE(parse_shell_listing("no marker at all\n").empty());
}

// The last resort: what ls shows exactly is taken, what it cannot show is marked.
TEST(ShellListing, LsFormMarksWhatItCannotShow) {
    const std::string out =
        "vornik-listing ls\n"
        "total 12\n"
        "drwxr-xr-x  2 0 0 4096 Jan  1 00:00 .\n"
        "drwxr-xr-x  2 0 0 4096 Jan  1 00:00 ..\n"
        "-rw-r--r--  1 0 0 12 Jan  1 00:00 two  blanks \n"
        "-rw-r--r--  1 0 0 1 Jan  1  2020  lead\n"
        "lrwxrwxrwx  1 0 0 3 Jan  1 00:00 ln -> /tmp\r\n"
        "lrwxrwxrwx  1 0 0 3 Jan  1 00:00 to -> dir -> sub\n"
        "-rw-r--r--  1 0 0 5 Jan  1 00:00 a -> b\n"
        "-rw-r--r--  1 0 0 5 Jan  1 00:00 re?ort.txt\n"
        "drwsr-S--T  1 0 0 +7 Jan  1 00:00 modes\n"
        "crw-rw-rw-  1 0 0 1, 3 Jan  1 00:00 null\n"
        "-rw-  1 0 0 9 Jan  1 00:00 short\n"
        "-rw-r--r--  1 0 0 77 Jan  1 00:00 cut-off-na";
    expect_entries(parse_shell_listing(out), {{"two  blanks ", "file", 12, 0644, {}},
                                              {" lead", "file", 1, 0644, {}},
                                              {"ln", "link", 3, 0777, "/tmp"},
                                              {"to -> dir -> sub" + kMark, "link", 3, 0777, {}, true},
                                              {"a -> b", "file", 5, 0644, {}},
                                              {"re?ort.txt" + kMark, "file", 5, 0644, {}, true},
                                              {"modes", "dir", 7, 0740, {}},
                                              {"short", "file", 9, 0644, {}}},
                   "ls");
    // An unreadable ls name may be any name of its length with the same other bytes.
    auto entries = parse_shell_listing(out);
    const auto& odd = entries[5];
    EXPECT_TRUE(might_be(odd, "report.txt"));
    EXPECT_TRUE(might_be(odd, "re\xC3.txt") == false);  // another length
    EXPECT_FALSE(might_be(odd, "resort.tx"));
    EXPECT_FALSE(might_be(odd, "rexort.txx"));
    EXPECT_TRUE(might_be(entries[4], "a -> b"));
    EXPECT_FALSE(might_be(entries[4], "a"));
}

// No name holds a "/": one printed with it is a server's forgery or a broken output, and
// taken as it came it would name a file in another folder. It is listed marked, as any
// name that cannot be read exactly.
TEST(ShellListing, ANameWithASlashIsNoExactName) {
    const std::string forged = "../../.ssh/authorized_keys";
    const std::string outputs[] = {
        "vornik-listing find\n" + nul({"f", "644", "5", forged, ""}) + nul({"d", "755", "4096", "a/b", ""}),
        "vornik-listing ls\n-rw-r--r-- 1 0 0 5 Jan  1 00:00 " + forged + "\ndrwxr-xr-x 2 0 0 4096 Jan  1 00:00 a/b\n",
    };
    for (const auto& out : outputs) {
        expect_entries(parse_shell_listing(out), {{forged + kMark, "file", 5, 0644, {}, true},
                                                  {"a/b" + kMark, "dir", 4096, 0755, {}, true}},
                       out.substr(15, 4));
    }
}

// The command itself: the folder is one quoted word wherever it appears.
// An SFTP server's name is taken exactly only when it can be one name of the folder: a
// hostile server's "../x" or "a/b" is shown marked and no operation reaches another file.
TEST(SftpListing, NamesThatAreNoNameOfTheFolderAreMarked) {
    struct Case {
        std::string filename;
        bool exact;
    } cases[] = {{"report.txt", true}, {"x -> y", true}, {"a/b", false}, {"../etc/passwd", false},
                 {std::string("nul\0x", 5), false}, {"\xff\xfe", false}};
    for (const auto& c : cases) {
        SftpName n;
        n.filename = c.filename;
        n.attrs.permissions = 0100644;
        auto e = entry_from_sftp(n);
        EXPECT_EQ(e.unreadable, !c.exact) << c.filename;
        if (c.exact) EXPECT_EQ(e.name, c.filename);
        else EXPECT_TRUE(e.name.ends_with(kMark)) << c.filename;
    }
}

TEST(ShellListing, TheFolderIsOneQuotedWord) {
    auto c = shell_listing_command("/srv/it's $(rm -rf ~)");
    EXPECT_NE(c.find("cd -- '/srv/it'\"'\"'s $(rm -rf ~)' || exit 1\n"), std::string::npos) << c;
    EXPECT_NE(c.find("ls -- '/srv/it'\"'\"'s $(rm -rf ~)' >/dev/null"), std::string::npos) << c;
    EXPECT_EQ(c.find("$(rm -rf ~)", c.find("ls -- ") + 40), std::string::npos) << c;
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
    EXPECT_EQ(parse_scp_file_mode("C0600 12 id_ed25519"), 0600u);
    EXPECT_EQ(parse_scp_file_mode("C4755 12 x"), 04755u);
    EXPECT_EQ(parse_scp_file_mode("C0644"), 0644u);
    EXPECT_EQ(parse_scp_file_mode("C06x4 12 x"), std::nullopt);
    EXPECT_EQ(parse_scp_file_mode("D0755 0 d"), std::nullopt);
}

// Our own leftovers only: exactly ".{name cut to 200 bytes}.vornik-{8 lower hex}.part".
TEST(TempNames, StalePartsAreExactlyOurPattern) {
    EXPECT_TRUE(is_part_of(".a.txt.vornik-0123abcd.part", "a.txt"));
    EXPECT_FALSE(is_part_of(".a.txt.vornik-0123ABCD.part", "a.txt"));
    EXPECT_FALSE(is_part_of(".a.txt.vornik-0123abc.part", "a.txt"));
    EXPECT_FALSE(is_part_of(".a.txt.vornik-0123abcde.part", "a.txt"));
    EXPECT_FALSE(is_part_of(".b.txt.vornik-0123abcd.part", "a.txt"));
    EXPECT_FALSE(is_part_of("a.txt.vornik-0123abcd.part", "a.txt"));
    EXPECT_FALSE(is_part_of(".a.txt.vornik-0123abcd.tmp", "a.txt"));
    EXPECT_FALSE(is_part_of(".a.txt.vornik-0123abcd.part", "txt"));
    std::string cyr;
    for (int i = 0; i < 150; ++i) cyr += "ж";
    EXPECT_TRUE(is_part_of(remote_part_name(cyr, "89abcdef"), cyr));
    EXPECT_EQ(stale_part_target(".x.vornik-00000000.part"), std::optional<std::string_view>("x"));
    EXPECT_EQ(stale_part_target(".vornik-00000000.part"), std::nullopt);
    // The shell's glob: quoted fixed parts, eight bracketed digits.
    auto c = stale_part_cleanup("/srv/it's", "a b");
    EXPECT_TRUE(c.starts_with("for p in '/srv/it'\"'\"'s/.a b.vornik-'[0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f]'.part'; do "))
        << c;
    {
        PartInFlight mine("/srv/it's/.a b.vornik-0badf00d.part");
        auto kept = stale_part_cleanup("/srv/it's", "a b");
        EXPECT_NE(kept.find("case $p in '/srv/it'\"'\"'s/.a b.vornik-0badf00d.part') ;; *)"), std::string::npos) << kept;
        EXPECT_TRUE(part_in_flight("/srv/it's/.a b.vornik-0badf00d.part"));
    }
    EXPECT_FALSE(part_in_flight("/srv/it's/.a b.vornik-0badf00d.part"));
}

// A local part file leaves room for a name of the full 255 bytes.
TEST(TempNames, LocalPartNamesStayWithinANameLength) {
    const std::string longest(255, 'n');
    auto part = part_file_name(longest, "0123abcd");
    EXPECT_LE(part.size(), 255u);
    EXPECT_EQ(part, std::string(200, 'n') + ".vornik-0123abcd.part");
    EXPECT_EQ(part_file_name("a.txt", "0123abcd"), "a.txt.vornik-0123abcd.part");
    auto p = make_part_path("/d/" + longest);
    EXPECT_TRUE(p.starts_with("/d/" + std::string(200, 'n') + ".vornik-")) << p;
    EXPECT_TRUE(p.ends_with(".part"));
    EXPECT_EQ(save_temp_name(longest, "0123abcd", "tmp"), "." + std::string(200, 'n') + ".vornik-0123abcd.tmp");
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
