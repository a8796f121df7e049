// Copying dropped files and folders into the local panel's folder.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "files/localfs.hpp"
#include "files_fixture.hpp"

using namespace vornik;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

TEST(LocalCopy, CopiesFilesAndFoldersUnderTheirNames) {
    test::TempDir src, dst;
    src.write("one.txt", "one");
    src.write("tree/a.txt", "a");
    src.write("tree/sub/b.txt", "b");
    fs::create_directory(src / "tree/empty");
    auto n = files::localfs_copy_into({(src / "one.txt").string(), (src / "tree").string() + "/"}, dst.path().string());
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(*n, 2u);
    EXPECT_EQ(dst.read("one.txt"), "one");
    EXPECT_EQ(dst.read("tree/a.txt"), "a");
    EXPECT_EQ(dst.read("tree/sub/b.txt"), "b");
    EXPECT_TRUE(fs::is_directory(dst / "tree/empty"));
}

TEST(LocalCopy, LargeBinaryFileArrivesByteForByte) {
    test::TempDir src, dst;
    std::string data;
    for (int i = 0; i < 700 * 1024; ++i) data.push_back(static_cast<char>((i * 131) ^ (i >> 9)));
    src.write("big.bin", data);
    auto n = files::localfs_copy_into({(src / "big.bin").string()}, dst.path().string());
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(dst.read("big.bin"), data);
}

TEST(LocalCopy, DestinationThatIsNoFolderCopiesNothing) {
    test::TempDir src, dst;
    src.write("a.txt", "a");
    dst.write("plain.txt", "");
    fs::create_symlink(dst / "plain.txt", dst / "link-to-file");
    const std::string bad_destinations[] = {
        (dst / "plain.txt").string(),
        (dst / "missing").string(),
        (dst / "link-to-file").string(),
        "",
    };
    for (const auto& d : bad_destinations) {
        auto n = files::localfs_copy_into({(src / "a.txt").string()}, d);
        ASSERT_FALSE(n) << d;
        EXPECT_EQ(n.error().message(), "Папка назначения не найдена");
    }
    EXPECT_EQ(names_in(dst.path()), (std::vector<std::string>{"link-to-file", "plain.txt"}));
}

TEST(LocalCopy, EmptyListAnswersZeroButStillNeedsTheFolder) {
    test::TempDir dst;
    auto n = files::localfs_copy_into({}, dst.path().string());
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(*n, 0u);
    auto missing = files::localfs_copy_into({}, (dst / "missing").string());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "Папка назначения не найдена");
}

TEST(LocalCopy, FolderOfTheSameNameIsMergedAndEqualNamesReplaced) {
    test::TempDir src, dst;
    src.write("proj/same.txt", "new");
    src.write("proj/sub/added.txt", "added");
    dst.write("proj/same.txt", "old and longer");
    dst.write("proj/keep.txt", "keep");
    auto n = files::localfs_copy_into({(src / "proj").string()}, dst.path().string());
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(dst.read("proj/same.txt"), "new");
    EXPECT_EQ(dst.read("proj/keep.txt"), "keep");
    EXPECT_EQ(dst.read("proj/sub/added.txt"), "added");
}

TEST(LocalCopy, PathWithoutANameStopsTheCallButKeepsEarlierCopies) {
    for (std::string nameless : {"/", "..", "some/dir/.."}) {
        test::TempDir src, dst;
        src.write("first.txt", "1");
        src.write("third.txt", "3");
        auto n = files::localfs_copy_into({(src / "first.txt").string(), nameless, (src / "third.txt").string()},
                                          dst.path().string());
        ASSERT_FALSE(n) << nameless;
        EXPECT_EQ(n.error().message(), "Некорректный путь: " + nameless);
        EXPECT_EQ(names_in(dst.path()), std::vector<std::string>{"first.txt"});
    }
}

TEST(LocalCopy, MissingSourceGivesTheSystemTextAndStops) {
    test::TempDir src, dst;
    src.write("third.txt", "3");
    auto n = files::localfs_copy_into({(src / "gone.txt").string(), (src / "third.txt").string()}, dst.path().string());
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().message(), "No such file or directory (os error 2)");
    EXPECT_TRUE(names_in(dst.path()).empty());
}

TEST(LocalCopy, FolderIntoItselfOrBelowIsRefusedBeforeWriting) {
    test::TempDir t;
    t.write("proj/a.txt", "a");
    fs::create_directory(t / "proj/inner");
    std::string proj = (t / "proj").string();
    auto below = files::localfs_copy_into({proj}, (t / "proj/inner").string());
    ASSERT_FALSE(below);
    EXPECT_EQ(below.error().message(), "Папка назначения находится внутри копируемой папки " + proj);
    EXPECT_TRUE(names_in(t / "proj/inner").empty());

    auto into_self = files::localfs_copy_into({proj}, proj);
    ASSERT_FALSE(into_self);
    EXPECT_EQ(into_self.error().message(), "Папка назначения находится внутри копируемой папки " + proj);
    EXPECT_EQ(names_in(t / "proj"), (std::vector<std::string>{"a.txt", "inner"}));

    // Reached through a link, the destination is still inside.
    fs::create_directory_symlink(t / "proj/inner", t / "alias");
    auto via_link = files::localfs_copy_into({proj}, (t / "alias").string());
    ASSERT_FALSE(via_link);
    EXPECT_TRUE(names_in(t / "proj/inner").empty());
}

TEST(LocalCopy, CopyOntoTheSourceItselfLeavesItWhole) {
    test::TempDir t;
    t.write("dir/a.txt", "precious");
    // Dropped on the folder it already lies in: the target is the source.
    auto same = files::localfs_copy_into({(t / "dir/a.txt").string()}, (t / "dir").string());
    ASSERT_FALSE(same);
    EXPECT_EQ(same.error().message(), "Нельзя скопировать " + (t / "dir/a.txt").string() + " поверх самого себя");
    EXPECT_EQ(t.read("dir/a.txt"), "precious");

    // A hard link shares the contents: opening it for writing would empty the source.
    fs::create_hard_link(t / "dir/a.txt", t / "hard.txt");
    auto hard = files::copy_path_recursive(t / "dir/a.txt", t / "hard.txt");
    ASSERT_FALSE(hard);
    EXPECT_EQ(t.read("dir/a.txt"), "precious");

    // The same for a folder copied onto itself under another spelling.
    auto folder = files::localfs_copy_into({(t / "dir").string()}, t.path().string() + "/./");
    ASSERT_FALSE(folder);
    EXPECT_EQ(t.read("dir/a.txt"), "precious");
}

TEST(LocalCopy, PermissionBitsTravelWithTheCopy) {
    test::TempDir src, dst;
    src.write("run.sh", "#!/bin/sh\n");
    ::chmod((src / "run.sh").c_str(), 0750);
    dst.write("run.sh", "old");
    ::chmod((dst / "run.sh").c_str(), 0600);
    src.write("ro.txt", "r");
    ::chmod((src / "ro.txt").c_str(), 0444);
    auto n = files::localfs_copy_into({(src / "run.sh").string(), (src / "ro.txt").string()}, dst.path().string());
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(mode_of(dst / "run.sh"), 0750u);
    EXPECT_EQ(mode_of(dst / "ro.txt"), 0444u);
    EXPECT_EQ(dst.read("run.sh"), "#!/bin/sh\n");
}

TEST(LocalCopy, LinksAreFollowed) {
    test::TempDir src, dst, outside;
    outside.write("real.txt", "real");
    outside.write("realdir/in.txt", "in");
    fs::create_directory(src / "pack");
    fs::create_symlink(outside / "real.txt", src / "pack/file-link");
    fs::create_directory_symlink(outside / "realdir", src / "pack/dir-link");
    auto n = files::localfs_copy_into({(src / "pack").string()}, dst.path().string());
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_FALSE(fs::is_symlink(dst / "pack/file-link"));
    EXPECT_EQ(dst.read("pack/file-link"), "real");
    EXPECT_FALSE(fs::is_symlink(dst / "pack/dir-link"));
    EXPECT_EQ(dst.read("pack/dir-link/in.txt"), "in");
}

TEST(LocalCopy, DepthIsBoundedAtSixtyFourLevels) {
    // Folders 1..64 below the copied one go through; a 65th level is refused.
    test::TempDir src, dst;
    fs::path deep = src / "top";
    for (int i = 1; i <= files::kMaxCopyDepth; ++i) deep /= "d";
    fs::create_directories(deep);
    std::ofstream(deep / "leaf.txt") << "leaf";
    auto ok = files::copy_path_recursive(src / "top", dst / "top");
    ASSERT_TRUE(ok) << ok.error().message();
    fs::path copied = dst / "top";
    for (int i = 1; i <= files::kMaxCopyDepth; ++i) copied /= "d";
    EXPECT_TRUE(fs::exists(copied / "leaf.txt"));

    fs::create_directory(deep / "d");
    auto too_deep = files::copy_path_recursive(src / "top", dst / "again");
    ASSERT_FALSE(too_deep);
    EXPECT_EQ(too_deep.error().message(), "Папка вложена глубже 64 уровней: " + (deep / "d").string());
}

TEST(LocalCopy, LinkBackIntoTheTreeEndsWithAnErrorNotForever) {
    test::TempDir src, dst;
    src.write("loop/a.txt", "a");
    fs::create_directory_symlink(src / "loop", src / "loop/again");
    auto n = files::localfs_copy_into({(src / "loop").string()}, dst.path().string());
    ASSERT_FALSE(n);
    // Whichever bound bites first: the system's limit on links in one path, or ours.
    const std::string& text = n.error().message();
    EXPECT_TRUE(text == "Too many levels of symbolic links (os error 40)" ||
                text.rfind("Папка вложена глубже 64 уровней: ", 0) == 0)
        << text;
    EXPECT_TRUE(fs::is_directory(dst / "loop/again"));  // what was copied before the failure stays
}

TEST(LocalCopy, SpecialFilesAreRefusedWithoutBlocking) {
    test::TempDir src, dst;
    fs::create_directory(src / "box");
    ASSERT_EQ(::mkfifo((src / "box/pipe").c_str(), 0600), 0);
    auto n = files::localfs_copy_into({(src / "box").string()}, dst.path().string());
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().message(), (src / "box/pipe").string() + " - не обычный файл и не папка");
}

TEST(LocalCopy, FileAndFolderInEachOthersPlaceGiveTheSystemText) {
    test::TempDir src, dst;
    src.write("thing/inside.txt", "i");
    src.write("other.txt", "o");
    dst.write("thing", "a file where the folder goes");
    fs::create_directory(dst / "other.txt");
    auto folder = files::localfs_copy_into({(src / "thing").string()}, dst.path().string());
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().message(), "File exists (os error 17)");
    EXPECT_EQ(dst.read("thing"), "a file where the folder goes");
    auto file = files::localfs_copy_into({(src / "other.txt").string()}, dst.path().string());
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().message(), "Is a directory (os error 21)");
}

TEST(LocalCopy, FileCopyCreatesMissingParents) {
    test::TempDir src, dst;
    src.write("a.txt", "a");
    auto r = files::copy_path_recursive(src / "a.txt", dst / "x/y/a.txt");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(dst.read("x/y/a.txt"), "a");
}

TEST(LocalCopy, UnreadableSourceGivesTheSystemText) {
    if (test::running_as_root()) GTEST_SKIP() << "root reads every file";
    test::TempDir src, dst;
    src.write("secret.txt", "s");
    ::chmod((src / "secret.txt").c_str(), 0);
    auto n = files::localfs_copy_into({(src / "secret.txt").string()}, dst.path().string());
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().message(), "Permission denied (os error 13)");
}

}  // namespace
