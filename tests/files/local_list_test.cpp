// Folder listings of the local panel: order, entry types, times and failures.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "files/localfs.hpp"
#include "files_fixture.hpp"

using namespace vornik;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> names_of(const Json& listing) {
    std::vector<std::string> out;
    for (const auto& e : listing.at("entries")) out.push_back(e.at("name").get<std::string>());
    return out;
}

const Json& entry_named(const Json& listing, const std::string& name) {
    for (const auto& e : listing.at("entries"))
        if (e.at("name") == name) return e;
    static const Json none;
    ADD_FAILURE() << "no entry " << name << " in " << listing.dump();
    return none;
}

void set_mtime(const fs::path& p, time_t sec, long nsec) {
    timespec times[2] = {{sec, nsec}, {sec, nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

TEST(LocalList, EmptyPathListsTheHomeFolderAndNamesIt) {
    test::TempDir home;
    home.write("note.txt", "x");
    test::HomeOverride env(home.path());
    EXPECT_EQ(files::localfs_home(), home.path().string());
    auto listing = files::localfs_list("");
    ASSERT_TRUE(listing) << listing.error().message();
    EXPECT_EQ(listing->at("path"), home.path().string());
    EXPECT_EQ(names_of(*listing), std::vector<std::string>{"note.txt"});
}

TEST(LocalList, AnswersThePathAsPassedIn) {
    test::TempDir t;
    fs::create_directory(t / "d");
    std::string passed = (t.path() / "d").string() + "/";
    auto listing = files::localfs_list(passed);
    ASSERT_TRUE(listing) << listing.error().message();
    EXPECT_EQ(listing->at("path"), passed);
    EXPECT_TRUE(listing->at("entries").empty());
}

TEST(LocalList, FoldersFirstThenCaseIgnoringByteOrder) {
    struct Case {
        std::vector<std::string> files;
        std::vector<std::string> dirs;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {{"A.txt", "c.txt"}, {"b"}, {"b", "A.txt", "c.txt"}},
        {{"Zeta", "alpha"}, {}, {"alpha", "Zeta"}},
        // "ä" is 0xC3 0xA4 in UTF-8, after every ASCII letter.
        {{"Ärger", "zebra"}, {}, {"zebra", "Ärger"}},
        {{"abc", "ab"}, {}, {"ab", "abc"}},
        {{"a", "B"}, {"Z", "y"}, {"y", "Z", "a", "B"}},
        {{".hidden", "shown"}, {}, {".hidden", "shown"}},
    };
    for (const auto& c : cases) {
        test::TempDir t;
        for (const auto& f : c.files) t.write(f, "");
        for (const auto& d : c.dirs) fs::create_directory(t / d);
        auto listing = files::localfs_list(t.path().string());
        ASSERT_TRUE(listing) << listing.error().message();
        EXPECT_EQ(names_of(*listing), c.expected);
    }
}

TEST(LocalList, NamesEqualWithoutCaseKeepTheFolderOrder) {
    test::TempDir t;
    for (const char* n : {"readme", "README", "ReadMe", "Readme"}) t.write(n, "");
    std::vector<std::string> folder_order;
    for (const auto& e : fs::directory_iterator(t.path())) folder_order.push_back(e.path().filename().string());
    auto listing = files::localfs_list(t.path().string());
    ASSERT_TRUE(listing) << listing.error().message();
    EXPECT_EQ(names_of(*listing), folder_order);
}

TEST(LocalList, LinksAreOtherAndSortAmongFiles) {
    test::TempDir t;
    fs::create_directory(t / "target-dir");
    t.write("b.txt", "");
    fs::create_directory_symlink(t / "target-dir", t / "a-link");
    fs::create_symlink(t / "missing", t / "broken");
    auto listing = files::localfs_list(t.path().string());
    ASSERT_TRUE(listing) << listing.error().message();
    EXPECT_EQ(names_of(*listing), (std::vector<std::string>{"target-dir", "a-link", "b.txt", "broken"}));
    EXPECT_EQ(entry_named(*listing, "a-link").at("type"), "other");
    EXPECT_EQ(entry_named(*listing, "broken").at("type"), "other");
    EXPECT_EQ(entry_named(*listing, "target-dir").at("type"), "dir");
    EXPECT_EQ(entry_named(*listing, "b.txt").at("type"), "file");
}

TEST(LocalList, SizesAndMillisecondTimes) {
    test::TempDir t;
    t.write("five.bin", "12345");
    fs::create_directory(t / "dir");
    t.write("old.txt", "");
    set_mtime(t / "five.bin", 1700000000, 123999999);  // truncated, not rounded
    set_mtime(t / "old.txt", -86400, 0);               // 1969-12-31
    auto listing = files::localfs_list(t.path().string());
    ASSERT_TRUE(listing) << listing.error().message();
    const Json& five = entry_named(*listing, "five.bin");
    EXPECT_EQ(five.at("size"), 5u);
    EXPECT_EQ(five.at("mtime"), 1700000000123u);
    EXPECT_EQ(entry_named(*listing, "old.txt").at("mtime"), 0u);
    EXPECT_EQ(entry_named(*listing, "dir").at("size"), 0u);
}

TEST(LocalList, NamesThatAreNotUtf8AreReplaced) {
    test::TempDir t;
    t.write("bad\xff" "name", "");
    auto listing = files::localfs_list(t.path().string());
    ASSERT_TRUE(listing) << listing.error().message();
    EXPECT_EQ(names_of(*listing), std::vector<std::string>{"bad\xEF\xBF\xBD" "name"});
}

TEST(LocalList, FolderThatCannotBeOpenedGivesTheSystemText) {
    test::TempDir t;
    t.write("file.txt", "");
    struct Case {
        std::string path;
        const char* text;
    };
    const Case cases[] = {
        {(t.path() / "missing").string(), "No such file or directory (os error 2)"},
        {(t.path() / "file.txt").string(), "Not a directory (os error 20)"},
        {t.path().string() + std::string("\0/etc", 5), "Invalid argument (os error 22)"},
    };
    for (const auto& c : cases) {
        auto listing = files::localfs_list(c.path);
        ASSERT_FALSE(listing) << c.path;
        EXPECT_EQ(listing.error().message(), c.text);
    }
}

TEST(LocalList, UnreadableFolderGivesPermissionDenied) {
    if (test::running_as_root()) GTEST_SKIP() << "root reads every folder";
    test::TempDir t;
    fs::create_directory(t / "locked");
    ::chmod((t / "locked").c_str(), 0);
    auto listing = files::localfs_list((t / "locked").string());
    ::chmod((t / "locked").c_str(), 0700);
    ASSERT_FALSE(listing);
    EXPECT_EQ(listing.error().message(), "Permission denied (os error 13)");
}

}  // namespace
