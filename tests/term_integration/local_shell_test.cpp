#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "app/app.hpp"
#include "core/fd.hpp"
#include "policy/policy.hpp"
#include "store/json_store.hpp"
#include "support/recording_host.hpp"
#include "support/temp_dir.hpp"
#include "term/input.hpp"
#include "term/local_shell.hpp"
#include "term/output.hpp"
#include "term/readers.hpp"
#include "term/session.hpp"
#include "term/teardown.hpp"

using namespace vornik;
using namespace vornik::term;
using namespace std::chrono_literals;

namespace {

struct LocalShellTest : ::testing::Test {
    test::RecordingHost host;
    app::App app{host};
    // Managed, so the "connected" notice a session schedules knows when the
    // application of a finished test is gone.
    std::shared_ptr<app::AppState> owned = std::make_shared<app::AppState>(4);
    app::AppState& state = *owned;

    void SetUp() override {
        app.manage(owned);
        ASSERT_TRUE(store::save_json_file("settings.json", Json{{"localShell", "/bin/sh"}}));
    }

    bool saw(const std::string& id, const std::string& text) {
        return host.wait_until([&] { return host.data_of(id).find(text) != std::string::npos; });
    }
    bool exited(const std::string& id) {
        return host.wait_until([&] { return !host.payloads("session-exit", id).empty(); });
    }
};

TEST_F(LocalShellTest, TypesResizesAndClosesARealShell) {
    auto id = open_local_session(app, state, "main", Json{{"cols", 100}, {"rows", 30}});
    ASSERT_TRUE(id) << id.error().message();
    ASSERT_NE(find_session(state, *id), nullptr);
    EXPECT_EQ(find_ssh_connection(state, *id), nullptr);
    session_write(state, *id, "echo hi-$((40+2))\r");
    ASSERT_TRUE(saw(*id, "hi-42"));
    session_write(state, *id, "stty size\r");
    ASSERT_TRUE(saw(*id, "30 100"));
    session_resize(state, Json{{"id", *id}, {"cols", 1000}, {"rows", 1000}});
    session_write(state, *id, "stty size; echo $TERM\r");
    ASSERT_TRUE(saw(*id, "200 500"));
    ASSERT_TRUE(saw(*id, "xterm-256color"));
    session_resize(state, Json{{"id", *id}, {"cols", 10}, {"rows", 40}});  // too narrow: ignored
    // The marker follows stty's answer, so once it shows the answer is in.
    session_write(state, *id, "stty size; echo sized-$((40+3))\r");
    ASSERT_TRUE(saw(*id, "sized-43"));
    EXPECT_EQ(host.data_of(*id).find("40 10"), std::string::npos);
    ASSERT_TRUE(host.wait_until([&] { return !host.payloads("session-status", *id).empty(); }));

    session_close(app, state, "main", *id);
    ASSERT_TRUE(exited(*id));
    EXPECT_EQ(host.payloads("session-exit", *id)[0],
              (Json{{"id", *id}, {"code", nullptr}, {"signal", nullptr}, {"error", nullptr}}));
    EXPECT_EQ(find_session(state, *id), nullptr);
}

// A window side that stalls in a flood, for longer than any patience a reader could
// have, holds the shell back through the pty; nothing is dropped.
TEST_F(LocalShellTest, ALateBatchHoldsTheShellBackInsteadOfDroppingOutput) {
    std::atomic<int> stalls{0};
    host.before_emit = [&](std::string_view event, const Json& p) {
        if (event == "session-data" && p.value("data", "").size() >= 4096 && stalls.fetch_add(1) == 0)
            std::this_thread::sleep_for(2500ms);
    };
    auto id = open_local_session(app, state, "main", Json::object());
    ASSERT_TRUE(id) << id.error().message();
    constexpr std::size_t kFlood = 20'000'000;
    session_write(state, *id, "head -c 20000000 /dev/zero | tr '\\0' '\\121'; echo; echo flood-$((6*7))\r");
    ASSERT_TRUE(host.wait_until([&] { return host.data_of(*id).find("flood-42") != std::string::npos; }, 60s));
    EXPECT_GE(stalls.load(), 1);
    std::string all = host.data_of(*id);
    EXPECT_EQ(all.find("часть вывода пропущена"), std::string::npos);
    EXPECT_EQ(static_cast<std::size_t>(std::count(all.begin(), all.end(), 'Q')), kFlood);
    session_close(app, state, "main", *id);
    ASSERT_TRUE(exited(*id));
}

// A paste into a program that reads its terminal only later (it sleeps longer than
// any bound a writer could have) waits for it and arrives byte for byte, however much
// of it the pty cannot hold.
TEST_F(LocalShellTest, APasteWaitsForAProgramThatReadsLaterAndArrivesWhole) {
    for (std::size_t size : {100'000u, 500'000u}) {
        SCOPED_TRACE(size);
        test::TempDir dir;
        auto id = open_local_session(app, state, "main", Json::object());
        ASSERT_TRUE(id) << id.error().message();
        // Lines well under the terminal's line limit, printable, so the line discipline
        // passes them as they are.
        std::string paste;
        for (std::size_t line = 0; paste.size() < size; ++line) {
            std::string l = fmt::format("{:06} ", line);
            for (std::size_t i = 0; l.size() < 99; ++i) l.push_back(static_cast<char>('!' + (line * 7 + i) % 94));
            paste += l + "\n";
        }
        paste.resize(size - 1);
        paste.push_back('\n');
        const auto file = (dir / "pasted").string();
        ASSERT_TRUE(session_write(state, *id, fmt::format("stty -echo; sleep 3; head -c {} > '{}'; stty echo; echo got-$((6*7))\r",
                                                          size, file)));
        auto written = session_write(state, *id, paste);
        ASSERT_TRUE(written) << written.error().message();
        ASSERT_TRUE(host.wait_until([&] { return host.data_of(*id).find("got-42") != std::string::npos; }, 120s));
        std::string got = dir.read("pasted");
        EXPECT_EQ(got.size(), paste.size());
        EXPECT_TRUE(got == paste);
        session_close(app, state, "main", *id);
        ASSERT_TRUE(exited(*id));
    }
}

TEST_F(LocalShellTest, AShellThatExitsStaysRegisteredUntilClosed) {
    auto id = open_local_session(app, state, "main", Json{{"cwd", "/tmp"}});
    ASSERT_TRUE(id) << id.error().message();
    session_write(state, *id, "pwd; exit\r");
    ASSERT_TRUE(exited(*id));
    EXPECT_NE(host.data_of(*id).find("/tmp"), std::string::npos);
    EXPECT_NE(find_session(state, *id), nullptr);
    EXPECT_NE(replay_text(*id).find("/tmp"), std::string::npos);
    session_write(state, *id, "ignored\r");  // accepted without effect
    session_close(app, state, "main", *id);
    EXPECT_EQ(find_session(state, *id), nullptr);
    EXPECT_EQ(replay_text(*id), "");
}

TEST_F(LocalShellTest, AProgramThatDoesNotExistFailsWithTheSystemsText) {
    ASSERT_TRUE(store::save_json_file("settings.json", Json{{"localShell", "/no/such/shell"}}));
    auto id = open_local_session(app, state, "main", Json::object());
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().message(), "No such file or directory (os error 2)");
    EXPECT_TRUE(state.sessions.lock_or_recover()->empty());
}

TEST_F(LocalShellTest, ThePolicyForbidsLocalShellsWhateverTheArgument) {
    policy::AdminPolicy pol;
    pol.forbid_local_terminal = true;
    policy::testing::override_admin_policy(pol);
    auto id = open_local_session(app, state, "main", Json("not an object"));
    policy::testing::override_admin_policy(std::nullopt);
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().message(), "Локальный терминал запрещён политикой администратора");
}

TEST(ShellChoice, TheTableOfLocalShellValues) {
    ::setenv("SHELL", "/bin/custom-shell", 1);
    EXPECT_EQ(choose_local_shell(Json("auto")), "/bin/custom-shell");
    EXPECT_EQ(choose_local_shell(Json("Bash")), "/bin/custom-shell");  // case matters: counts as auto
    EXPECT_EQ(choose_local_shell(Json(5)), "/bin/custom-shell");
    EXPECT_EQ(choose_local_shell(Json("/opt/x/myshell")), "/opt/x/myshell");
    auto sh = choose_local_shell(Json("sh"));
    EXPECT_TRUE(sh.ends_with("/sh")) << sh;
    EXPECT_EQ(choose_local_shell(Json("fish-not-here")), "/bin/custom-shell");
    ::unsetenv("SHELL");
    EXPECT_FALSE(choose_local_shell(Json("auto")).empty());
}

// The shell inherits none of this process's other descriptors: a descriptor opened
// without close-on-exec (as a library may) does not show up in its /proc/self/fd.
TEST_F(LocalShellTest, TheShellInheritsNoOtherDescriptors) {
    Fd devnull(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(devnull);
    // A copy without close-on-exec, as a careless library would leave it; at the first
    // free number from 77 up, since dup2 onto 77 would close whatever the process holds
    // there and its owner would later use a descriptor that is no longer its own.
    int stray_fd = ::fcntl(devnull.get(), F_DUPFD, 77);
    ASSERT_GE(stray_fd, 77);
    Fd stray(stray_fd);
    const std::string stray_name = " " + std::to_string(stray_fd) + " ";
    auto id = open_local_session(app, state, "main", Json::object());
    ASSERT_TRUE(id) << id.error().message();
    session_write(state, *id, "echo fds: $(ls /proc/$$/fd | tr '\\n' ' ') end-$((6*7))\r");
    ASSERT_TRUE(saw(*id, "end-42"));
    std::string all = host.data_of(*id);
    auto at = all.rfind("fds: ");
    ASSERT_NE(at, std::string::npos) << all;
    std::string list = all.substr(at + 5, all.find("end-42", at) - at - 5);
    EXPECT_EQ((" " + list).find(stray_name), std::string::npos) << list;
    session_close(app, state, "main", *id);
    ASSERT_TRUE(exited(*id));
}

// The program's end: every session is closed and every reader thread joined before
// the host goes away, so no reader reports to a host that no longer exists.
TEST_F(LocalShellTest, TheEndOfTheProgramClosesSessionsAndJoinsTheirReaders) {
    auto shared = std::make_shared<app::AppState>(4);
    app.manage(shared);
    auto a = open_local_session(app, *shared, "main", Json::object());
    auto b = open_local_session(app, *shared, "main", Json::object());
    ASSERT_TRUE(a && b);
    session_write(*shared, *a, "echo up-$((6*7))\r");
    ASSERT_TRUE(saw(*a, "up-42"));
    EXPECT_GE(running_readers(), 2u);
    stop_terminals(app);
    EXPECT_EQ(running_readers(), 0u);
    EXPECT_TRUE(shared->sessions.lock_or_recover()->empty());
    // Each reader ran to its end (its last report made) before the call returned.
    EXPECT_EQ(host.payloads("session-exit", *a).size(), 1u);
    EXPECT_EQ(host.payloads("session-exit", *b).size(), 1u);
    // A new session can start afterwards (a test process goes on).
    auto c = open_local_session(app, *shared, "main", Json::object());
    ASSERT_TRUE(c) << c.error().message();
    session_close(app, *shared, "main", *c);
    ASSERT_TRUE(exited(*c));
}

}  // namespace
