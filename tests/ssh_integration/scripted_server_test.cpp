// Logins and channels against the scripted libssh server: keyboard-interactive rounds
// answered by the saved password or put to the user through `session-ki`, questions
// nobody can answer, refused and never-answered channel opens.
#include <gtest/gtest.h>

#include "harness/script_server.hpp"
#include "harness/sshd.hpp"
#include "ssh/connect.hpp"
#include "ssh/prompts.hpp"
#include "support/run_co.hpp"
#include "support/temp_dir.hpp"

using namespace vornik;
using namespace vornik::ssh;
using namespace std::chrono_literals;
using vornik::test::run_co;
using Channels = vornik::test::ScriptOptions::Channels;

namespace {

class ScriptedTest : public ::testing::Test {
protected:
    void start(test::ScriptOptions opts) {
        server = test::ScriptServer::start(std::move(opts));
        ASSERT_TRUE(server) << "the scripted server did not start";
        ctx = test::accepting_context(tmp);
    }
    ConnectParams params(std::string password) {
        ConnectParams p;
        p.host = "127.0.0.1";
        p.port = static_cast<std::uint16_t>(server->port());
        p.user = "tester";
        p.password = Secret(std::move(password));
        return p;
    }
    // The real prompt table; the "interface" answers from inside the event.
    void answer_prompts_with(std::vector<std::string> reply) {
        auto table = std::make_shared<PromptTable>();
        EmitFn emit = [this, table, reply](std::string_view name, const Json& payload) {
            events.push_back({std::string(name), payload});
            answer_prompt(*table, payload["id"], reply);
        };
        ctx.prompt = secret_prompter(emit, table, "tab-1");
    }
    test::TempDir tmp;
    std::unique_ptr<test::ScriptServer> server;
    ConnectContext ctx;
    std::vector<std::pair<std::string, Json>> events;
};

const test::KbdRound kPasswordRound{{{"Password: ", false}}, {"s3cret"}};

}  // namespace

TEST_F(ScriptedTest, SavedPasswordAnswersTheOnePasswordQuestionSilently) {
    start({{kPasswordRound}, "", Channels::Accept});
    auto c = run_co(connect_ssh(params("s3cret"), ctx));  // no prompt context at all
    ASSERT_TRUE(c) << c.error().text();
    EXPECT_EQ(server->answers(), (std::vector<std::vector<std::string>>{{"s3cret"}}));
    auto r = run_co(run_remote_command(**c, "anything"));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->stdout_text, "scripted\n");
}

TEST_F(ScriptedTest, SecondFactorGoesToTheUserThroughSessionKi) {
    start({{kPasswordRound, {{{"Verification code: ", true}}, {"424242"}}}, "", Channels::Accept});
    answer_prompts_with({"424242"});
    auto c = run_co(connect_ssh(params("s3cret"), ctx));
    ASSERT_TRUE(c) << c.error().text();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, "session-ki");
    EXPECT_EQ(events[0].second,
              (Json{{"id", "tab-1"}, {"prompts", Json::array({Json{{"echo", true}, {"prompt", "Verification code: "}}})}}));
    // The saved password answered one question only; the code came from the user.
    EXPECT_EQ(server->answers(), (std::vector<std::vector<std::string>>{{"s3cret"}, {"424242"}}));
}

TEST_F(ScriptedTest, QuestionsNobodyCanAnswerFailWithTheConfigText) {
    // A "new password" question is never answered with the saved one.
    start({{{{{"New password: ", false}}, {"x"}}}, "", Channels::Accept});
    auto r = run_co(connect_ssh(params("s3cret"), ctx));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), SshError::Kind::Config);
    EXPECT_EQ(r.error().text(), "сервер спрашивает при входе не только пароль, а ответить некому - подключитесь в обычной вкладке");
    EXPECT_TRUE(server->answers().empty());
}

TEST_F(ScriptedTest, CancelledQuestionSendsTheEmptyAnswerAndTheServerDecides) {
    start({{{{{"Token: ", false}}, {"t"}}}, "", Channels::Accept});
    answer_prompts_with({});
    auto r = run_co(connect_ssh(params(""), ctx));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), SshError::Kind::Auth);
    // libssh answers every prompt it was asked, so the cancel reaches the server as
    // one empty answer.
    EXPECT_EQ(server->answers(), (std::vector<std::vector<std::string>>{{""}}));
}

TEST_F(ScriptedTest, RefusedChannelsNameTheirLabel) {
    start({{kPasswordRound}, "", Channels::Refuse});
    auto c = run_co(connect_ssh(params("s3cret"), ctx));
    ASSERT_TRUE(c) << c.error().text();
    auto d = run_co(open_direct_tcpip(**c, "db.internal", 5432));
    ASSERT_FALSE(d);
    EXPECT_TRUE(d.error().message().starts_with("канал до db.internal:5432 не открылся: ")) << d.error().message();
    auto cmd = run_co(run_remote_command(**c, "true"));
    ASSERT_FALSE(cmd);
    EXPECT_FALSE(cmd.error().message().starts_with("канал сессии")) << cmd.error().message();
}

TEST_F(ScriptedTest, NeverAnsweredOpenEndsAtTheLimitAndTheConnectionStillServes) {
    start({{kPasswordRound}, "", Channels::Ignore});
    ctx.channel_open_limit = 1000ms;
    auto c = run_co(connect_ssh(params("s3cret"), ctx));
    ASSERT_TRUE(c) << c.error().text();
    auto s = run_co(open_session_channel(**c));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "канал сессии не открылся за 1 с - сервер не ответил");
    auto d = run_co(open_direct_tcpip(**c, "10.0.0.5", 80));
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().message(), "канал до 10.0.0.5:80 не открылся за 1 с - сервер не ответил");
    EXPECT_TRUE((*c)->alive());
}

TEST_F(ScriptedTest, WhichQuestionsTheSavedPasswordAnswers) {
    struct Row {
        std::string prompt;
        bool echo;
        bool saved_answers;
    };
    const std::vector<Row> rows = {
        {"Password: ", false, true},          {"ПАРОЛЬ для входа: ", false, true}, {"PassWord for tester: ", false, true},
        {"Password: ", true, false},          {"New password: ", false, false},    {"Новый пароль: ", false, false},
        {"Password or OTP: ", false, false},  {"Код подтверждения (пароль): ", false, false},
        {"Token password: ", false, false},   {"Passphrase: ", false, false},
    };
    for (const auto& row : rows) {
        server.reset();
        start({{{{{row.prompt, row.echo}}, {"s3cret"}}}, "", Channels::Accept});
        auto r = run_co(connect_ssh(params("s3cret"), ctx));
        if (row.saved_answers) {
            EXPECT_TRUE(r) << row.prompt << ": " << r.error().text();
        } else {
            ASSERT_FALSE(r) << row.prompt;
            EXPECT_EQ(r.error().kind(), SshError::Kind::Config) << row.prompt;
        }
    }
}
