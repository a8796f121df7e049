// The textual path rules: Windows-style paths (drive and share prefixes, backslashes)
// and Linux paths side by side, since the panel may hand us either.
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "files/local_path.hpp"

using vornik::files::local_file_name;
using vornik::files::local_parent;

namespace {

struct ParentCase {
    const char* path;
    const char* parent;
};

TEST(LocalParent, PrefixesRootsAndTrailingSeparators) {
    const ParentCase cases[] = {
        // Windows spellings.
        {"C:\\Users\\me\\", "C:\\Users"},
        {"C:\\Users\\me", "C:\\Users"},
        {"C:\\Users", "C:\\"},
        {"C:\\", "C:\\"},
        {"C:", "C:"},
        {"C:docs", "C:"},
        {"C:/Users/me", "C:/Users"},
        {"\\\\server\\share\\dir\\sub", "\\\\server\\share\\dir"},
        {"\\\\server\\share\\dir", "\\\\server\\share\\"},
        {"\\\\server\\share\\", "\\\\server\\share\\"},
        {"\\\\server\\share", "\\\\server\\share"},
        // Linux spellings.
        {"/home/me/", "/home"},
        {"/home/me", "/home"},
        {"/home", "/"},
        {"/", "/"},
        {"/home//me//", "/home"},
        {"/a/b\\c", "/a/b"},
        // Relative paths.
        {"docs", ""},
        {"docs/", ""},
        {"", ""},
        {"a/b", "a"},
        {"./a", "."},
        {"a/./b", "a"},
        {"a/..", "a"},
    };
    for (const auto& c : cases) EXPECT_EQ(local_parent(c.path), c.parent) << "path: " << c.path;
}

struct NameCase {
    const char* path;
    std::optional<std::string> name;
};

TEST(LocalFileName, RootsAndDotDotHaveNoName) {
    const NameCase cases[] = {
        {"C:\\", std::nullopt},
        {"C:", std::nullopt},
        {"/", std::nullopt},
        {"", std::nullopt},
        {"\\\\server\\share", std::nullopt},
        {"\\\\server\\share\\", std::nullopt},
        {"a/..", std::nullopt},
        {"..", std::nullopt},
        {".", std::nullopt},
        {"C:\\work\\report.txt", "report.txt"},
        {"/home/me/docs/", "docs"},
        {"/home/me/docs", "docs"},
        {"docs", "docs"},
        {"a/.", "a"},
        {"C:\\x/y\\z", "z"},
    };
    for (const auto& c : cases) EXPECT_EQ(local_file_name(c.path), c.name) << "path: " << c.path;
}

}  // namespace
