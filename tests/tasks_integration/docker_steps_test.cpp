// Docker steps of a task against a private Docker engine that the sshd's /bin/sh user
// reaches through DOCKER_HOST: the dry run inspects without changing anything, the real
// run restarts a container, and a missing container fails with the tool's own words.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <future>

#include "app/command_table.hpp"
#include "commands/register.hpp"
#include "commands/wiring.hpp"
#include "harness/dockerd.hpp"
#include "harness/sshd.hpp"
#include "ssh/known_hosts.hpp"
#include "store/servers.hpp"
#include "store/store_fixture.hpp"
#include "support/command_call.hpp"
#include "support/loopback_peers.hpp"
#include "support/recording_host.hpp"

using namespace vornik;
using namespace std::chrono_literals;

namespace {

class TaskDockerSteps : public test::StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        commands::install_subsystem_hooks("test");
        engine = test::Dockerd::start();
        if (!engine) {
            if (test::under_ci()) FAIL() << "dockerd is needed under CI";
            GTEST_SKIP() << "no dockerd or not root";
        }
        auto image = test::busybox_image(*engine);
        ASSERT_FALSE(image.empty());
        engine->docker_ok({"run", "-d", "--name", "web", "--network", "none", image, "sh", "-c",
                           "trap 'exit 0' TERM; while true; do sleep 1; done"});
        test::SshdOptions o;
        o.extra_config = fmt::format("Match User vornikpw\n    SetEnv DOCKER_HOST={} DOCKER_CONFIG={} PATH=/usr/bin:/bin\n",
                                     engine->docker_host(), engine->config_dir().string());
        sshd = test::Sshd::start(o);
        ASSERT_TRUE(sshd);
        if (!sshd->password_user()) GTEST_SKIP() << "the password user needs root";
        ASSERT_TRUE(ssh::remember_host_key(ssh::default_known_hosts_storage(), fmt::format("127.0.0.1:{}", sshd->port()),
                                           test::key_fingerprint(sshd->host_key_pub())));
        server = store::upsert_server(Json{{"name", "dockerhost"},
                                           {"host", "127.0.0.1"},
                                           {"port", sshd->port()},
                                           {"username", *sshd->password_user()},
                                           {"authType", "password"},
                                           {"password", "vornik-test-pw"}})
                     .value()["id"];
        m_app.manage(state);
    }

    Json run(bool dry) {
        Json task{{"name", "docker"},
                  {"serverIds", Json::array({server})},
                  {"steps", Json::array({Json{{"kind", "docker"}, {"container", " web "}, {"action", "restart"}},
                                         Json{{"kind", "docker"}, {"container", "nosuch"}, {"action", "stop"}, {"continueOnError", true}}})}};
        auto a = test::call_command(m_table, m_app, "tasks_run", Json{{"task", task}, {"runId", dry ? "dk-dry" : "dk-real"}, {"dryRun", dry}}, 120s);
        EXPECT_TRUE(a.ok) << a.value.dump();
        return a.value["servers"][0];
    }
    std::string started_at() const { return engine->docker_ok({"inspect", "--format", "{{.State.StartedAt}}", "web"}); }

    std::unique_ptr<test::Dockerd> engine;
    std::unique_ptr<test::Sshd> sshd;
    std::string server;
    test::RecordingHost host;
    app::App m_app{host};
    std::shared_ptr<app::AppState> state = std::make_shared<app::AppState>(4);
    app::CommandTable m_table = commands::build_command_table();
};

}  // namespace

TEST_F(TaskDockerSteps, DryRunInspectsAndTheRunRestarts) {
    auto before = started_at();
    auto dry = run(true);
    EXPECT_EQ(dry["state"], "problem");
    EXPECT_EQ(dry["steps"][0]["state"], "planned");
    EXPECT_EQ(dry["steps"][0]["output"], "контейнер web: running, действие: restart");
    EXPECT_EQ(dry["steps"][1]["state"], "problem");
    EXPECT_NE(dry["steps"][1]["output"].get<std::string>().find("nosuch"), std::string::npos) << dry["steps"][1]["output"];
    EXPECT_EQ(started_at(), before);

    auto real = run(false);
    EXPECT_EQ(real["state"], "done");
    EXPECT_EQ(real["errors"], 1);
    EXPECT_EQ(real["steps"][0]["state"], "done");
    EXPECT_EQ(real["steps"][0]["output"], "web");
    auto missing = real["steps"][1]["output"].get<std::string>();
    EXPECT_TRUE(missing.starts_with("код возврата 1\n")) << missing;
    EXPECT_NE(missing.find("nosuch"), std::string::npos) << missing;
    EXPECT_NE(started_at(), before);
}
