// The private engine of the Docker tests: it starts, runs a container from an image
// imported from a busybox root, and leaves nothing mounted or running behind.
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "harness/dockerd.hpp"
#include "harness/sshd.hpp"

namespace vornik::test {
namespace {

TEST(DockerdHarness, RunsAContainerFromAnImportedRootAndCleansUp) {
    std::filesystem::path root;
    {
        auto engine = Dockerd::start();
        if (!engine) {
            if (under_ci()) FAIL() << "dockerd is needed under CI";
            GTEST_SKIP() << "no dockerd or not root";
        }
        root = engine->dir();
        auto image = busybox_image(*engine);
        ASSERT_FALSE(image.empty());
        auto id = engine->run_container("harness-c1", image, {"sh", "-c", "echo привет; sleep 300"});
        ASSERT_EQ(id.size(), 64u);
        ASSERT_TRUE(engine->wait_state("harness-c1", "running"));
        EXPECT_EQ(engine->docker_ok({"exec", "harness-c1", "cat", "/etc/passwd"}).substr(0, 5), "root:");
        EXPECT_EQ(engine->docker_ok({"logs", "harness-c1"}), "привет");
        engine->remove_container("harness-c1");
        EXPECT_EQ(engine->docker_ok({"ps", "-aq"}), "");
    }
    // Nothing of the engine stays mounted and the folder is gone.
    std::ifstream mounts("/proc/self/mountinfo");
    std::string all((std::istreambuf_iterator<char>(mounts)), std::istreambuf_iterator<char>());
    EXPECT_EQ(all.find(root.string()), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(root));
}

}  // namespace
}  // namespace vornik::test
