// Monitoring against a real BusyBox host: a container of the private Docker engine
// with busybox applets, OpenRC as PID 1 and sshd as an OpenRC service. The kind comes
// from busybox's own `ls --help`, services from `rc-status --all`, actions through
// `rc-service`, processes from busybox `ps`, and there is no log to read.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "app/app.hpp"
#include "app/app_state.hpp"
#include "harness/busybox_host.hpp"
#include "harness/dockerd.hpp"
#include "harness/sshd.hpp"
#include "monitor/metrics.hpp"
#include "monitor/platform.hpp"
#include "monitor/sampler.hpp"
#include "monitor/sysinfo.hpp"
#include "monitor/workspace.hpp"
#include "ssh/connect.hpp"
#include "ssh/connection.hpp"
#include "store/store_fixture.hpp"
#include "support/recording_host.hpp"
#include "support/run_co.hpp"
#include "term/session.hpp"

using namespace vornik;
using namespace vornik::monitor;
using namespace std::chrono_literals;
using vornik::test::BusyboxHost;
using vornik::test::run_co;

namespace {

std::uint64_t bb_meminfo_kb(const std::string& text, const std::string& key) {
    std::istringstream in(text);
    std::string k, unit;
    std::uint64_t v = 0;
    while (in >> k >> v >> unit)
        if (k == key + ":") return v;
    return 0;
}

class BusyboxHostTest : public test::StoreTest {
protected:
    static void SetUpTestSuite() {
        if (test::openrc_debs_dir().empty() || test::busybox_static_path().empty()) return;
        engine = test::Dockerd::start().release();
        if (engine) peer = BusyboxHost::start(*engine).release();
    }
    static void TearDownTestSuite() {
        delete peer;
        peer = nullptr;
        delete engine;
        engine = nullptr;
    }

    void SetUp() override {
        StoreTest::SetUp();
        if (test::openrc_debs_dir().empty() || test::busybox_static_path().empty()) {
            if (test::under_ci()) FAIL() << "busybox-static or the OpenRC packages are missing (scripts/install-deps.sh)";
            GTEST_SKIP() << "busybox-static or the OpenRC packages are missing";
        }
        if (!engine) {
            if (test::under_ci()) FAIL() << "dockerd could not start (needs root)";
            GTEST_SKIP() << "no Docker engine (needs root)";
        }
        if (!peer) FAIL() << "the BusyBox container did not come up";
    }
    void TearDown() override {
        for (auto& c : connections) c->raise_close_signal();
        for (auto& id : ids) {
            forget_platform(id);
            forget_sysinfo(id);
            forget_metrics(id);
        }
        StoreTest::TearDown();
    }

    std::string open(const std::string& user = "root") {
        auto params = test::busybox_host_login(*peer, user);
        auto ctx = test::accepting_context(tmp);
        auto c = run_co(ssh::connect_ssh(params, ctx));
        EXPECT_TRUE(c) << (c ? "" : c.error().text());
        if (!c) return {};
        auto connection = ssh::SshConnection::create("srv-busybox", {}, *c);
        auto shell = std::make_shared<term::SshShell>();
        shell->connection = connection;
        shell->stop = [](bool) {};
        std::string id = fmt::format("bb-{}-{}", ::getpid(), ids.size());
        term::register_session(state, id, std::make_shared<term::TerminalSession>(shell));
        connections.push_back(connection);
        ids.push_back(id);
        return id;
    }

    // The pid of the demo service's sleep, from the container's own ps.
    std::string demo_pid() {
        return peer->exec_ok({"sh", "-c", "ps -o pid,args | awk '$2==\"/bin/sleep\" && $3==\"100000\" {print $1}'"});
    }

    static inline test::Dockerd* engine = nullptr;
    static inline BusyboxHost* peer = nullptr;
    test::TempDir tmp;
    std::vector<std::shared_ptr<ssh::SshConnection>> connections;
    std::vector<std::string> ids;
    test::RecordingHost host;
    app::App app{host};
    std::shared_ptr<app::AppState> state_ptr = std::make_shared<app::AppState>(4);
    app::AppState& state = *state_ptr;
};

TEST_F(BusyboxHostTest, KindFiguresAndProcesses) {
    auto id = open();
    ASSERT_FALSE(id.empty());
    auto p = run_co(workspace_platform(state_ptr, id));
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ((*p)["kind"], "busybox");
    EXPECT_EQ((*p)["version"], "Linux " + peer->exec_ok({"uname", "-r"}));
    auto s = run_co(take_metrics_sample(id, term::find_ssh_connection(state, id)));
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ((*s)["memTotalKb"], bb_meminfo_kb(peer->exec_ok({"cat", "/proc/meminfo"}), "MemTotal"));
    EXPECT_EQ((*s)["cores"], std::stoull(peer->exec_ok({"nproc"})));
    // Neither systemctl nor docker: no count of either.
    EXPECT_FALSE(s->contains("failedServices")) << *s;
    EXPECT_EQ((*s)["dockerAvailable"], false);

    auto list = run_co(workspace_processes(state_ptr, id));
    ASSERT_TRUE(list) << list.error().message();
    EXPECT_EQ((*list)["platform"], "busybox");
    EXPECT_EQ((*list)["note"], "BusyBox не сообщает загрузку процессора по процессам");
    bool init = false, sshd_mem = false;
    for (const auto& r : (*list)["rows"]) {
        if (r["pid"] == 1) init = r["cmd"] == "/sbin/openrc-init" && r["cpu"].is_null();
        if (r["cmd"].get<std::string>().starts_with("sshd: /usr/sbin/sshd")) sshd_mem = r["mem"].is_number();  // a share of total memory, here 0.0
    }
    EXPECT_TRUE(init) << *list;
    EXPECT_TRUE(sshd_mem) << *list;
}

TEST_F(BusyboxHostTest, OpenRcServicesActionsKillAndNoLog) {
    auto id = open();
    ASSERT_FALSE(id.empty());
    auto sv = run_co(workspace_services(state_ptr, id));
    ASSERT_TRUE(sv) << sv.error().message();
    ASSERT_EQ((*sv)["ok"], true) << *sv;
    EXPECT_EQ((*sv)["platform"], "busybox");
    std::map<std::string, Json> by_name;
    for (const auto& r : (*sv)["rows"]) by_name[r["name"].get<std::string>()] = r;
    EXPECT_EQ(by_name["sshd"]["active"], "active") << *sv;
    EXPECT_EQ(by_name[BusyboxHost::kDemoService]["sub"], "started") << *sv;

    auto before = demo_pid();
    ASSERT_FALSE(before.empty());
    auto r = run_co(workspace_service_action(state_ptr, id, BusyboxHost::kDemoService, "restart", std::nullopt));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, (Json{{"ok", true}}));
    auto after = demo_pid();
    EXPECT_FALSE(after.empty());
    EXPECT_NE(after, before);
    auto unknown = run_co(workspace_service_action(state_ptr, id, "vornik-no-such", "start", std::nullopt));
    ASSERT_TRUE(unknown);
    EXPECT_EQ((*unknown)["ok"], false);
    EXPECT_NE((*unknown)["error"].get<std::string>().find("vornik-no-such"), std::string::npos) << *unknown;

    // busybox kill; supervise-daemon starts a new sleep, under another pid.
    auto k = run_co(workspace_kill(state_ptr, id, static_cast<std::uint32_t>(std::stoul(after))));
    ASSERT_TRUE(k) << k.error().message();
    EXPECT_EQ(*k, (Json{{"ok", true}}));
    std::string respawned;
    for (int i = 0; i < 200 && (respawned.empty() || respawned == after); ++i) {
        std::this_thread::sleep_for(50ms);
        respawned = demo_pid();
    }
    EXPECT_NE(respawned, after);

    // A user without rights on a host without sudo: told so, with no password asked.
    auto plain = open(BusyboxHost::kPlainUser);
    ASSERT_FALSE(plain.empty());
    auto refused = run_co(workspace_service_action(state_ptr, plain, BusyboxHost::kDemoService, "restart", std::nullopt));
    ASSERT_TRUE(refused) << refused.error().message();
    EXPECT_EQ(*refused, (Json{{"ok", false},
                              {"needSudo", false},
                              {"error", "Чтобы управлять службой vornik-demo, нужны права администратора, а sudo на сервере нет. "
                                        "Подключитесь под root или разрешите это пользователю правилом polkit"}}));

    // No syslogd, no journal, and dmesg needs a capability the container lacks: the
    // applets that are there and gave nothing are named, not called missing.
    auto logs = run_co(workspace_logs(state_ptr, id));
    ASSERT_TRUE(logs) << logs.error().message();
    EXPECT_EQ(*logs, (Json{{"ok", true}, {"text", "В журнале нет записей: проверены logread, dmesg\n"}}));
}

}  // namespace
