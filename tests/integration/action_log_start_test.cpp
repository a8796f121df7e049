// The real program writes "app.start" into the action log of its profile at start-up.
#include <fstream>

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "core/process.hpp"
#include "support/paths.hpp"
#include "support/temp_dir.hpp"
#include "host/context.hpp"

using namespace vornik;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const std::string kHeadless = test::program_path("vornik-headless");

TEST(StartUp, TheActionLogGetsOneAppStartRecordPerStart) {
    test::TempDir dir;
    SpawnOptions o;
    o.env["VORNIK_CONFIG_DIR"] = dir.path().string();
    for (int run = 0; run < 2; ++run) {
        auto child = Child::spawn({kHeadless}, o);
        ASSERT_TRUE(child) << child.error().message();
        std::string banner;
        char buf[512];
        while (banner.find("running") == std::string::npos) {
            ssize_t n = ::read(child->stderr_pipe().get(), buf, sizeof buf);
            ASSERT_GT(n, 0) << banner;
            banner.append(buf, static_cast<std::size_t>(n));
        }
        child->kill(SIGTERM);
        EXPECT_EQ(child->wait(), 0);
    }
    std::vector<Json> records;
    for (const auto& e : fs::directory_iterator(dir.path() / "action-log")) {
        std::ifstream in(e.path());
        std::string line;
        while (std::getline(in, line)) records.push_back(Json::parse(line));
    }
    ASSERT_EQ(records.size(), 2u);
    for (std::size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i]["action"], "app.start");
        EXPECT_EQ(records[i]["seq"], i + 1);
        EXPECT_EQ(records[i]["detail"]["version"], host::kAppVersion);
        EXPECT_TRUE(records[i]["detail"]["policy"].contains("sources"));
    }
    EXPECT_EQ(records[1]["prev"], records[0]["hash"]);
}

}  // namespace
