// Monitoring against a scripted Windows host (there is no PowerShell in Debian): the
// harness sshd with a /bin/sh user whose PATH holds only `ver` and `powershell`
// stand-ins. The latter decodes -EncodedCommand as Windows PowerShell would (Base64 of
// UTF-16LE), insists on the progress prefix and on one of the scripts recorded below,
// written out here as the host's administrators would read them, and prints what a
// Windows host printed for it: tab-separated fields, decimal commas, CRLF line ends,
// or only an error. A script that differs by one character is refused, so these tests
// hold the scripts we send to what the recorded answers were taken with.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "app/app.hpp"
#include "app/app_state.hpp"
#include "docker/compose.hpp"
#include "docker/containers.hpp"
#include "harness/sshd.hpp"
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
using vornik::test::run_co;

namespace {

void win_put(const std::filesystem::path& p, const std::string& body, mode_t mode = 0644) {
    std::ofstream(p, std::ios::binary) << body;
    ::chmod(p.c_str(), mode);
}

std::string win_read(const std::filesystem::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The scripts as sent, before the prefix and the encoding.
const char* kMetricsPs =
    R"~($os = Get-CimInstance Win32_OperatingSystem; $cs = Get-CimInstance Win32_ComputerSystem; "cores`t$($cs.NumberOfLogicalProcessors)"; "cpu`t$((Get-CimInstance Win32_Processor | Measure-Object -Property LoadPercentage -Average).Average)"; "mem`t$($os.TotalVisibleMemorySize)`t$($os.FreePhysicalMemory)"; "uptime`t$([int]((Get-Date) - $os.LastBootUpTime).TotalSeconds)"; "os`t$($os.Caption)"; "kernel`t$($os.Version)"; "procs`t$((Get-Process).Count)"; "sysdrive`t$($env:SystemDrive)"; Get-CimInstance Win32_LogicalDisk -Filter 'DriveType=3' | ForEach-Object { "disk`t$($_.DeviceID)`t$($_.Size)`t$($_.FreeSpace)" }; $a = Get-NetAdapter -Physical -ErrorAction SilentlyContinue | Where-Object { $_.Status -eq 'Up' } | Select-Object -First 1; if ($a) { $st = Get-NetAdapterStatistics -Name $a.Name -ErrorAction SilentlyContinue; if ($st) { "net`t$($a.Name)`t$($st.ReceivedBytes)`t$($st.SentBytes)" } })~";
const char* kProcessesPs =
    R"~("MT`t$((Get-CimInstance Win32_OperatingSystem).TotalVisibleMemorySize)"; Get-Process | Sort-Object -Property CPU -Descending | Select-Object -First 2000 Id, ProcessName, CPU, WorkingSet | ForEach-Object { "$($_.Id)`t$($_.ProcessName)`t$($_.CPU)`t$($_.WorkingSet)" })~";
const char* kServicesPs = R"~(Get-Service | ForEach-Object { "$($_.Name)`t$($_.Status)`t$($_.DisplayName)" })~";
const char* kLogsPs =
    R"~(Get-WinEvent -LogName System -MaxEvents 300 -ErrorAction SilentlyContinue | ForEach-Object { "$($_.TimeCreated.ToString('yyyy-MM-ddTHH:mm:ss'))`t$($_.LevelDisplayName)`t$($_.ProviderName)`t$($_.Message -replace '`r?`n',' ')" })~";
const char* kSysinfoPs =
    R"~($cpu = Get-CimInstance Win32_Processor | Select-Object -First 1; "CPU:$($cpu.Name.Trim())"; "CORES:$((Get-CimInstance Win32_Processor | Measure-Object -Property NumberOfCores -Sum).Sum)"; "THREADS:$((Get-CimInstance Win32_Processor | Measure-Object -Property NumberOfLogicalProcessors -Sum).Sum)"; "MHZ:$($cpu.MaxClockSpeed)"; Get-CimInstance Win32_VideoController | ForEach-Object { "GPU:$($_.Name)|$($_.DriverVersion)" }; $m = Get-CimInstance Win32_PhysicalMemory | Select-Object -First 1; if ($m) {   $t = switch ($m.SMBIOSMemoryType) { 20 {'DDR'} 21 {'DDR2'} 24 {'DDR3'} 26 {'DDR4'} 34 {'DDR5'} default {''} };   "MEM:$(if ($m.Speed) { "$($m.Speed) MT/s" })|$t" } else { 'MEMWHY:сведения о модулях памяти недоступны' }; $cs = Get-CimInstance Win32_ComputerSystem; $virt = switch -Wildcard ("$($cs.Manufacturer) $($cs.Model)") {   '*VMware*' {'VMware'} '*VirtualBox*' {'VirtualBox'} '*Virtual Machine*' {'Hyper-V'}   '*KVM*' {'KVM'} '*QEMU*' {'QEMU'} '*Xen*' {'Xen'} default {'none'} }; "VIRT:$virt")~";

class WindowsHost : public test::StoreTest {
protected:
    static constexpr const char* kUser = "vornikpw";

    void SetUp() override {
        StoreTest::SetUp();
        ::chmod(bin.path().c_str(), 0755);
        ::chmod(rec.path().c_str(), 0755);
        test::SshdOptions o;
        // Only the stand-ins: no uname, ls or head, as on a Windows host.
        o.extra_config = fmt::format("Match User {}\n    SetEnv PATH={}\n", kUser, bin.path().string());
        sshd = test::Sshd::start(o);
        if (!sshd) {
            if (test::under_ci()) FAIL() << "sshd could not start";
            GTEST_SKIP() << "sshd not available";
        }
        if (!sshd->password_user()) GTEST_SKIP() << "no /bin/sh user (needs root)";
        win_put(bin / "ver",
                fmt::format("#!/bin/sh\nif [ -e {0}/no-ver ]; then echo \"'ver' is not recognized as the name of a cmdlet\" >&2; "
                            "exit 1; fi\nprintf '\\r\\nMicrosoft Windows [Version 10.0.20348.2340]\\r\\n'\n",
                            rec.path().string()),
                0755);
        win_put(bin / "powershell", fmt::format(R"~(#!/bin/sh
# Windows PowerShell as our commands call it, answering from recordings.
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
        [ -f "$b.out" ] && /bin/cat "$b.out"
        [ -f "$b.err" ] && /bin/cat "$b.err" >&2
        exit "$(/bin/cat "$b.code" 2>/dev/null || echo 0)"
    fi
done
echo "powershell: no recording for: $body" >&2
exit 67
)~",
                                                rec.path().string()),
                0755);
        // The stand-in runs as the test user: it may append to its call log only.
        win_put(rec / "calls", "", 0666);
        record("metrics", kMetricsPs,
               "cores\t8\r\ncpu\t12,5\r\nmem\t16777216\t4194304,5\r\nuptime\t86400\r\nos\tMicrosoft Windows Server 2022 "
               "Standard\r\nkernel\t10.0.20348\r\nprocs\t142\r\nsysdrive\tc:\r\ndisk\tD:\t500000000000\t400000000000\r\n"
               "disk\tC:\t100000000000\t25000000000\r\nnet\tEthernet 2\t123456789\t98765432\r\n");
        record("processes", kProcessesPs,
               "MT\t16777216\r\n4\tSystem\t1234,5\t1048576\r\n888\tsvchost\t\t52428800\r\n");
        record("services", kServicesPs, "Spooler\tRunning\tPrint Spooler\r\nwuauserv\tStopped\tWindows Update\r\n");
        record("logs", kLogsPs,
               "2026-12-15T10:00:00\tОшибка\tDisk\tThe device \\Device\\Harddisk0\\DR0 has a bad block.\r\n"
               "2026-12-15T10:05:00\tСведения\tService Control Manager\tThe Print Spooler service entered the running state.\r\n");
        record("sysinfo", kSysinfoPs,
               "CPU:Intel(R) Xeon(R) Gold 6230 CPU @ 2.10GHz\r\nCORES:20\r\nTHREADS:40\r\nMHZ:2100\r\n"
               "GPU:Microsoft Basic Display Adapter|10.0.20348.1\r\nMEM:2933 MT/s|DDR4\r\nVIRT:VMware\r\n");
        record("version", "[Environment]::OSVersion.VersionString", "Microsoft Windows NT 10.0.20348.0\r\n");
        record("restart", "Restart-Service -Name 'Spooler'", "");
        record("stop", "Stop-Service -Name 'Spooler'", "", "", 1);
        record("start", "Start-Service -Name 'wuauserv'", "",
               "Start-Service : Service 'Windows Update (wuauserv)' cannot be started due to the following error: Cannot "
               "start service wuauserv on computer '.'.\r\n",
               1);
        record("kill", "Stop-Process -Id 4242 -Force", "");
        record("kill-gone", "Stop-Process -Id 4243 -Force", "",
               "Stop-Process : Cannot find a process with the process identifier 4243.\r\n", 1);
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

    void record(const std::string& name, const std::string& script, const std::string& out, const std::string& err = {},
                int code = 0) {
        win_put(rec / (name + ".ps1"), script);
        win_put(rec / (name + ".out"), out);
        win_put(rec / (name + ".err"), err);
        win_put(rec / (name + ".code"), std::to_string(code));
    }

    std::string open() {
        auto params = test::key_login(*sshd);
        params.user = kUser;
        params.auth = ssh::AuthType::Password;
        params.auth_type_text = "password";
        params.password = ssh::Secret("vornik-test-pw");
        auto ctx = test::accepting_context(tmp);
        auto c = run_co(ssh::connect_ssh(params, ctx));
        EXPECT_TRUE(c) << (c ? "" : c.error().text());
        if (!c) return {};
        auto connection = ssh::SshConnection::create("srv-win", {}, *c);
        auto shell = std::make_shared<term::SshShell>();
        shell->connection = connection;
        shell->stop = [](bool) {};
        std::string id = fmt::format("win-{}-{}", ::getpid(), ids.size());
        term::register_session(state, id, std::make_shared<term::TerminalSession>(shell));
        connections.push_back(connection);
        ids.push_back(id);
        return id;
    }

    std::string calls() { return win_read(rec / "calls"); }

    std::unique_ptr<test::Sshd> sshd;
    test::TempDir tmp, bin, rec;
    std::vector<std::shared_ptr<ssh::SshConnection>> connections;
    std::vector<std::string> ids;
    test::RecordingHost host;
    app::App app{host};
    std::shared_ptr<app::AppState> state_ptr = std::make_shared<app::AppState>(4);
    app::AppState& state = *state_ptr;
};

TEST_F(WindowsHost, VerNamesTheSystemAndNoPowerShellProbeRuns) {
    auto id = open();
    ASSERT_FALSE(id.empty());
    auto p = run_co(workspace_platform(state_ptr, id));
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(*p, (Json{{"kind", "windows"}, {"version", "Microsoft Windows [Version 10.0.20348.2340"}}));
    EXPECT_EQ(calls(), "");
    auto log = win_read(config() / "logs" / "platform.log");
    EXPECT_NE(log.find(" система: windows (Microsoft Windows [Version 10.0.20348.2340)\n"), std::string::npos) << log;
}

TEST_F(WindowsHost, WithoutVerPowerShellNamesTheSystem) {
    win_put(rec / "no-ver", "");
    auto id = open();
    ASSERT_FALSE(id.empty());
    auto p = run_co(workspace_platform(state_ptr, id));
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(*p, (Json{{"kind", "windows"}, {"version", "Microsoft Windows NT 10.0.20348.0"}}));
    EXPECT_EQ(calls(), "[Environment]::OSVersion.VersionString\n");
}

TEST_F(WindowsHost, MetricsReadTabsAndDecimalCommas) {
    auto id = open();
    ASSERT_FALSE(id.empty());
    auto s = run_co(take_metrics_sample(id, term::find_ssh_connection(state, id)));
    ASSERT_TRUE(s) << s.error().message();
    Json volumes = Json::array();
    volumes.push_back(Json{{"mount", "D:"}, {"sizeKb", 488281250}, {"usedKb", 97656250}, {"usePct", 20}});
    volumes.push_back(Json{{"mount", "C:"}, {"sizeKb", 97656250}, {"usedKb", 73242188}, {"usePct", 75}});
    Json want{{"ok", true},
              {"platform", "windows"},
              {"cores", 8},
              {"cpuPct", 13},
              {"load", Json::array({0.0, 0.0, 0.0})},
              {"memTotalKb", 16777216},
              {"memUsedKb", 12582912},
              {"diskPct", 75},
              {"diskLabel", "C:"},
              {"uptimeSec", 86400},
              {"dockerAvailable", false},
              {"volumes", volumes},
              {"os", "Microsoft Windows Server 2022 Standard"},
              {"kernel", "10.0.20348"},
              {"procCount", 142},
              {"netIface", "Ethernet 2"},
              {"netRxBytes", 123456789},
              {"netTxBytes", 98765432}};
    EXPECT_EQ(*s, want);
    // A host that printed only an error.
    record("metrics", kMetricsPs, "", "Get-CimInstance : Access denied \r\n", 1);
    auto e = run_co(take_metrics_sample(id, term::find_ssh_connection(state, id)));
    ASSERT_TRUE(e) << e.error().message();
    EXPECT_EQ(*e, (Json{{"ok", false}, {"error", "Get-CimInstance : Access denied"}}));
}

TEST_F(WindowsHost, ListingsHardwareAndLog) {
    auto id = open();
    ASSERT_FALSE(id.empty());
    auto pr = run_co(workspace_processes(state_ptr, id));
    ASSERT_TRUE(pr) << pr.error().message();
    ASSERT_EQ((*pr)["rows"].size(), 2u) << *pr;
    EXPECT_EQ((*pr)["platform"], "windows");
    EXPECT_EQ((*pr)["rows"][0],
              (Json{{"pid", 4}, {"user", ""}, {"cpu", 1234.5}, {"mem", 0.0}, {"memBytes", 1048576.0}, {"stat", ""}, {"cmd", "System"}}));
    EXPECT_EQ((*pr)["rows"][1]["cmd"], "svchost");
    EXPECT_EQ((*pr)["rows"][1]["mem"], 0.3);

    auto sv = run_co(workspace_services(state_ptr, id));
    ASSERT_TRUE(sv) << sv.error().message();
    EXPECT_EQ(*sv, (Json{{"ok", true},
                         {"platform", "windows"},
                         {"rows", Json::array({Json{{"name", "Spooler"}, {"active", "active"}, {"sub", "running"}, {"desc", "Print Spooler"}},
                                               Json{{"name", "wuauserv"}, {"active", "inactive"}, {"sub", "stopped"}, {"desc", "Windows Update"}}})}}));

    auto hw = run_co(session_sysinfo(state_ptr, id));
    ASSERT_TRUE(hw) << hw.error().message();
    EXPECT_EQ((*hw)["cpu"], "Intel(R) Xeon(R) Gold 6230 CPU @ 2.10GHz");
    EXPECT_EQ((*hw)["cores"], 20);
    EXPECT_EQ((*hw)["threads"], 40);
    EXPECT_EQ((*hw)["mhz"], 2100);
    EXPECT_EQ((*hw)["virt"], "VMware");
    EXPECT_EQ((*hw)["gpus"], (Json::array({Json{{"name", "Microsoft Basic Display Adapter"}, {"driver", "10.0.20348.1"}}})));

    auto lg = run_co(workspace_logs(state_ptr, id));
    ASSERT_TRUE(lg) << lg.error().message();
    EXPECT_EQ(*lg, (Json{{"ok", true},
                         {"platform", "windows"},
                         {"text", "2026-12-15T10:00:00 Ошибка Disk: The device \\Device\\Harddisk0\\DR0 has a bad block.\n"
                                  "2026-12-15T10:05:00 Сведения Service Control Manager: The Print Spooler service entered the "
                                  "running state."}}));
}

TEST_F(WindowsHost, ServiceActionsAndKillGoToPowerShell) {
    auto id = open();
    ASSERT_FALSE(id.empty());
    struct Case {
        const char* name;
        const char* action;
        Json answer;
    } cases[] = {
        {"Spooler", "restart", Json{{"ok", true}}},
        // Exit status 1 and nothing on stderr: the status is named; no sudo on Windows.
        {"Spooler", "stop", Json{{"ok", false}, {"error", "Служба Spooler: действие stop вернуло код 1"}}},
        {"wuauserv", "start",
         Json{{"ok", false},
              {"error", "Start-Service : Service 'Windows Update (wuauserv)' cannot be started due to the following error: "
                        "Cannot start service wuauserv on computer '.'."}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} {}", c.action, c.name));
        // A password is never used on Windows.
        auto r = run_co(workspace_service_action(state_ptr, id, c.name, c.action, std::string("ignored")));
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(*r, c.answer);
    }
    auto k = run_co(workspace_kill(state_ptr, id, 4242));
    ASSERT_TRUE(k) << k.error().message();
    EXPECT_EQ(*k, (Json{{"ok", true}}));
    auto gone = run_co(workspace_kill(state_ptr, id, 4243));
    ASSERT_TRUE(gone);
    EXPECT_EQ(*gone, (Json{{"ok", false}, {"error", "Stop-Process : Cannot find a process with the process identifier 4243."}}));
    // Nothing but the recorded scripts reached PowerShell, and no password.
    EXPECT_EQ(calls().find("ignored"), std::string::npos);
    EXPECT_EQ(calls().find("no recording"), std::string::npos);
}

// Free-form Docker arguments travel to a Windows host inside an encoded PowerShell
// script: cmd.exe sees nothing of `&`, and docker gets the path as one literal. There is
// no docker here, only PowerShell's recorded answers; a command line for a POSIX shell
// would find no program at all.
TEST_F(WindowsHost, DockerPathsReachWindowsAsPowerShellLiterals) {
    record("docker-ls", "docker exec web ls -1F '--' '/opt/x&calc&'", "bin/\r\nnotes.txt\r\n");
    record("compose-read", "Get-Content -TotalCount 400 -LiteralPath '/srv/it''s&calc&/compose.yml'", "services: {}\r\n");
    record("compose-ps", "docker compose -f '/srv/it''s&calc&/compose.yml' -p shop ps -a --format json", "[]\r\n");
    auto id = open();
    ASSERT_FALSE(id.empty());
    auto files = run_co(docker::docker_container_files(state_ptr, id, "web", "/opt/x&calc&"));
    ASSERT_TRUE(files) << files.error().message();
    EXPECT_EQ(*files, (Json{{"ok", true},
                            {"path", "/opt/x&calc&"},
                            {"entries", Json::array({Json{{"name", "bin"}, {"kind", "dir"}}, Json{{"name", "notes.txt"}, {"kind", "file"}}})}}));
    auto text = run_co(docker::docker_compose_read(state_ptr, id, "/srv/it's&calc&/compose.yml"));
    ASSERT_TRUE(text) << text.error().message();
    EXPECT_EQ(*text, (Json{{"ok", true}, {"text", "services: {}\r\n"}}));
    auto ps = run_co(docker::docker_compose_ps(state_ptr, id, "/srv/it's&calc&/compose.yml", "shop"));
    ASSERT_TRUE(ps) << ps.error().message();
    EXPECT_EQ(*ps, (Json{{"ok", true}, {"services", Json::array()}}));
    // What PowerShell would hand to docker.exe broken is refused before anything runs.
    auto quote = run_co(docker::docker_container_files(state_ptr, id, "web", "/opt/a\"b"));
    ASSERT_TRUE(quote);
    EXPECT_EQ((*quote)["ok"], false);
    EXPECT_EQ(calls().find("no recording"), std::string::npos) << calls();
    EXPECT_EQ(calls().find("/opt/a"), std::string::npos) << calls();
}

}  // namespace
