// Process, service and log parsers over recorded output; the service action rules.
#include <gtest/gtest.h>

#include "monitor/sysinfo.hpp"
#include "monitor/workspace.hpp"

using namespace vornik;
using namespace vornik::monitor;

namespace {

TEST(Processes, LinuxRows) {
    auto a = parse_processes(PlatformKind::Linux,
                             "    1 root      0.0  0.1 Ss   systemd\n"
                             "  812 www-data 12.5  3.4 S    php-fpm: pool  www\n"
                             "  813 root      1.0  0.1 S\n"
                             "    0 root      0.0  0.0 S    idle\n"
                             "  abc root      0.0  0.0 S    x\n");
    EXPECT_FALSE(a.contains("platform"));
    ASSERT_EQ(a["rows"].size(), 2u);
    EXPECT_EQ(a["rows"][1], Json::parse(R"({"pid":812,"user":"www-data","cpu":12.5,"mem":3.4,"stat":"S","cmd":"php-fpm: pool www"})"));
}

TEST(Processes, BusyboxRowsReadRssUnits) {
    auto a = parse_processes(PlatformKind::Busybox,
                             "MT\t1000000\n"
                             "PID   USER     RSS  STAT COMMAND\n"
                             "    1 root      820 S    /sbin/openrc-init\n"
                             "   42 root      19m S    /usr/sbin/sshd -D\n"
                             "   43 root     1.5g R    big\n");
    EXPECT_EQ(a["platform"], "busybox");
    EXPECT_EQ(a["note"], "BusyBox не сообщает загрузку процессора по процессам");
    ASSERT_EQ(a["rows"].size(), 3u);
    EXPECT_EQ(a["rows"][0]["mem"], 0.1);
    EXPECT_EQ(a["rows"][1]["mem"], 1.9);  // 19m = 19456 kB of 1000000
    EXPECT_EQ(a["rows"][2]["mem"], 157.3);
    EXPECT_TRUE(a["rows"][1]["cpu"].is_null());
    EXPECT_EQ(a["rows"][1]["cmd"], "/usr/sbin/sshd -D");
    // Without the total every memory share is unknown.
    auto n = parse_processes(PlatformKind::Busybox, "  7 root 100 S sh\n");
    EXPECT_TRUE(n["rows"][0]["mem"].is_null());
}

TEST(Processes, WindowsRowsReadDecimalCommas) {
    auto a = parse_processes(PlatformKind::Windows,
                             "MT\t8000000\r\n0\tIdle\t\t8192\r\n4\tSystem\t1234,5\t204800\r\nbad\tx\t1\t2\r\n9\tshort\t1\r\n");
    EXPECT_EQ(a["platform"], "windows");
    ASSERT_EQ(a["rows"].size(), 2u);
    EXPECT_EQ(a["rows"][0]["pid"], 0);
    EXPECT_EQ(a["rows"][0]["cpu"], 0.0);
    EXPECT_EQ(a["rows"][1]["cpu"], 1234.5);
    EXPECT_EQ(a["rows"][1]["memBytes"], 204800.0);
    EXPECT_EQ(a["rows"][1]["mem"], 0.0);  // 200 KiB of 8 GB rounds to 0.0
    auto nototal = parse_processes(PlatformKind::Windows, "4\tSystem\t1\t204800\n");
    EXPECT_EQ(nototal["rows"][0]["mem"], 0.0);
}

TEST(Services, SystemdRowsAndTheCut) {
    auto a = parse_systemd_services(0,
                                    "ssh.service loaded active running OpenBSD Secure Shell server\n"
                                    "cron.service loaded active running\n"
                                    "a.service.service loaded failed failed x\n"
                                    "dbus.socket loaded active running D-Bus\n"
                                    "x.service loaded active\n",
                                    "");
    ASSERT_EQ(a["rows"].size(), 3u);
    EXPECT_EQ(a["rows"][0], Json::parse(R"({"name":"ssh","unit":"ssh.service","load":"loaded","active":"active","sub":"running","desc":"OpenBSD Secure Shell server"})"));
    EXPECT_EQ(a["rows"][1]["desc"], "");
    EXPECT_EQ(a["rows"][2]["name"], "a");
    EXPECT_FALSE(a.contains("note"));

    std::string many;
    for (int i = 0; i < 121; ++i) many += "u" + std::to_string(i) + ".service loaded active running d\n";
    auto cut = parse_systemd_services(0, many, "");
    EXPECT_EQ(cut["rows"].size(), 120u);
    EXPECT_EQ(cut["note"], "Показаны первые 120 служб");
    std::string exact;
    for (int i = 0; i < 120; ++i) exact += "u" + std::to_string(i) + ".service loaded active running d\n";
    EXPECT_FALSE(parse_systemd_services(0, exact, "").contains("note"));
    EXPECT_NE(services_command(PlatformKind::Linux).find("head -n 121"), std::string::npos);

    EXPECT_EQ(parse_systemd_services(0, "", ""), Json::parse(R"({"ok":true,"rows":[]})"));
    EXPECT_EQ(parse_systemd_services(127, " ", "sh: systemctl: NOT FOUND")["error"], "systemctl недоступен на этом хосте");
    EXPECT_EQ(parse_systemd_services(1, "", "")["error"], "systemctl недоступен на этом хосте");
    EXPECT_EQ(parse_systemd_services(1, "", " Failed to connect to bus \n")["error"], "Failed to connect to bus");
}

// The listing's status line carries systemctl's own exit: a systemctl that cannot reach
// systemd is its words, not an empty host, even though the pipe itself ended with 0.
TEST(Services, TheStatusLineSaysHowSystemctlEnded) {
    auto refused = parse_systemd_services(0,
                                          "System has not been booted with systemd as init system (PID 1). Can't operate.\n"
                                          "Failed to connect to bus: Host is down\n"
                                          "VORNIK_STATUS:1\n",
                                          "");
    EXPECT_EQ(refused, (Json{{"ok", false},
                             {"error", "System has not been booted with systemd as init system (PID 1). Can't operate.\n"
                                       "Failed to connect to bus: Host is down"}}));
    EXPECT_EQ(parse_systemd_services(0, "sh: 1: systemctl: not found\nVORNIK_STATUS:127\n", "")["error"], "systemctl недоступен на этом хосте");
    auto listed = parse_systemd_services(0, "ssh.service loaded active running SSH\nVORNIK_STATUS:0\n", "");
    EXPECT_EQ(listed["ok"], true);
    ASSERT_EQ(listed["rows"].size(), 1u);
    EXPECT_EQ(parse_systemd_services(0, "VORNIK_STATUS:0\n", ""), Json::parse(R"({"ok":true,"rows":[]})"));
    // A cut listing still ends in the status, printed after the cut.
    auto cmd = services_command(PlatformKind::Linux);
    EXPECT_LT(cmd.find("head -n 121"), cmd.find("VORNIK_STATUS:"));
    EXPECT_EQ(cmd.find("2>/dev/null"), std::string::npos);
}

TEST(Services, OpenRcAndWindowsRows) {
    auto a = parse_openrc_services("Runlevel: default\n sshd     [  started  ]\n crond    [  stopped  ]\n   [ x ]\nnobracket\n"
                                   "Dynamic Runlevel: hotplugged\n");
    EXPECT_EQ(a["platform"], "busybox");
    ASSERT_EQ(a["rows"].size(), 2u);
    EXPECT_EQ(a["rows"][0], Json::parse(R"({"name":"sshd","active":"active","sub":"started","load":"loaded","desc":""})"));
    EXPECT_EQ(a["rows"][1]["active"], "inactive");
    // Under supervise-daemon rc-status adds the uptime and the respawn count.
    auto supervised = parse_openrc_services("Runlevel: default\n vornik-demo    [  started 00:00:03 (0) ]\n");
    EXPECT_EQ(supervised["rows"][0]["active"], "active");
    EXPECT_EQ(supervised["rows"][0]["sub"], "started");
    EXPECT_EQ(parse_openrc_services("NORC\n")["ok"], false);
    EXPECT_EQ(parse_openrc_services("  \n")["error"], "На этой системе нет ни systemd, ни OpenRC - списка служб не существует");

    auto w = parse_windows_services("Spooler\tRunning\tPrint Spooler\r\nwuauserv\tStartPending\t\r\nLone\tStopped\r\n\tx\ty\r\n");
    EXPECT_EQ(w["platform"], "windows");
    ASSERT_EQ(w["rows"].size(), 3u);
    EXPECT_EQ(w["rows"][0], Json::parse(R"({"name":"Spooler","active":"active","sub":"running","desc":"Print Spooler"})"));
    EXPECT_EQ(w["rows"][1]["sub"], "startpending");
    EXPECT_EQ(w["rows"][1]["active"], "inactive");
    EXPECT_EQ(w["rows"][2]["desc"], "");
}

TEST(ServiceActions, RequestRules) {
    struct C {
        std::string name, action;
        const char* error;  // nullptr: accepted
    };
    const C cases[] = {
        {"bad name", "Start", "Допустимы start / stop / restart"},
        {"ssh", "reload", "Допустимы start / stop / restart"},
        {std::string(128, 'a'), "start", nullptr},
        {std::string(129, 'a'), "start", "Некорректное имя сервиса"},
        {"", "stop", "Некорректное имя сервиса"},
        {"-x", "stop", "Некорректное имя сервиса"},
        {"a b", "stop", "Некорректное имя сервиса"},
        {"a'b", "stop", "Некорректное имя сервиса"},
        {"a/b", "stop", "Некорректное имя сервиса"},
        {"служба", "stop", "Некорректное имя сервиса"},
        {"tty:1", "restart", nullptr},
        {"getty@tty1", "restart", nullptr},
    };
    for (const auto& c : cases) {
        auto e = check_service_request(c.name, c.action);
        if (c.error) EXPECT_EQ(e.value_or("<none>"), c.error) << c.name;
        else EXPECT_FALSE(e) << c.name;
    }
    EXPECT_EQ(build_service_command(PlatformKind::Linux, "foo.bar", "restart").value(), "systemctl restart -- foo.bar.service");
    EXPECT_EQ(build_service_command(PlatformKind::Unknown, "x", "stop").value(), "systemctl stop -- x.service");
    EXPECT_EQ(build_service_command(PlatformKind::Busybox, "sshd", "start").value(), "rc-service sshd start");
    EXPECT_EQ(build_service_command(PlatformKind::Windows, "Spooler", "stop").value(),
              encode_powershell_command("Stop-Service -Name 'Spooler'"));
    EXPECT_EQ(build_sudo_probe("systemctl stop -- x.service"),
              "command -v sudo >/dev/null 2>&1 || exit 91; sudo -n true 2>/dev/null || exit 90; exec sudo -n env LC_ALL=C "
              "systemctl stop -- x.service");
}

TEST(ServiceActions, FailureTexts) {
    const std::string hint = "Подробности - в журнале: journalctl -u nginx";
    struct C {
        std::string output, message;
    };
    const C cases[] = {
        {"Sorry, try again.\nsudo: 1 incorrect password attempt\nUnit x not found.", "Пароль sudo не подошёл"},
        {"user is not in the sudoers file.", "Этому пользователю sudo не разрешён, а без него службой nginx не управлять"},
        {"Failed to restart nginx.service: Unit nginx.service not found.", "Служба nginx на сервере не найдена"},
        {"Failed to stop nginx.service: Interactive authentication required.", "Недостаточно прав, чтобы управлять службой nginx"},
        {"JOB for nginx.service failed because a timeout was exceeded.",
         "Служба nginx не запустилась: не уложилась в отведённое время. " + hint},
        {"Job for nginx.service failed because start of the service was attempted too often.",
         "Служба nginx не запустилась: перезапускалась слишком часто, и systemd её придержал. " + hint},
        {"Job for nginx.service failed because a dependency job failed.",
         "Служба nginx не запустилась: не запустилась зависимость. " + hint},
        {"Job for nginx.service failed because the control process exited with error code.",
         "Служба nginx не запустилась: процесс службы завершился с ошибкой. " + hint},
        {"  See system logs and 'systemctl status nginx.service' for details.\nSee \"systemctl status nginx.service\"",
         "Служба nginx: действие не удалось. " + hint},
        {"strange\r\n  See system logs x\nthing", "Служба nginx: strange\nthing"},
    };
    for (const auto& c : cases) EXPECT_EQ(classify_service_failure("nginx", c.output), c.message) << c.output;
}

TEST(Logs, WindowsEntriesAndScript) {
    auto a = windows_log_answer("2024-01-02T03:04:05\tError\tDisk\tbad block\textra\r\nshort\tline\r\n"
                                "2024-01-02T03:04:06\tInformation\tKernel\tok\r\n",
                                "");
    EXPECT_EQ(a, Json::parse(R"({"ok":true,"platform":"windows","text":"2024-01-02T03:04:05 Error Disk: bad block\n2024-01-02T03:04:06 Information Kernel: ok"})"));
    EXPECT_EQ(windows_log_answer("", ""), Json::parse(R"({"ok":true,"platform":"windows","text":""})"));
    EXPECT_EQ(windows_log_answer(" ", " Get-WinEvent : denied \n"), Json::parse(R"({"ok":false,"error":"Get-WinEvent : denied"})"));
    // An empty journal's own line counts as nothing, so the other sources are tried.
    EXPECT_NE(kPosixLogScript.find(R"(if [ "$T" = "-- No entries --" ]; then T=''; fi)"), std::string::npos);
}

TEST(Sysinfo, MarkerLines) {
    auto a = parse_sysinfo("CPU:Intel(R) Xeon(R)\nCORES:4\nTHREADS:8\nMHZ:2394.454\nGPU:0x10de:0x1c82|nouveau\n"
                           "GPU:0x1b36:0x0100|\nGPU:|x\nGPU:VGA compatible: Cirrus|cirrus\nMEM:|DDR4\nMEMWHY:нужны права root\n"
                           "VIRT:kvm\n");
    EXPECT_EQ(a["cpu"], "Intel(R) Xeon(R)");
    EXPECT_EQ(a["cores"], 4);
    EXPECT_EQ(a["threads"], 8);
    EXPECT_EQ(a["mhz"], 2394);
    ASSERT_EQ(a["gpus"].size(), 3u);
    EXPECT_EQ(a["gpus"][0], Json::parse(R"({"name":"NVIDIA, устройство 1c82","driver":"nouveau"})"));
    EXPECT_EQ(a["gpus"][1], Json::parse(R"({"name":"1b36, устройство 0100","driver":null})"));
    EXPECT_EQ(a["gpus"][2]["name"], "VGA compatible: Cirrus");
    EXPECT_EQ(a["memType"], "DDR4");
    EXPECT_FALSE(a.contains("memSpeed"));
    EXPECT_EQ(a["memWhy"], "нужны права root");
    EXPECT_EQ(a["virt"], "kvm");

    EXPECT_FALSE(parse_sysinfo("CORES:4\nTHREADS:4")["threads"].is_number());
    auto nocores = parse_sysinfo("CORES:x\nTHREADS:2\nVIRT:none\nMEM:3200 MT/s|DDR4\nMEMWHY:y\nMHZ:abc");
    EXPECT_FALSE(nocores.contains("cores"));
    EXPECT_EQ(nocores["threads"], 2);
    EXPECT_FALSE(nocores.contains("virt"));
    EXPECT_FALSE(nocores.contains("memWhy"));
    EXPECT_FALSE(nocores.contains("mhz"));
    EXPECT_EQ(parse_sysinfo("nothing here"), Json::parse(R"({"gpus":[]})"));
    // Missing rights are named only to a user who is not root.
    EXPECT_NE(kPosixSysinfoScript.find(R"~(if [ "$(id -u 2>/dev/null)" = 0 ]; then)~"), std::string::npos);
}

}  // namespace
