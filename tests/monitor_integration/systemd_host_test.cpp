// Monitoring against a real systemd host: a container of the private Docker engine
// with systemd as PID 1, dbus, polkitd, sudo and OpenSSH. Figures equal the
// container's own, the failing unit is counted, service actions climb through every
// answer of polkit and sudo, and the log is the container's journal.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "app/app.hpp"
#include "app/app_state.hpp"
#include "desktop/setup.hpp"
#include "harness/dockerd.hpp"
#include "harness/sshd.hpp"
#include "harness/systemd_host.hpp"
#include "monitor/metrics.hpp"
#include "monitor/platform.hpp"
#include "monitor/remote.hpp"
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
using vornik::test::run_co;
using vornik::test::SystemdHost;

namespace {

std::uint64_t sd_meminfo_kb(const std::string& text, const std::string& key) {
    std::istringstream in(text);
    std::string k, unit;
    std::uint64_t v = 0;
    while (in >> k >> v >> unit)
        if (k == key + ":") return v;
    return 0;
}

class SystemdHostTest : public test::StoreTest {
protected:
    static void SetUpTestSuite() {
        engine = test::Dockerd::start().release();
        if (engine) peer = SystemdHost::start(*engine).release();
    }
    static void TearDownTestSuite() {
        delete peer;
        peer = nullptr;
        delete engine;
        engine = nullptr;
    }

    void SetUp() override {
        StoreTest::SetUp();
        if (!engine) {
            if (test::under_ci()) FAIL() << "dockerd could not start (needs root)";
            GTEST_SKIP() << "no Docker engine (needs root)";
        }
        if (!peer) FAIL() << "the systemd container did not come up";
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
        auto params = test::systemd_host_login(*peer, user);
        auto ctx = test::accepting_context(tmp);
        auto c = run_co(ssh::connect_ssh(params, ctx));
        EXPECT_TRUE(c) << (c ? "" : c.error().text());
        if (!c) return {};
        auto connection = ssh::SshConnection::create("srv-systemd", {}, *c);
        auto shell = std::make_shared<term::SshShell>();
        shell->connection = connection;
        shell->stop = [](bool) {};
        std::string id = fmt::format("sd-{}-{}", ::getpid(), ids.size());
        term::register_session(state, id, std::make_shared<term::TerminalSession>(shell));
        connections.push_back(connection);
        ids.push_back(id);
        return id;
    }

    std::string main_pid(const std::string& unit) {
        return peer->exec_ok({"systemctl", "show", "-p", "MainPID", "--value", unit + ".service"});
    }

    static inline test::Dockerd* engine = nullptr;
    static inline SystemdHost* peer = nullptr;
    test::TempDir tmp;
    std::vector<std::shared_ptr<ssh::SshConnection>> connections;
    std::vector<std::string> ids;
    test::RecordingHost host;
    app::App app{host};
    std::shared_ptr<app::AppState> state_ptr = std::make_shared<app::AppState>(4);
    app::AppState& state = *state_ptr;
};

TEST_F(SystemdHostTest, FiguresServicesJournalAndKillAreTheContainersOwn) {
    auto id = open();
    ASSERT_FALSE(id.empty());
    auto p = run_co(workspace_platform(state_ptr, id));
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ((*p)["kind"], "linux");
    EXPECT_EQ((*p)["version"], "Linux " + peer->exec_ok({"uname", "-r"}));
    auto s = run_co(take_metrics_sample(id, term::find_ssh_connection(state, id)));
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ((*s)["ok"], true);
    auto meminfo = peer->exec_ok({"cat", "/proc/meminfo"});
    EXPECT_EQ((*s)["memTotalKb"], sd_meminfo_kb(meminfo, "MemTotal"));
    EXPECT_EQ((*s)["cores"], std::stoull(peer->exec_ok({"nproc"})));
    EXPECT_EQ((*s)["os"], "Debian GNU/Linux 12 (bookworm)");
    // systemd answers here: the one unit that failed at boot is counted.
    EXPECT_EQ((*s)["failedServices"], 1) << *s;
    // No docker client in the container.
    EXPECT_EQ((*s)["dockerAvailable"], false);
    auto hw = run_co(session_sysinfo(state_ptr, id));
    ASSERT_TRUE(hw) << hw.error().message();
    EXPECT_EQ((*hw)["cores"], std::stoull(peer->exec_ok({"nproc"})));

    // Listed for a user without rights too.
    auto plain = open(SystemdHost::kPlainUser);
    ASSERT_FALSE(plain.empty());
    auto sv = run_co(workspace_services(state_ptr, plain));
    ASSERT_TRUE(sv) << sv.error().message();
    ASSERT_EQ((*sv)["ok"], true) << *sv;
    std::map<std::string, Json> by_name;
    for (const auto& r : (*sv)["rows"]) by_name[r["name"].get<std::string>()] = r;
    ASSERT_TRUE(by_name.contains(SystemdHost::kFailingUnit)) << *sv;
    EXPECT_EQ(by_name[SystemdHost::kFailingUnit]["active"], "failed");
    EXPECT_EQ(by_name[SystemdHost::kFailingUnit]["desc"], "A service that fails at start");
    EXPECT_EQ(by_name[SystemdHost::kDemoUnit]["sub"], "running");
    EXPECT_EQ(by_name["ssh"]["active"], "active");
    EXPECT_FALSE(sv->contains("note"));

    // The system journal, read as root.
    auto logs = run_co(workspace_logs(state_ptr, id));
    ASSERT_TRUE(logs) << logs.error().message();
    EXPECT_EQ((*logs)["ok"], true);
    auto text = (*logs)["text"].get<std::string>();
    EXPECT_NE(text.find("Failed to start vornik-broken.service - A service that fails at start."), std::string::npos) << text;
    // A process of the container's own: listed, then ended.
    auto started = peer->exec({"sh", "-c", "setsid sleep 321 >/dev/null 2>&1 & echo $!"});
    ASSERT_TRUE(started && started->code == 0);
    auto pid = static_cast<std::uint32_t>(std::stoul(started->out));
    auto list = run_co(workspace_processes(state_ptr, id));
    ASSERT_TRUE(list) << list.error().message();
    bool seen = false, init = false;
    for (const auto& r : (*list)["rows"]) {
        if (r["pid"] == pid) seen = r["cmd"] == "sleep";
        if (r["pid"] == 1) init = r["cmd"] == "systemd";
    }
    EXPECT_TRUE(seen);
    EXPECT_TRUE(init) << "systemd is PID 1";
    auto k = run_co(workspace_kill(state_ptr, id, pid));
    ASSERT_TRUE(k) << k.error().message();
    EXPECT_EQ(*k, (Json{{"ok", true}}));
    bool gone = false;
    for (int i = 0; i < 200 && !gone; ++i) {
        auto st = peer->exec({"sh", "-c", fmt::format("test -d /proc/{0} && ! grep -q '^State:.*Z' /proc/{0}/status", pid)});
        gone = st && st->code != 0;
        if (!gone) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(gone);
}

TEST_F(SystemdHostTest, ServiceActionsThroughPolkitAndSudo) {
    const std::string demo = SystemdHost::kDemoUnit;
    const std::string pw = SystemdHost::kPassword;
    const std::string need_pw = fmt::format("Чтобы управлять службой {}, нужны права администратора - введите пароль sudo", demo);
    struct Case {
        const char* what;
        std::string user;
        std::string action;
        std::optional<std::string> password;
        Json answer;
        bool restarts;
    } cases[] = {
        {"root acts directly", "root", "restart", std::nullopt, Json{{"ok", true}}, true},
        // polkit answers "Interactive authentication required" and sudo -n wants a password (90).
        {"no rights, no password", SystemdHost::kPlainUser, "restart", std::nullopt,
         Json{{"ok", false}, {"needSudo", true}, {"error", need_pw}}, false},
        {"no rights, the right password", SystemdHost::kPlainUser, "restart", pw,
         Json{{"ok", false},
              {"needSudo", false},
              {"error", fmt::format("Этому пользователю sudo не разрешён, а без него службой {} не управлять", demo)}},
         false},
        // sudo says "1 incorrect password attempt".
        {"sudoer, a wrong password", SystemdHost::kSudoUser, "restart", std::string("not-the-password"),
         Json{{"ok", false}, {"needSudo", true}, {"error", "Пароль sudo не подошёл"}}, false},
        {"sudoer, the right password", SystemdHost::kSudoUser, "restart", pw, Json{{"ok", true}}, true},
        // sudo -n succeeds (probe 0): the action runs without asking.
        {"NOPASSWD sudoer", SystemdHost::kNoPasswordUser, "restart", std::nullopt, Json{{"ok", true}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto id = open(c.user);
        ASSERT_FALSE(id.empty());
        auto before = main_pid(demo);
        auto r = run_co(workspace_service_action(state_ptr, id, demo, c.action, c.password));
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(*r, c.answer);
        auto after = main_pid(demo);
        if (c.restarts) {
            EXPECT_NE(after, before);
        } else {
            EXPECT_EQ(after, before);
        }
    }
    // Stop and start as root; an unknown unit is named as such.
    auto id = open();
    auto stop = run_co(workspace_service_action(state_ptr, id, demo, "stop", std::nullopt));
    ASSERT_TRUE(stop);
    EXPECT_EQ(*stop, (Json{{"ok", true}}));
    EXPECT_EQ(peer->exec({"systemctl", "is-active", demo})->out, "inactive\n");
    auto start = run_co(workspace_service_action(state_ptr, id, demo, "start", std::nullopt));
    ASSERT_TRUE(start);
    EXPECT_EQ(*start, (Json{{"ok", true}}));
    EXPECT_EQ(peer->exec({"systemctl", "is-active", demo})->out, "active\n");
    auto unknown = run_co(workspace_service_action(state_ptr, id, "vornik-no-such-unit", "restart", std::nullopt));
    ASSERT_TRUE(unknown);
    EXPECT_EQ(*unknown, (Json{{"ok", false}, {"needSudo", false}, {"error", "Служба vornik-no-such-unit на сервере не найдена"}}));
}


// Desktop setup against the container's own sudo. The package manager is a stand-in
// that keeps whatever it was given to read on its standard input.
class DesktopSetupTest : public SystemdHostTest {
protected:
    void SetUp() override {
        SystemdHostTest::SetUp();
        if (HasFatalFailure() || IsSkipped()) return;
        peer->exec_ok({"sh", "-c",
                       "mkdir -p /usr/local/bin && printf '#!/bin/sh\\ncat >>/tmp/vornik-apt-stdin\\necho installed\\n' >/usr/local/bin/apt-get && "
                       "chmod 755 /usr/local/bin/apt-get && : >/tmp/vornik-apt-stdin && chmod 666 /tmp/vornik-apt-stdin"});
    }
    void TearDown() override {
        if (peer) peer->exec({"rm", "-f", "/usr/local/bin/apt-get", "/tmp/vornik-apt-stdin"});
        SystemdHostTest::TearDown();
    }
    std::string apt_stdin() { return peer->exec_ok({"cat", "/tmp/vornik-apt-stdin"}); }
};

TEST_F(DesktopSetupTest, AnAccountWithoutSudoRightsCannotInstall) {
    const std::tuple<std::string, const char*, bool> cases[] = {
        {SystemdHost::kPlainUser, "нет", false},
        {SystemdHost::kSudoUser, "по паролю", true},
        {SystemdHost::kNoPasswordUser, "без пароля", true},
    };
    for (const auto& [user, sudo, can] : cases) {
        SCOPED_TRACE(user);
        auto id = open(user);
        ASSERT_FALSE(id.empty());
        auto conn = term::find_ssh_connection(state, id);
        for (bool rdp : {false, true}) {
            auto d = rdp ? run_co(desktop::desktop_rdp_detect(conn, id)) : run_co(desktop::desktop_detect(conn, id));
            ASSERT_TRUE(d) << d.error().message();
            EXPECT_EQ((*d)["packageManager"], "apt-get");
            EXPECT_EQ((*d)["sudo"], sudo);
            EXPECT_EQ((*d)["canInstall"], can) << rdp;
        }
    }
}

TEST_F(DesktopSetupTest, ThePasswordLineNeverReachesTheInstaller) {
    const std::string pw = SystemdHost::kPassword;
    const std::tuple<std::string, std::string> cases[] = {
        // sudo asks nothing of this one: a password typed anyway must not go on to apt-get.
        {SystemdHost::kNoPasswordUser, pw},
        {SystemdHost::kNoPasswordUser, ""},
        {SystemdHost::kSudoUser, pw},
    };
    for (const auto& [user, password] : cases) {
        SCOPED_TRACE(user + (password.empty() ? " without a password" : " with the password"));
        auto id = open(user);
        ASSERT_FALSE(id.empty());
        auto conn = term::find_ssh_connection(state, id);
        auto r = run_co(desktop::desktop_install(conn, id, "apt-get", password, false));
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ((*r)["ok"], true) << r->dump();
        EXPECT_EQ(apt_stdin(), "");
    }
    // Asked with sudo's memory of the right password, a wrong one is still refused.
    auto id = open(SystemdHost::kSudoUser);
    auto conn = term::find_ssh_connection(state, id);
    auto right = run_co(desktop::desktop_install(conn, id, "apt-get", pw, false));
    ASSERT_TRUE(right);
    auto wrong = run_co(desktop::desktop_install(conn, id, "apt-get", "not-the-password", false));
    ASSERT_TRUE(wrong);
    EXPECT_EQ(*wrong, (Json{{"ok", false}, {"error", "Пароль sudo не подошёл"}}));
    // A service action by a NOPASSWD account with a password still acts.
    auto nid = open(SystemdHost::kNoPasswordUser);
    auto before = main_pid(SystemdHost::kDemoUnit);
    auto act = run_co(workspace_service_action(state_ptr, nid, SystemdHost::kDemoUnit, "restart", pw));
    ASSERT_TRUE(act) << act.error().message();
    EXPECT_EQ(*act, (Json{{"ok", true}}));
    EXPECT_NE(main_pid(SystemdHost::kDemoUnit), before);
}

}  // namespace
