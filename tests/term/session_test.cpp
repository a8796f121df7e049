#include <gtest/gtest.h>

#include <regex>

#include "app/app.hpp"
#include "support/recording_host.hpp"
#include "term/output.hpp"
#include "term/session.hpp"
#include "term/teardown.hpp"

using namespace vornik;
using namespace vornik::term;

namespace {

struct Registry : ::testing::Test {
    test::RecordingHost host;
    app::App app{host};
    app::AppState state{4};

    std::string open_dummy(const std::string& owner) {
        std::string id = new_session_id();
        register_session(state, id, std::make_shared<TerminalSession>(std::make_shared<TcpLink>()));
        set_session_window(state, id, owner);
        return id;
    }
};

TEST(SessionId, IsALowerCaseVersion4Uuid) {
    std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    for (int i = 0; i < 20; ++i) EXPECT_TRUE(std::regex_match(new_session_id(), form));
}

TEST_F(Registry, ACloseFromAnotherWindowIsIgnoredUntilThatWindowClaims) {
    std::string id = open_dummy("main");
    session_close(app, state, "detached-1", id);
    EXPECT_NE(find_session(state, id), nullptr);
    session_claim(state, id, "detached-1");
    session_close(app, state, "main", id);
    EXPECT_NE(find_session(state, id), nullptr);
    session_close(app, state, "detached-1", id);
    EXPECT_EQ(find_session(state, id), nullptr);
    // A second close finds nothing and is harmless.
    session_close(app, state, "detached-1", id);
    EXPECT_TRUE(state.session_windows.lock_or_recover()->empty());
}

TEST_F(Registry, ASessionWithoutRecordedOwnerClosesFromAnyWindow) {
    std::string id = new_session_id();
    register_session(state, id, std::make_shared<TerminalSession>(std::make_shared<TcpLink>()));
    session_close(app, state, "whoever", id);
    EXPECT_EQ(find_session(state, id), nullptr);
}

TEST_F(Registry, OnlySshSessionsHaveAConnection) {
    std::string tcp = open_dummy("main");
    std::string local = new_session_id();
    register_session(state, local, std::make_shared<TerminalSession>(std::make_shared<LocalShell>()));
    EXPECT_EQ(find_ssh_connection(state, tcp), nullptr);
    EXPECT_EQ(find_ssh_connection(state, local), nullptr);
    EXPECT_EQ(find_ssh_connection(state, "unknown"), nullptr);
    EXPECT_EQ(find_session(state, local)->kind(), SessionKind::Local);
    EXPECT_EQ(find_session(state, tcp)->kind(), SessionKind::Tcp);
}

TEST_F(Registry, AClaimForAnUnknownIdIsRecordedAndTouchesNothingElse) {
    session_claim(state, "not-open", "w2");
    std::string id = open_dummy("main");
    auto g = state.session_windows.lock_or_recover();
    EXPECT_EQ(g->at("not-open"), "w2");
    EXPECT_EQ(g->at(id), "main");
}

TEST_F(Registry, TeardownForgetsReplayOwnerPromptAndEntry) {
    std::string id = open_dummy("main");
    auto out = start_session_output(app, id);
    push_session_output(out, "hello");
    ASSERT_TRUE(host.wait_until([&] { return replay_text(id) == "hello"; }));
    auto job = state.cancel_jobs.register_key(id + ":docker-logs:c1");
    auto other = state.cancel_jobs.register_key(id + "x:docker-logs:c1");
    close_ssh_session(app, state, id, true);
    EXPECT_EQ(replay_text(id), "");
    EXPECT_EQ(find_session(state, id), nullptr);
    EXPECT_TRUE(job.watch.cancelled());
    EXPECT_FALSE(other.watch.done());
    EXPECT_EQ(state.session_windows.lock_or_recover()->count(id), 0u);
    close_session_output(out);
    wait_session_output_drained(out);
}

TEST_F(Registry, AnSshSessionIsStoppedWithTheUsersFlag) {
    std::string id = new_session_id();
    auto shell = std::make_shared<SshShell>();
    shell->input = std::make_shared<ShellInputQueue>();
    std::optional<bool> stopped;
    shell->stop = [&](bool by_user) { stopped = by_user; };
    register_session(state, id, std::make_shared<TerminalSession>(shell));
    close_ssh_session(app, state, id, true);
    ASSERT_TRUE(stopped.has_value());
    EXPECT_TRUE(*stopped);
    stopped.reset();
    close_ssh_session(app, state, id, false);
    EXPECT_FALSE(stopped.has_value());
}

TEST(CellSizes, OnlyNonNegativeIntegersCount) {
    const std::pair<Json, std::uint32_t> cases[] = {
        {Json(10), 20}, {Json(300), 200}, {Json(-5), 24}, {Json(80.5), 24}, {Json("120"), 24}, {Json(100), 100},
    };
    for (const auto& [v, want] : cases) EXPECT_EQ(clamp_cells(&v, 20, 200, 24), want) << v;
    EXPECT_EQ(clamp_cells(nullptr, 20, 200, 24), 24u);
}

}  // namespace
