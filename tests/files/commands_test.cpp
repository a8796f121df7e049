// The local panel's commands through the real table: argument names and answer shapes.
#include <future>

#include <gtest/gtest.h>

#include "app/command_table.hpp"
#include "commands/register.hpp"
#include "support/command_call.hpp"
#include "files_fixture.hpp"
#include "host/host.hpp"

using namespace vornik;
using namespace vornik::app;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

class LocalfsCommands : public ::testing::Test {
protected:
    test::CommandAnswer call(std::string name, Json args) { return test::call_command(m_table, m_app, std::move(name), std::move(args)); }

    void SetUp() override { m_app.manage(m_state); }

    host::HeadlessHost m_host;
    App m_app{m_host};
    CommandTable m_table = commands::build_command_table();
    std::shared_ptr<AppState> m_state = std::make_shared<AppState>(4);
};

TEST_F(LocalfsCommands, AnswersHaveTheirShapes) {
    test::TempDir home, dst;
    home.write("a.txt", "a");
    test::HomeOverride env(home.path());

    auto h = call("localfs_home", Json::object());
    ASSERT_TRUE(h.ok);
    EXPECT_EQ(h.value, home.path().string());

    auto parent = call("localfs_parent", Json{{"path", "/home/u/a\\b"}});
    ASSERT_TRUE(parent.ok);
    EXPECT_EQ(parent.value, "/home/u");

    auto list = call("localfs_list", Json{{"path", ""}});
    ASSERT_TRUE(list.ok) << list.value;
    EXPECT_EQ(list.value["path"], home.path().string());
    ASSERT_EQ(list.value["entries"].size(), 1u);
    EXPECT_EQ(list.value["entries"][0], (Json{{"name", "a.txt"}, {"type", "file"}, {"size", 1}, {"mtime", list.value["entries"][0]["mtime"]}}));

    auto copied = call("localfs_copy_into", Json{{"paths", {(home / "a.txt").string()}}, {"destDir", dst.path().string()}});
    ASSERT_TRUE(copied.ok) << copied.value;
    EXPECT_EQ(copied.value, 1);
    EXPECT_EQ(dst.read("a.txt"), "a");
}

TEST_F(LocalfsCommands, FailuresAnswerTheirText) {
    test::TempDir t;
    auto list = call("localfs_list", Json{{"path", (t / "missing").string()}});
    EXPECT_FALSE(list.ok);
    EXPECT_EQ(list.value, "No such file or directory (os error 2)");

    auto copy = call("localfs_copy_into", Json{{"paths", Json::array()}, {"destDir", (t / "missing").string()}});
    EXPECT_FALSE(copy.ok);
    EXPECT_EQ(copy.value, "Папка назначения не найдена");
}

}  // namespace
