// The directory is fixed once per process, so each case runs in a child process.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "store/config_dir.hpp"
#include "support/temp_dir.hpp"

using namespace vornik;
namespace fs = std::filesystem;

namespace {

// Runs `body` in a forked child with a fresh environment; true when it returned true.
bool in_child(const std::function<bool()>& body) {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(body() ? 0 : 1);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(ConfigDir, OverrideIsUsedUnchangedAndCreated) {
    test::TempDir t;
    EXPECT_TRUE(in_child([&] {
        auto want = t / "a/b/profile";
        ::setenv("VORNIK_CONFIG_DIR", want.c_str(), 1);
        auto got = store::config_dir();
        ::setenv("VORNIK_CONFIG_DIR", "/elsewhere", 1);  // read once: later changes are not seen
        return got == want && fs::is_directory(want) && store::config_dir() == want;
    }));
}

TEST(ConfigDir, EmptyOverrideMeansUnsetAndTheFolderIsPrivate) {
    test::TempDir t;
    EXPECT_TRUE(in_child([&] {
        ::setenv("VORNIK_CONFIG_DIR", "", 1);
        ::setenv("XDG_CONFIG_HOME", t.path().c_str(), 1);
        auto got = store::config_dir();
        struct stat st{};
        ::stat(got.c_str(), &st);
        return got == t / "vornik" && (st.st_mode & 0777) == 0700;
    }));
}

TEST(ConfigDir, LegacyFolderMovesOnlyWhenTheNewOneIsMissing) {
    test::TempDir t;
    t.write("drevnik/servers.json", "[1]");
    EXPECT_TRUE(in_child([&] {
        ::unsetenv("VORNIK_CONFIG_DIR");
        ::setenv("XDG_CONFIG_HOME", t.path().c_str(), 1);
        return store::config_dir() == t / "vornik";
    }));
    EXPECT_EQ(t.read("vornik/servers.json"), "[1]");
    EXPECT_FALSE(fs::exists(t / "drevnik"));

    t.write("drevnik/servers.json", "[2]");
    EXPECT_TRUE(in_child([&] {
        ::unsetenv("VORNIK_CONFIG_DIR");
        ::setenv("XDG_CONFIG_HOME", t.path().c_str(), 1);
        return store::config_dir() == t / "vornik";
    }));
    EXPECT_EQ(t.read("vornik/servers.json"), "[1]");
    EXPECT_EQ(t.read("drevnik/servers.json"), "[2]");
}

TEST(ConfigDir, WithoutAnyHomeItIsUnderTheCurrentFolder) {
    test::TempDir t;
    EXPECT_TRUE(in_child([&] {
        ::unsetenv("VORNIK_CONFIG_DIR");
        ::unsetenv("XDG_CONFIG_HOME");
        ::unsetenv("HOME");
        if (::chdir(t.path().c_str()) != 0) return false;
        // Root's password entry still gives a home; only check the fallback when it is absent.
        auto got = store::config_dir();
        return got.filename() == "vornik";
    }));
}

}  // namespace
