// The local side of a download on this machine's disk: the walk to the target's folder,
// the private part file and its rename, the names taken in a folder nobody chose.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "remotefs/part_file.hpp"
#include "support/temp_dir.hpp"

using namespace vornik;
using namespace vornik::remotefs;
namespace fs = std::filesystem;

namespace {
std::string text_of(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}
mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}
std::string err(const auto& r) { return r ? std::string("ok") : r.error().message(); }
}  // namespace

TEST(LocalTarget, TheWalkMakesFoldersAndRefusesEveryLinkOnTheWay) {
    test::TempDir tmp;
    const auto dest = (tmp.path() / "dest").string();  // missing: the user's folder is made
    auto made = open_local_target_within(dest, dest + "/a/b/f.txt");
    ASSERT_TRUE(made) << made.error().message();
    EXPECT_EQ(made->name, "f.txt");
    EXPECT_TRUE(fs::is_directory(dest + "/a/b"));
    fs::create_directories(tmp.path() / "elsewhere");
    fs::create_directory_symlink(tmp.path() / "elsewhere", dest + "/a/link");
    fs::create_symlink(tmp.path() / "elsewhere" / "x", dest + "/a/b/named");
    struct Case {
        std::string target, want;
    };
    const Case cases[] = {
        {dest + "/a/link/f.txt", fmt::format("«{}/a/link» - ссылка внутри папки назначения, через неё не пишем", dest)},
        {dest + "/a/link/deeper/f.txt", fmt::format("«{}/a/link» - ссылка внутри папки назначения, через неё не пишем", dest)},
        {dest + "/a/b/named", fmt::format("«{}/a/b/named» - ссылка внутри папки назначения, через неё не пишем", dest)},
        {dest + "/../out.txt", fmt::format("путь «{}/../out.txt» выходит за пределы папки назначения", dest)},
        {dest, fmt::format("путь «{}» выходит за пределы папки назначения", dest)},
        {dest + "/a/./b/../b/g.txt", "ok"},
    };
    for (const auto& c : cases) EXPECT_EQ(err(open_local_target_within(dest, c.target)), c.want) << c.target;
    EXPECT_TRUE(fs::is_empty(tmp.path() / "elsewhere"));
    // A file on the way is the system's words.
    std::ofstream(dest + "/plain");
    EXPECT_EQ(err(open_local_target_within(dest, dest + "/plain/f")), dest + "/plain: Not a directory (os error 20)");
    // The destination itself may be a link: it is the user's own choice.
    fs::create_directory_symlink(dest, tmp.path() / "chosen");
    EXPECT_EQ(err(open_local_target_within((tmp.path() / "chosen").string(), (tmp.path() / "chosen" / "a" / "f").string())), "ok");
}

TEST(LocalTarget, ThePartFileIsPrivateUntilItIsPutInPlaceWithItsMode) {
    test::TempDir tmp;
    const std::string longest(255, 'k');
    auto where = open_local_target(tmp.path().string() + "/" + longest);
    ASSERT_TRUE(where) << where.error().message();
    auto part = PartFile::create(*where);
    ASSERT_TRUE(part) << part.error().message();
    EXPECT_EQ(mode_of(part->path()), 0600u);
    EXPECT_EQ(fs::path(part->path()).filename().string().size(), 200u + 21u);
    ASSERT_EQ(::write(part->fd(), "key", 3), 3);
    ASSERT_TRUE(part->finish(0100640));
    EXPECT_EQ(mode_of(part->path()), local_file_mode(0640));
    ASSERT_TRUE(part->put_in_place());
    EXPECT_EQ(text_of(tmp.path() / longest), "key");
    EXPECT_EQ(mode_of(tmp.path() / longest), local_file_mode(0640));
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);
    // Over an existing file, and with no mode known; a removed one leaves nothing.
    auto again = PartFile::create(*where);
    ASSERT_TRUE(again);
    ASSERT_TRUE(again->finish(std::nullopt));
    ASSERT_TRUE(again->put_in_place());
    EXPECT_EQ(text_of(tmp.path() / longest), "");
    EXPECT_EQ(mode_of(tmp.path() / longest), local_file_mode(std::nullopt));
    auto dropped = PartFile::create(*where);
    ASSERT_TRUE(dropped);
    auto shown = dropped->path();
    dropped->remove();
    EXPECT_FALSE(fs::exists(shown));
}

TEST(LocalTarget, AReservedNameIsFreeTakenFirstAndGivenBackWhenUnused) {
    test::TempDir tmp;
    const auto dir = tmp.path().string();
    std::ofstream(tmp.path() / "report.txt") << "mine";
    fs::create_directory(tmp.path() / "photos");
    auto file = reserve_free_name(dir, "report.txt", false);
    ASSERT_TRUE(file) << file.error().message();
    EXPECT_EQ(file->name, "report (1).txt");
    EXPECT_EQ(mode_of(tmp.path() / "report (1).txt"), 0600u);
    auto second = reserve_free_name(dir, "report.txt", false);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->name, "report (2).txt");
    auto folder = reserve_free_name(dir, "photos", true);
    ASSERT_TRUE(folder);
    EXPECT_EQ(folder->name, "photos (1)");
    EXPECT_TRUE(fs::is_directory(tmp.path() / "photos (1)"));
    // Unused: the placeholder and the empty folder go; what a download put there stays.
    std::ofstream(tmp.path() / "report (2).txt") << "arrived";
    release_unused(dir, *file);
    release_unused(dir, *second);
    release_unused(dir, *folder);
    EXPECT_FALSE(fs::exists(tmp.path() / "report (1).txt"));
    EXPECT_EQ(text_of(tmp.path() / "report (2).txt"), "arrived");
    EXPECT_FALSE(fs::exists(tmp.path() / "photos (1)"));
    EXPECT_EQ(text_of(tmp.path() / "report.txt"), "mine");
    // No free name among the thousand: said, nothing made.
    for (int n = 1; n <= 999; ++n) std::ofstream(tmp.path() / fmt::format("x ({})", n));
    std::ofstream(tmp.path() / "x");
    EXPECT_EQ(err(reserve_free_name(dir, "x", false)), fmt::format("в папке «{}» заняты все имена от «x» до «x (999)»", dir));
}
