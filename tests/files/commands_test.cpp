// The local panel's commands through the real table: argument names and answer shapes.
#include <future>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

namespace {

// A compare named by a jobId is stopped by tools_diff_cancel: side a is a pipe whose
// reader waits until the test has cancelled and then writes, so the compare is surely
// between its two reads when the cancel comes; it answers the cancel text and leaves
// the registry. Without a jobId nothing is registered.
TEST_F(LocalfsCommands, ACompareNamedByItsJobIsCancelled) {
    test::TempDir t;
    t.write("b.txt", "b\n");
    const auto fifo = (t / "a.pipe").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto p = std::make_shared<std::promise<test::CommandAnswer>>();
    auto answered = p->get_future();
    Json args{{"a", {{"path", fifo}}}, {"b", {{"path", (t / "b.txt").string()}}}, {"jobId", "j-1"}};
    CommandRequest req{"tools_diff", Payload(std::move(args)), WindowRef{"main"},
                       CommandReply([p](bool ok, std::string text) { p->set_value({ok, Json::parse(text)}); })};
    handle_request(m_table, m_app, std::move(req));
    for (int i = 0; i < 2000 && m_state->cancel_jobs.size() == 0; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(m_state->cancel_jobs.size(), 1u);

    auto cancelled = call("tools_diff_cancel", Json{{"jobId", "j-1"}});
    EXPECT_TRUE(cancelled.ok);
    EXPECT_EQ(cancelled.value, nullptr);
    {
        int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, "a\n", 2), 2);
        ::close(fd);
    }
    ASSERT_EQ(answered.wait_for(30s), std::future_status::ready);
    auto a = answered.get();
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, "Сравнение отменено");
    EXPECT_EQ(m_state->cancel_jobs.size(), 0u);

    // An unknown job is accepted silently; an unnamed compare runs to its answer.
    EXPECT_TRUE(call("tools_diff_cancel", Json{{"jobId", "j-1"}}).ok);
    t.write("a.txt", "a\n");
    auto plain = call("tools_diff", Json{{"a", {{"path", (t / "a.txt").string()}}}, {"b", {{"path", (t / "b.txt").string()}}}});
    ASSERT_TRUE(plain.ok) << plain.value;
    EXPECT_EQ(plain.value["added"], 1);
    EXPECT_EQ(m_state->cancel_jobs.size(), 0u);
}

}  // namespace
