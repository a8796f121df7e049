// The rules of remote editing and folder comparison that need no server: local names,
// the editor program, the private temporary folder, and the classification of a plan.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "files/compare.hpp"
#include "files/edit.hpp"
#include "policy/policy.hpp"
#include "files/file_name.hpp"
#include "platform/temp_base.hpp"
#include "support/temp_dir.hpp"

using namespace vornik;
using namespace vornik::files;
namespace fs = std::filesystem;

TEST(FileNameRule, RefusalsInTheirOrder) {
    struct Case {
        std::string name;
        std::string want;  // "" = accepted
    } cases[] = {
        {"", "пустое имя файла"},
        {".", "имя «.» указывает на каталог, а не на файл"},
        {"..", "имя «..» указывает на каталог, а не на файл"},
        {"a/b\t:", "имя «a/b\t:» содержит разделитель каталогов"},
        {"a\x7f", "имя «a\x7f» содержит управляющий символ"},
        {"a\xc2\x85", "имя «a\xc2\x85» содержит управляющий символ"},
        // This file system keeps what Windows would refuse.
        {"...", ""}, {"a\\b", ""}, {"a:b", ""}, {"dump-10:00.sql", ""}, {"a|b*c", ""}, {"report ", ""},
        {"Nul.tar.gz", ""}, {"COM9.log", ""}, {"a\xc2\xa0", ""}, {"файл.txt", ""}, {".bashrc", ""}, {" lead", ""},
    };
    for (auto& c : cases) {
        auto r = validate_file_name(c.name);
        EXPECT_EQ(r ? std::string() : r.error().message(), c.want) << c.name;
        if (r) EXPECT_EQ(*r, c.name);
    }
}

TEST(RemoteEdit, CopyNamesAndEditorProgram) {
    struct Case {
        const char* path;
        const char* name;
    } cases[] = {{"/", "file"}, {"/a/..", "file"}, {"/etc/nginx/", "nginx"}, {"/a/b.conf", "b.conf"},
                 {"/a/x\\y", "y"}, {"/a/b:c", "b:c"}};
    for (auto& c : cases) EXPECT_EQ(edit_copy_name(c.path), c.name) << c.path;
    // A colon belongs to the name here.
    EXPECT_TRUE(validate_file_name(edit_copy_name("/a/b:c")));

    const policy::AdminPolicy open;
    ::setenv("VISUAL", " /usr/bin/vis ", 1);
    EXPECT_EQ(edit_program(Json{{"externalEditor", "  /opt/ed  "}}, open), "/opt/ed");
    EXPECT_EQ(edit_program(Json{{"externalEditor", " \t "}}, open), "/usr/bin/vis");
    EXPECT_EQ(edit_program(Json{{"externalEditor", 5}}, open), "/usr/bin/vis");
    // Without local terminals neither the user's editor nor $VISUAL runs; what the
    // administrator forces does.
    policy::AdminPolicy closed;
    closed.forbid_local_terminal = true;
    EXPECT_EQ(edit_program(Json{{"externalEditor", "/bin/sh"}}, closed), "xdg-open");
    EXPECT_EQ(edit_program(Json::object(), closed), "xdg-open");
    closed.settings = Json{{"externalEditor", " /usr/bin/mousepad "}};
    EXPECT_EQ(edit_program(Json{{"externalEditor", "/bin/sh"}}, closed), "/usr/bin/mousepad");
    ::unsetenv("VISUAL");
    EXPECT_EQ(edit_program(Json::object(), open), "xdg-open");
    EXPECT_EQ(edit_program(Json{{"externalEditor", "/bin/ed -x"}}, open), "/bin/ed -x");
}

TEST(PrivateTemp, MadeOursAndRefusedWhenNot) {
    test::TempDir tmp;
    const char* old = std::getenv("TMPDIR");
    std::string saved = old ? old : "";
    ::setenv("TMPDIR", tmp.path().c_str(), 1);
    auto base = tmp.path() / ("vornik-" + std::to_string(::getuid()));
    auto edit = platform::private_temp_folder("vornik-edit");
    ASSERT_TRUE(edit) << edit.error().message();
    EXPECT_EQ(*edit, base / "vornik-edit");
    struct stat st {};
    ASSERT_EQ(::lstat(base.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Opened to others, or a link planted in its place: refused.
    ::chmod(base.c_str(), 0755);
    EXPECT_FALSE(platform::private_temp_base());
    ::chmod(base.c_str(), 0700);
    fs::rename(base, tmp.path() / "real");
    fs::create_directory_symlink(tmp.path() / "real", base);
    EXPECT_FALSE(platform::private_temp_base());
    if (old) ::setenv("TMPDIR", saved.c_str(), 1);
    else ::unsetenv("TMPDIR");
}

TEST(FolderCompare, ClassificationAtItsEdges) {
    auto st = [](std::uint64_t size, std::uint64_t mtime) { return std::optional<FileStamp>(FileStamp{size, mtime}); };
    struct Case {
        std::optional<FileStamp> l, r;
        bool known;
        const char* kind;
    } cases[] = {
        {std::nullopt, st(1, 1), true, "remoteOnly"}, {st(1, 1), std::nullopt, true, "new"},
        {st(5, 10000), st(5, 12000), true, "same"},   {st(5, 10000), st(6, 12000), true, "changed"},
        {st(5, 10000), st(5, 12001), true, "remoteNewer"}, {st(5, 12001), st(9, 10000), true, "changed"},
        {st(5, 0), st(5, 9), true, "unsure"},          {st(5, 1), st(5, 99999), false, "unsure"},
        {st(5, 1), st(6, 1), false, "changed"},
    };
    for (auto& c : cases) EXPECT_EQ(classify_sync_item(c.l, c.r, c.known), c.kind);
}

TEST(FolderCompare, ClashesHideWhatIsBelowThem) {
    FolderTree local, remote;
    local.files["a"] = {1, 5000};
    local.files["d/x"] = {1, 5000};
    local.files["dd"] = {1, 5000};
    local.dirs = {"d"};
    local.refused = {{"ln", "ссылка никуда не ведёт"}};
    remote.files["a/in"] = {1, 5000};
    remote.files["d"] = {1, 5000};
    remote.files["Dd"] = {1, 5000};
    remote.dirs = {"a", "empty"};
    remote.refused = {{"ln", "ссылка на сервере - не сравниваем"}};
    auto plan = build_sync_plan(local, remote, true, "/l/", "/r");
    std::vector<std::string> rels;
    for (auto& i : plan["items"]) rels.push_back(i["kind"].get<std::string>() + " " + i["rel"].get<std::string>());
    EXPECT_EQ(rels, (std::vector<std::string>{"new dd", "remoteOnly Dd"}));
    EXPECT_EQ(plan["remoteDirs"], (Json{"a", "empty"}));
    EXPECT_EQ(plan["refused"], (Json{{{"rel", "ln"}, {"why", "локально: ссылка никуда не ведёт"}},
                                     {{"rel", "ln"}, {"why", "ссылка на сервере - не сравниваем"}},
                                     {{"rel", "a"}, {"why", "на сервере с этим именем каталог"}},
                                     {{"rel", "d"}, {"why", "на сервере с этим именем файл - содержимое папки не залить"}}}));
    EXPECT_EQ(plan["localRoot"], "/l/");
}

// A local name that may be a server entry whose name could not be read is kept from the
// upload, and so is everything below it.
TEST(FolderCompare, AMaybeTakenNameIsNeverUploaded) {
    FolderTree local, remote;
    local.files["report.txt"] = {1, 5000};
    local.files["photos/a.jpg"] = {1, 5000};
    local.files["other.txt"] = {1, 5000};
    local.dirs = {"photos"};
    remote.refused = {{"re?ort.txt", "имя на сервере не прочитать точно"}};
    remote.blocked = {"report.txt", "photos"};
    auto plan = build_sync_plan(local, remote, false, "/l", "/r");
    std::vector<std::string> rels;
    for (auto& i : plan["items"]) rels.push_back(i["kind"].get<std::string>() + " " + i["rel"].get<std::string>());
    EXPECT_EQ(rels, (std::vector<std::string>{"new other.txt"}));
    const std::string why = "на сервере может быть файл с этим именем - его имя там не прочитать точно";
    EXPECT_EQ(plan["refused"], (Json{{{"rel", "re?ort.txt"}, {"why", "имя на сервере не прочитать точно"}},
                                     {{"rel", "photos"}, {"why", why}},
                                     {{"rel", "report.txt"}, {"why", why}}}));
}
