// Task steps on the two platforms whose commands differ from a Linux host's. BusyBox:
// a real host, a container of the private Docker engine with busybox applets only,
// OpenRC as PID 1 and its sshd as an OpenRC service, so services go through
// `rc-service`, health checks through busybox's nc and wget, files over SFTP. Windows
// (no PowerShell in Debian): the harness sshd with a /bin/sh user whose PATH holds only
// `ver` and `powershell` stand-ins; the latter decodes -EncodedCommand, insists on one
// of the scripts written out below and answers as a Windows host did, so a script that
// differs by one character fails the step.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "app/command_table.hpp"
#include "commands/register.hpp"
#include "commands/wiring.hpp"
#include "core/process.hpp"
#include "harness/busybox_host.hpp"
#include "harness/dockerd.hpp"
#include "harness/sshd.hpp"
#include "ssh/known_hosts.hpp"
#include "store/servers.hpp"
#include "store/store_fixture.hpp"
#include "support/command_call.hpp"
#include "support/recording_host.hpp"
#include "support/loopback_peers.hpp"
#include "support/temp_dir.hpp"

using namespace vornik;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

void plat_put(const fs::path& p, const std::string& body, mode_t mode = 0644) {
    std::ofstream(p, std::ios::binary) << body;
    ::chmod(p.c_str(), mode);
}

std::string plat_read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class PlatformTaskRun : public test::StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        commands::install_subsystem_hooks("test");
        m_app.manage(state);
    }
    test::CommandAnswer call(std::string name, Json args) { return test::call_command(m_table, m_app, std::move(name), std::move(args), 240s); }
    Json run(const std::string& server_id, Json steps, bool dry, const std::string& run_id) {
        Json task{{"id", "t-" + run_id}, {"name", "Платформа"}, {"serverIds", Json::array({server_id})}, {"steps", std::move(steps)}};
        auto answer = call("tasks_run", Json{{"task", task}, {"runId", run_id}, {"dryRun", dry}});
        EXPECT_TRUE(answer.ok) << answer.value.dump();
        if (!answer.ok || answer.value["servers"].size() != 1) return Json();
        return answer.value["servers"][0];
    }
    static void remember_key(int port, const std::string& pub) {
        auto storage = ssh::default_known_hosts_storage();
        ASSERT_TRUE(ssh::remember_host_key(storage, fmt::format("127.0.0.1:{}", port), test::key_fingerprint(pub)));
    }

    test::RecordingHost host;
    app::App m_app{host};
    std::shared_ptr<app::AppState> state = std::make_shared<app::AppState>(4);
    app::CommandTable m_table = commands::build_command_table();
};

// Continues past a failed step, so every row of a table runs.
Json going_on(Json step) {
    step["continueOnError"] = true;
    return step;
}

class BusyboxTaskRun : public PlatformTaskRun {
protected:
    static void SetUpTestSuite() {
        if (test::openrc_debs_dir().empty() || test::busybox_static_path().empty()) return;
        engine = test::Dockerd::start().release();
        if (engine) peer = test::BusyboxHost::start(*engine).release();
    }
    static void TearDownTestSuite() {
        delete peer;
        peer = nullptr;
        delete engine;
        engine = nullptr;
    }
    void SetUp() override {
        PlatformTaskRun::SetUp();
        if (test::openrc_debs_dir().empty() || test::busybox_static_path().empty()) {
            if (test::under_ci()) FAIL() << "busybox-static or the OpenRC packages are missing (scripts/install-deps.sh)";
            GTEST_SKIP() << "busybox-static or the OpenRC packages are missing";
        }
        if (!engine) {
            if (test::under_ci()) FAIL() << "dockerd could not start (needs root)";
            GTEST_SKIP() << "no Docker engine (needs root)";
        }
        if (!peer) FAIL() << "the BusyBox container did not come up";
        remember_key(peer->port(), peer->host_key_pub());
        Json p{{"name", "busybox"},  {"host", "127.0.0.1"}, {"port", peer->port()},
               {"username", "root"}, {"authType", "key"},   {"privateKeyPath", peer->client_key()}};
        server_id = store::upsert_server(p).value()["id"];
    }
    std::string demo_pid() {
        return peer->exec_ok({"sh", "-c", "ps -o pid,args | awk '$2==\"/bin/sleep\" && $3==\"100000\" {print $1}'"});
    }
    // The demo service comes up beside sshd at boot, maybe after it answers: its pid once
    // it runs (empty when it never does).
    std::string running_demo_pid() {
        for (int i = 0; i < 600; ++i) {
            auto pid = demo_pid();
            if (!pid.empty()) return pid;
            std::this_thread::sleep_for(100ms);
        }
        return {};
    }

    static inline test::Dockerd* engine = nullptr;
    static inline test::BusyboxHost* peer = nullptr;
    std::string server_id;
    test::TempDir local;
};

TEST_F(BusyboxTaskRun, StepsRunWithBusyboxTools) {
    test::HttpRootPeer http;  // on 127.0.0.1, which the container shares
    int shut = test::closed_loopback_port();
    fs::create_directories(local / "up" / "sub");
    plat_put(local / "up" / "a.txt", "alpha");
    plat_put(local / "up" / "sub" / "b.txt", "beta");
    const std::string remote_dir = fmt::format("/tmp/vornik-up-{}", ::getpid());
    const auto pid_before = running_demo_pid();
    ASSERT_FALSE(pid_before.empty());
    // A sync compares with a folder that is there: a missing one fails its listing.
    peer->exec_ok({"mkdir", "-p", remote_dir + "/mirror"});

    struct Row {
        Json step;
        const char* state;
        std::string output;  // the whole output, or its start when `prefix`
        bool prefix = false;
    };
    const std::vector<Row> rows = {
        {Json{{"kind", "command"}, {"command", "ls --help 2>&1 | head -n 1"}}, "done", "BusyBox v", true},
        {Json{{"kind", "service"}, {"service", test::BusyboxHost::kDemoService}, {"action", "restart"}}, "done", "", true},
        {Json{{"kind", "service"}, {"service", "no-such-service"}, {"action", "start"}}, "failed", "код возврата 1", true},
        {Json{{"kind", "healthcheck"}, {"check", "port"}, {"target", fmt::format("127.0.0.1:{}", peer->port())}, {"attempts", 1}},
         "done", "ответил с попытки 1 из 1"},
        {Json{{"kind", "healthcheck"}, {"check", "port"}, {"target", fmt::format("127.0.0.1:{}", shut)}, {"attempts", 2}, {"intervalSec", 1}},
         "failed", "не ответил за 2 попыток: код возврата 1", true},
        {Json{{"kind", "healthcheck"}, {"check", "http"}, {"target", fmt::format(" http://127.0.0.1:{}/ ", http.port)}, {"attempts", 1}},
         "done", "ответил с попытки 1 из 1"},
        {Json{{"kind", "healthcheck"}, {"check", "http"}, {"target", fmt::format("http://127.0.0.1:{}/missing", http.port)}, {"attempts", 1}},
         "failed", "не ответил за 1 попыток: код возврата 1", true},
        {Json{{"kind", "healthcheck"}, {"check", "command"}, {"target", "rc-service --exists sshd"}, {"attempts", 1}}, "done",
         "ответил с попытки 1 из 1"},
        {Json{{"kind", "upload"}, {"localPath", (local / "up").string()}, {"remotePath", remote_dir}}, "done", "", true},
        {Json{{"kind", "download"}, {"remotePath", remote_dir + "/up/sub"}, {"localPath", (local / "down").string()}}, "done", "", true},
        {Json{{"kind", "sync"}, {"localPath", (local / "up").string()}, {"remotePath", remote_dir + "/mirror"}}, "done", "", true},
    };
    Json steps = Json::array();
    for (const auto& r : rows) steps.push_back(going_on(r.step));
    auto s = run(server_id, steps, false, "bb-real");
    ASSERT_TRUE(s.is_object());
    EXPECT_EQ(s["state"], "done") << s.dump().substr(0, 600);
    ASSERT_EQ(s["steps"].size(), rows.size()) << s.dump().substr(0, 600);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& st = s["steps"][i];
        auto out = st["output"].get<std::string>();
        EXPECT_EQ(st["state"], rows[i].state) << i << ": " << out;
        if (rows[i].prefix)
            EXPECT_TRUE(out.starts_with(rows[i].output)) << i << ": " << out;
        else
            EXPECT_EQ(out, rows[i].output) << i;
    }
    EXPECT_NE(running_demo_pid(), pid_before);
    EXPECT_EQ(peer->exec_ok({"cat", remote_dir + "/up/a.txt", remote_dir + "/up/sub/b.txt"}), "alphabeta");
    EXPECT_EQ(plat_read(local / "down" / "sub" / "b.txt"), "beta");
    EXPECT_EQ(peer->exec_ok({"cat", remote_dir + "/mirror/a.txt", remote_dir + "/mirror/sub/b.txt"}), "alphabeta");
    peer->exec_ok({"rm", "-rf", remote_dir});
}

TEST_F(BusyboxTaskRun, DryRunAsksOpenRcAndChangesNothing) {
    const auto pid_before = running_demo_pid();
    ASSERT_FALSE(pid_before.empty());
    Json steps = Json::array({
        Json{{"kind", "service"}, {"service", test::BusyboxHost::kDemoService}, {"action", "restart"}},
        Json{{"kind", "service"}, {"service", "no-such-service"}, {"action", "stop"}, {"when", "always"}},
        Json{{"kind", "healthcheck"}, {"check", "port"}, {"target", "127.0.0.1:22"}, {"when", "always"}},
        Json{{"kind", "upload"}, {"localPath", (local / "one.txt").string()}, {"remotePath", "/tmp/vornik-dry-never"}, {"when", "always"}},
    });
    plat_put(local / "one.txt", "12345");
    auto s = run(server_id, steps, true, "bb-dry");
    ASSERT_TRUE(s.is_object());
    ASSERT_EQ(s["steps"].size(), 4u) << s.dump();
    EXPECT_EQ(s["steps"][0]["state"], "planned");
    EXPECT_EQ(s["steps"][0]["output"], fmt::format("служба {} есть, действие: restart", test::BusyboxHost::kDemoService));
    EXPECT_EQ(s["steps"][1]["state"], "problem");
    EXPECT_EQ(s["steps"][1]["output"], "службы «no-such-service» на сервере нет (в любом случае)");
    EXPECT_EQ(s["steps"][2]["state"], "planned");
    EXPECT_EQ(s["steps"][3]["state"], "planned") << s["steps"][3]["output"];
    EXPECT_EQ(peer->exec({"test", "-e", "/tmp/vornik-dry-never"})->code, 1);
    EXPECT_EQ(demo_pid(), pid_before);
}

// The scripts as sent, before the progress prefix and the encoding.
struct WinScript {
    const char* name;
    const char* script;
    const char* err;
    int code;
};

const WinScript kWinScripts[] = {
    {"restart", "Restart-Service -Name 'Spooler'", "", 0},
    {"stop", "Stop-Service -Name 'wuauserv'",
     "Stop-Service : Service 'Windows Update (wuauserv)' cannot be stopped due to the following error: Cannot open wuauserv "
     "service on computer '.'.\r\n",
     1},
    {"exists", "if (Get-Service -Name 'Spooler' -ErrorAction SilentlyContinue) { exit 0 } else { exit 1 }", "", 0},
    {"missing", "if (Get-Service -Name 'NoSuch' -ErrorAction SilentlyContinue) { exit 0 } else { exit 1 }", "", 1},
    {"port", "if ((Test-NetConnection -ComputerName '10.0.0.5' -Port 3389 -WarningAction SilentlyContinue).TcpTestSucceeded) { exit 0 } else { exit 1 }",
     "", 0},
    {"http", "try { Invoke-WebRequest -UseBasicParsing -TimeoutSec 10 -Uri 'https://10.0.0.5/health?x=1' | Out-Null; exit 0 } catch { exit 1 }",
     "", 1},
};

class WindowsTaskRun : public PlatformTaskRun {
protected:
    void SetUp() override {
        PlatformTaskRun::SetUp();
        ::chmod(bin.path().c_str(), 0755);
        ::chmod(rec.path().c_str(), 0755);
        test::SshdOptions o;
        o.password_auth = true;
        // Only the stand-ins: no uname, ls or head, as on a Windows host.
        o.extra_config = fmt::format("Match User vornikpw\n    SetEnv PATH={}\n", bin.path().string());
        sshd = test::Sshd::start(o);
        if (!sshd) {
            if (test::under_ci()) FAIL() << "sshd could not start";
            GTEST_SKIP() << "sshd not available";
        }
        if (!sshd->password_user()) GTEST_SKIP() << "no /bin/sh user (needs root)";
        plat_put(bin / "ver", "#!/bin/sh\nprintf '\\r\\nMicrosoft Windows [Version 10.0.20348.2340]\\r\\n'\n", 0755);
        plat_put(bin / "powershell", fmt::format(R"~(#!/bin/sh
R={0}
if [ $# -ne 4 ] || [ "$1" != -NoProfile ] || [ "$2" != -NonInteractive ] || [ "$3" != -EncodedCommand ]; then
    echo "powershell: unexpected arguments: $*" >&2; exit 64
fi
script=$(printf '%s' "$4" | /usr/bin/base64 -d | /usr/bin/iconv -f UTF-16LE -t UTF-8) || exit 65
prefix="\$ProgressPreference='SilentlyContinue'; "
case "$script" in "$prefix"*) ;; *) echo "powershell: the progress prefix is missing" >&2; exit 66;; esac
body=${{script#"$prefix"}}
printf '%s\n' "$body" >>"$R/calls"
for f in "$R"/*.ps1; do
    if [ "$(/bin/cat "$f")" = "$body" ]; then
        b=${{f%.ps1}}
        [ -f "$b.err" ] && /bin/cat "$b.err" >&2
        exit "$(/bin/cat "$b.code")"
    fi
done
echo "powershell: no recording for: $body" >&2
exit 67
)~",
                                                 rec.path().string()),
                 0755);
        plat_put(rec / "calls", "", 0666);
        for (const auto& w : kWinScripts) {
            plat_put(rec / fmt::format("{}.ps1", w.name), w.script);
            plat_put(rec / fmt::format("{}.err", w.name), w.err);
            plat_put(rec / fmt::format("{}.code", w.name), std::to_string(w.code));
        }
        remember_key(sshd->port(), sshd->host_key_pub());
        Json p{{"name", "win"},
               {"host", "127.0.0.1"},
               {"port", sshd->port()},
               {"username", *sshd->password_user()},
               {"authType", "password"},
               {"password", "vornik-test-pw"}};
        server_id = store::upsert_server(p).value()["id"];
    }

    std::unique_ptr<test::Sshd> sshd;
    test::TempDir bin, rec;
    std::string server_id;
};

TEST_F(WindowsTaskRun, StepsSendPowerShellAndReadItsExitCodes) {
    struct Row {
        Json step;
        const char* state;
        std::string output;
    };
    const std::vector<Row> rows = {
        {Json{{"kind", "service"}, {"service", "Spooler"}, {"action", "restart"}}, "done", ""},
        {Json{{"kind", "service"}, {"service", "wuauserv"}, {"action", "stop"}}, "failed",
         "код возврата 1\nStop-Service : Service 'Windows Update (wuauserv)' cannot be stopped due to the following error: Cannot "
         "open wuauserv service on computer '.'."},
        {Json{{"kind", "healthcheck"}, {"check", "port"}, {"target", " 10.0.0.5:3389 "}, {"attempts", 1}}, "done", "ответил с попытки 1 из 1"},
        {Json{{"kind", "healthcheck"}, {"check", "http"}, {"target", "https://10.0.0.5/health?x=1"}, {"attempts", 1}}, "failed",
         "не ответил за 1 попыток: код возврата 1"},
        // A command step goes to the server's shell as written, never through PowerShell.
        {Json{{"kind", "healthcheck"}, {"check", "command"}, {"target", "exit 0"}, {"attempts", 1}}, "done", "ответил с попытки 1 из 1"},
    };
    Json steps = Json::array();
    for (const auto& r : rows) steps.push_back(going_on(r.step));
    auto s = run(server_id, steps, false, "win-real");
    ASSERT_TRUE(s.is_object());
    ASSERT_EQ(s["steps"].size(), rows.size()) << s.dump();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(s["steps"][i]["state"], rows[i].state) << i << ": " << s["steps"][i]["output"];
        EXPECT_EQ(s["steps"][i]["output"], rows[i].output) << i;
    }
    EXPECT_EQ(plat_read(rec / "calls"), fmt::format("{}\n{}\n{}\n{}\n", kWinScripts[0].script, kWinScripts[1].script,
                                                    kWinScripts[4].script, kWinScripts[5].script));
}

TEST_F(WindowsTaskRun, DryRunAsksWhetherTheServiceExists) {
    Json steps = Json::array({
        Json{{"kind", "service"}, {"service", "Spooler"}, {"action", "restart"}},
        Json{{"kind", "service"}, {"service", "NoSuch"}, {"action", "start"}, {"when", "always"}},
        Json{{"kind", "healthcheck"}, {"check", "port"}, {"target", "10.0.0.5:3389"}, {"when", "always"}},
    });
    auto s = run(server_id, steps, true, "win-dry");
    ASSERT_TRUE(s.is_object());
    ASSERT_EQ(s["steps"].size(), 3u) << s.dump();
    EXPECT_EQ(s["steps"][0]["state"], "planned");
    EXPECT_EQ(s["steps"][0]["output"], "служба Spooler есть, действие: restart");
    EXPECT_EQ(s["steps"][1]["state"], "problem");
    EXPECT_EQ(s["steps"][1]["output"], "службы «NoSuch» на сервере нет (в любом случае)");
    EXPECT_EQ(s["steps"][2]["output"], "проверит 10.0.0.5:3389, попыток: 3 (в любом случае)");
    // Only the two probes ran: nothing was started, stopped or tested.
    EXPECT_EQ(plat_read(rec / "calls"), fmt::format("{}\n{}\n", kWinScripts[2].script, kWinScripts[3].script));
}

}  // namespace
