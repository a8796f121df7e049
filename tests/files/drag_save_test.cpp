// Saving dragged-out items into a folder under free names, never over what is there.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "files/drag_save.hpp"
#include "support/temp_dir.hpp"

using namespace vornik;
namespace fs = std::filesystem;

TEST(DragSave, NumberedNames) {
    struct Case {
        const char* name;
        const char* want;
    } cases[] = {{"report.txt", "report (1).txt"}, {"archive.tar.gz", "archive.tar (1).gz"}, {"notes", "notes (1)"},
                 {".bashrc", ".bashrc (1)"},        {"..", ".. (1)"},                       {"photos", "photos (1)"}};
    for (auto& c : cases) EXPECT_EQ(files::numbered_name(c.name, 1), c.want) << c.name;
    EXPECT_EQ(files::numbered_name("a.b", 999), "a (999).b");
}

TEST(DragSave, TakenNamesGetTheNextNumberAndTheFolderGoes) {
    test::TempDir drag, downloads;
    downloads.write("report.txt", "old");
    downloads.write("report (1).txt", "older");
    drag.write("report.txt", "new");
    drag.write("notes", "n");
    fs::create_directories(drag / "photos");
    fs::create_directories(downloads / "photos");
    auto saved = files::save_to_downloads(drag.path(), downloads.path());
    ASSERT_TRUE(saved) << saved.error().message();
    EXPECT_EQ(*saved, downloads.path());
    auto text = [](const fs::path& p) {
        std::ifstream in(p);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    EXPECT_EQ(text(downloads / "report.txt"), "old");
    EXPECT_EQ(text(downloads / "report (1).txt"), "older");
    EXPECT_EQ(text(downloads / "report (2).txt"), "new");
    EXPECT_EQ(text(downloads / "notes"), "n");
    EXPECT_TRUE(fs::is_directory(downloads / "photos (1)"));
    EXPECT_FALSE(fs::exists(drag.path()));
}

TEST(DragSave, AnItemWithoutAFreeNameKeepsTheDragFolder) {
    test::TempDir drag, downloads;
    downloads.write("x", "0");
    for (int n = 1; n <= 999; ++n) downloads.write("x (" + std::to_string(n) + ")", "0");
    drag.write("x", "mine");
    drag.write("y", "free");
    ASSERT_TRUE(files::save_to_downloads(drag.path(), downloads.path()));
    EXPECT_TRUE(fs::exists(drag / "x"));
    EXPECT_TRUE(fs::exists(downloads / "y"));
}
