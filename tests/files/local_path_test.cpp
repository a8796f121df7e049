// The textual path rules: "/" alone separates; a backslash or a colon is part of a name.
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
        // Backslashes and colons belong to names.
        {"/home/u/a\\b", "/home/u"},
        {"C:\\Users\\me", ""},
        {"C:", ""},
        {"C:/Users/me", "C:/Users"},
        {"/x/C:", "/x"},
        // Linux spellings.
        {"/home/me/", "/home"},
        {"/home/me", "/home"},
        {"/home", "/"},
        {"/", "/"},
        {"/home//me//", "/home"},
        {"/a/b\\c", "/a"},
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
        {"C:", "C:"},
        {"/", std::nullopt},
        {"", std::nullopt},
        {"a/..", std::nullopt},
        {"..", std::nullopt},
        {".", std::nullopt},
        {"/w/a\\report.txt", "a\\report.txt"},
        {"/home/me/docs/", "docs"},
        {"/home/me/docs", "docs"},
        {"docs", "docs"},
        {"a/.", "a"},
        {"C:\\x/y\\z", "y\\z"},
    };
    for (const auto& c : cases) EXPECT_EQ(local_file_name(c.path), c.name) << "path: " << c.path;
}

}  // namespace
