#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "app/app_commands.hpp"
#include "app/app_state.hpp"
#include "docker/logs.hpp"
#include "support/temp_dir.hpp"

using namespace vornik;
using namespace vornik::app;
namespace fs = std::filesystem;

namespace {

mode_t mode_of(const fs::path& p) {
    struct stat st{};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
}

// The documents folder comes from user-dirs.dirs, so a localised one is found.
TEST(AppPaths, NameTheDocumentsFolderOfUserDirs) {
    test::TempDir home;
    const char* old_home = std::getenv("HOME");
    const char* old_xdg = std::getenv("XDG_CONFIG_HOME");
    std::string saved_home = old_home ? old_home : "", saved_xdg = old_xdg ? old_xdg : "";
    ::setenv("HOME", home.path().c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    fs::create_directories(home.path() / ".config");
    std::ofstream(home.path() / ".config" / "user-dirs.dirs") << "XDG_DOCUMENTS_DIR=\"$HOME/Документы\"\n";
    auto p = app_paths();
    if (old_home) ::setenv("HOME", saved_home.c_str(), 1); else ::unsetenv("HOME");
    if (old_xdg) ::setenv("XDG_CONFIG_HOME", saved_xdg.c_str(), 1);
    EXPECT_EQ(p["documents"], (home.path() / "Документы").string());
    EXPECT_TRUE(p.contains("config") && p.contains("logs"));
}

TEST(ExportTextFile, WritesExactBytesAndCreatesNoFolder) {
    test::TempDir dir;
    auto ok = export_text_file((dir / "out.txt").string(), "a\r\nб");
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, nullptr);
    EXPECT_EQ(dir.read("out.txt"), "a\r\nб");
    ASSERT_TRUE(export_text_file((dir / "out.txt").string(), ""));
    EXPECT_EQ(dir.read("out.txt"), "");
    auto bad = export_text_file((dir / "missing/out.txt").string(), "x");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "No such file or directory (os error 2)");
    EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST(KeygenSave, PrivateKeyIsPrivateFromTheStartAlsoOverAnExistingFile) {
    test::TempDir dir;
    auto path = (dir / "id_ed25519").string();
    dir.write("id_ed25519", "old");
    ::chmod(path.c_str(), 0644);
    auto r = keygen_save(path, Json{{"privateKey", "PRIV\n"}, {"publicKey", "ssh-ed25519 AAAA c"}});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, Json({{"privatePath", path}, {"publicPath", path + ".pub"}, {"saved", true}}));
    EXPECT_EQ(dir.read("id_ed25519"), "PRIV\n");               // already ends with a line feed
    EXPECT_EQ(dir.read("id_ed25519.pub"), "ssh-ed25519 AAAA c\n");
    EXPECT_EQ(mode_of(path), 0600u);
    // No temporary sibling is left behind.
    int files = 0;
    for (auto& e : fs::directory_iterator(dir.path())) files += e.is_regular_file();
    EXPECT_EQ(files, 2);
}

TEST(KeygenSave, NullKeyWritesTwoSingleLineFeeds) {
    test::TempDir dir;
    auto path = (dir / "k").string();
    ASSERT_TRUE(keygen_save(path, nullptr));
    EXPECT_EQ(dir.read("k"), "\n");
    EXPECT_EQ(dir.read("k.pub"), "\n");
}

TEST(KeygenSave, FailuresStopWhereTheyHappen) {
    test::TempDir dir;
    auto missing = keygen_save((dir / "nope/k").string(), Json{{"privateKey", "x"}});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");

    // The public name is a folder: the private key stays, the call fails.
    fs::create_directory(dir / "k.pub");
    auto pub = keygen_save((dir / "k").string(), Json{{"privateKey", "x"}, {"publicKey", "y"}});
    ASSERT_FALSE(pub);
    EXPECT_EQ(pub.error().message(), "Is a directory (os error 21)");
    EXPECT_EQ(dir.read("k"), "x\n");
}

TEST(ComposeLogsCancel, OneStreamOrTheWholeSession) {
    AppState st(4);
    auto one = st.cancel_jobs.register_key("s:compose-logs:/a.yml:web");
    auto two = st.cancel_jobs.register_key("s:compose-logs:/a.yml:db");
    auto other = st.cancel_jobs.register_key("t:compose-logs:/a.yml:web");
    docker::docker_compose_logs_cancel(st, "s", "/a.yml", "web");
    EXPECT_TRUE(one.watch.cancelled());
    EXPECT_FALSE(two.watch.done());
    for (auto [file, svc] : {std::pair<std::optional<std::string>, std::optional<std::string>>{"/a.yml", std::nullopt},
                             {"/a.yml", ""}, {std::nullopt, "web"}, {"", "web"}}) {
        auto again = st.cancel_jobs.register_key("s:compose-logs:/a.yml:db");
        docker::docker_compose_logs_cancel(st, "s", file, svc);
        EXPECT_TRUE(again.watch.cancelled());
    }
    EXPECT_FALSE(other.watch.done());
    docker::docker_compose_logs_cancel(st, "nobody", std::nullopt, std::nullopt);
}

}  // namespace
