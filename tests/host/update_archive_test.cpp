// The update package reader against archives made by GNU tar: only the two programs,
// as plain files at the top level, are ever unpacked.
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "core/process.hpp"
#include "host/update_archive.hpp"
#include "support/temp_dir.hpp"

using namespace vornik;
namespace fs = std::filesystem;

namespace {

// Runs a shell line in `dir` (the archive is built by tar, not by our own code).
void sh(const fs::path& dir, const std::string& line) {
    SpawnOptions o;
    o.cwd = dir.string();
    auto r = run_capture({"/bin/sh", "-c", line}, {}, std::chrono::seconds(30), o);
    ASSERT_TRUE(r && r->code == 0) << line << ": " << (r ? r->err : r.error().message());
}

std::vector<std::string> listing(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(UpdateArchive, TheTwoProgramsAreUnpackedExecutable) {
    test::TempDir d;
    d.write("src/vornik", std::string(200000, 'v'));
    d.write("src/vornik-rdp", "bridge");
    sh(d.path(), "mkdir out && tar -czf pkg.tgz -C src vornik-rdp vornik");
    auto r = host::unpack_update_archive(d / "pkg.tgz", d / "out");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(listing(d / "out"), (std::vector<std::string>{"vornik", "vornik-rdp"}));
    EXPECT_EQ(d.read("out/vornik"), std::string(200000, 'v'));
    EXPECT_EQ(d.read("out/vornik-rdp"), "bridge");
    struct stat st {};
    ASSERT_EQ(::stat((d / "out/vornik-rdp").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST(UpdateArchive, AnythingElseRefusesTheWholePackageAndLeavesNothing) {
    struct Case {
        const char* name;
        const char* make;  // run in a folder holding src/vornik and src/vornik-rdp
        const char* expected;
    } cases[] = {
        {"a path", "mkdir -p p/bin && cp src/* p/bin/ && tar -czf pkg.tgz -C p bin/vornik bin/vornik-rdp", "лишний файл bin/vornik"},
        {"a leading ./", "tar -czf pkg.tgz -C src ./vornik ./vornik-rdp", "лишний файл ./vornik"},
        {"a symbolic link", "rm src/vornik-rdp && ln -s /etc/passwd src/vornik-rdp && tar -czf pkg.tgz -C src vornik vornik-rdp", "не обычный файл"},
        {"a third member", "echo x > src/extra && tar -czf pkg.tgz -C src vornik vornik-rdp extra", "лишний файл extra"},
        {"only one program", "tar -czf pkg.tgz -C src vornik", "должен содержать"},
        {"a name twice", "tar -cf pkg.tar -C src vornik vornik-rdp && tar -rf pkg.tar -C src vornik && gzip -c pkg.tar > pkg.tgz", "дважды"},
        {"a folder", "mkdir src/d && tar -czf pkg.tgz -C src vornik d", "не обычный файл"},
        {"cut short", "head -c 30000 /dev/urandom > src/vornik && tar -czf full.tgz -C src vornik vornik-rdp && head -c 2000 full.tgz > pkg.tgz", "оборван"},
        {"not gzip", "tar -cf pkg.tgz -C src vornik vornik-rdp", "gzip"},
        {"a pax header", "tar --format=pax -czf pkg.tgz -C src vornik vornik-rdp", "не обычный файл"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir d;
        d.write("src/vornik", std::string(5000, 'v'));
        d.write("src/vornik-rdp", "bridge");
        sh(d.path(), std::string("mkdir out && ") + c.make);
        auto r = host::unpack_update_archive(d / "pkg.tgz", d / "out");
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().message().find(c.expected), std::string::npos) << r.error().message();
        EXPECT_TRUE(listing(d / "out").empty());
    }
}

TEST(UpdateArchive, AMemberOverTheBoundIsRefused) {
    test::TempDir d;
    d.write("src/vornik", std::string(4096, 'v'));
    d.write("src/vornik-rdp", "bridge");
    sh(d.path(), "mkdir out && tar -czf pkg.tgz -C src vornik vornik-rdp");
    auto r = host::unpack_update_archive(d / "pkg.tgz", d / "out", 4095);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("слишком велик"), std::string::npos);
    EXPECT_TRUE(listing(d / "out").empty());
}

}  // namespace
