// The metrics parsers over recorded host output, and the history rules.
#include <gtest/gtest.h>

#include "monitor/metrics.hpp"
#include "monitor/sampler.hpp"

using namespace vornik;
using namespace vornik::monitor;

namespace {

// Recorded from a Debian 12 host (trimmed to the lines that matter).
const char* kDebianOutput =
    "N:8\n"
    "L:0.52 0.58 0.59 1/123 4567\n"
    "MT:16314444\n"
    "MA:9214220\n"
    "D:42%\n"
    "FS:/|102626232|41234567|ext4\n"
    "FS:/boot/efi|523248|5972|vfat\n"
    "U:86399.62\n"
    "CA:cpu  100 0 100 800 0 0 0 0 0 0\n"
    "CB:cpu  150 0 150 850 0 0 0 0 0 0\n"
    "OS:Debian GNU/Linux 12 (bookworm)\n"
    "K:6.1.0-18-amd64\n"
    "P:312\n"
    "IF:eth0\n"
    "RX:123456789\n"
    "TX:98765\n"
    "SF:1\n"
    "DR:3\n"
    "DE:0\n";

TEST(PosixMetrics, RecordedDebianHost) {
    auto s = parse_posix_metrics(kDebianOutput);
    EXPECT_EQ(s["ok"], true);
    EXPECT_EQ(s["cores"], 8);
    EXPECT_EQ(s["cpuPct"], 67);
    EXPECT_EQ(s["load"], Json::parse("[0.52,0.58,0.59]"));
    EXPECT_EQ(s["memTotalKb"], 16314444);
    EXPECT_EQ(s["memUsedKb"], 16314444 - 9214220);
    EXPECT_EQ(s["diskPct"], 42);
    EXPECT_EQ(s["diskLabel"], "/");
    EXPECT_EQ(s["uptimeSec"], 86400);
    EXPECT_EQ(s["os"], "Debian GNU/Linux 12 (bookworm)");
    EXPECT_EQ(s["kernel"], "6.1.0-18-amd64");
    EXPECT_EQ(s["procCount"], 312);
    EXPECT_EQ(s["netIface"], "eth0");
    EXPECT_EQ(s["netRxBytes"], 123456789);
    EXPECT_EQ(s["netTxBytes"], 98765);
    EXPECT_EQ(s["failedServices"], 1);
    EXPECT_EQ(s["dockerAvailable"], true);
    EXPECT_EQ(s["dockerRunning"], 3);
    EXPECT_EQ(s["dockerStopped"], 0);
    ASSERT_EQ(s["volumes"].size(), 2u);
    EXPECT_EQ(s["volumes"][1], Json::parse(R"({"mount":"/boot/efi","sizeKb":523248,"usedKb":5972,"usePct":1,"fs":"vfat"})"));
}

struct Case {
    const char* name;
    std::string text;
    const char* key;
    Json expected;  // null: key absent
};

TEST(PosixMetrics, MarkerEdgeCases) {
    const Case cases[] = {
        {"cores zero", "N:0", "cores", 1},
        {"cores word", "N:abc", "cores", 1},
        {"cores none", "", "cores", 1},
        {"empty load", "L:", "load", Json::parse("[0.0,0.0,0.0]")},
        {"used above total", "MT:1000\nMA:1200", "memUsedKb", 0},
        {"no available", "MT:1000", "memUsedKb", 1000},
        {"disk dash", "D:-", "diskPct", 0},
        {"equal stat", "CA:cpu 1 2 3 4 5\nCB:cpu 1 2 3 4 5", "cpuPct", 0},
        {"short stat", "CA:cpu 1 2 3 4\nCB:cpu 9 9 9 9 9", "cpuPct", 0},
        {"procs too many", "P:4294967296", "procCount", nullptr},
        {"no failed", "SF:0", "failedServices", 0},
        {"later wins", "N:2\nN:4", "cores", 4},
        {"docker off", "DR:-1\nDE:-1", "dockerRunning", nullptr},
        {"docker half", "DR:3", "dockerRunning", nullptr},
        {"only first colon", "OS:a: b", "os", "a: b"},
        {"no volumes", "FS:/|0|0|ext4\nFS:/data|100", "volumes", nullptr},
    };
    for (const auto& c : cases) {
        auto s = parse_posix_metrics(c.text);
        if (c.expected.is_null()) EXPECT_FALSE(s.contains(c.key)) << c.name;
        else EXPECT_EQ(s[c.key], c.expected) << c.name;
    }
    EXPECT_EQ(parse_posix_metrics("DR:3")["dockerAvailable"], false);
    // A client whose daemon does not answer is not "no Docker".
    auto unreachable = parse_posix_metrics("DR:-2\nDE:-2");
    EXPECT_EQ(unreachable["dockerAvailable"], false);
    EXPECT_EQ(unreachable["dockerUnreachable"], true);
    EXPECT_FALSE(parse_posix_metrics("DR:-1\nDE:-1").contains("dockerUnreachable"));
}

TEST(PosixMetrics, ScriptCountsOnlyWhatTheToolsAnswered) {
    // The failed-service count and the container counts come only from a tool that
    // succeeded: a docker without a daemon must not read as "0 containers".
    EXPECT_NE(kPosixMetricsScript.find("SF=$(systemctl --failed --no-legend --no-pager 2>/dev/null); then"), std::string::npos);
    EXPECT_NE(kPosixMetricsScript.find("DR=$(docker ps -q 2>/dev/null) && DE=$(docker ps -aq --filter status=exited"),
              std::string::npos);
}

TEST(WindowsMetrics, RecordedHost) {
    const std::string out =
        "cores\t8\r\ncpu\t12,5\r\nmem\t16651580\t8325790,5\r\nuptime\t3600\r\nos\tMicrosoft Windows 11 Pro\r\n"
        "kernel\t10.0.22631\r\nprocs\t250\r\nsysdrive\tc:\r\ndisk\tD:\t1000\t500\r\ndisk\tC:\t2000\t500\r\n"
        "disk\tE:\t0\t0\r\nnet\tEthernet\t1000\t2000\r\n";
    auto s = parse_windows_metrics(out, "");
    EXPECT_EQ(s["platform"], "windows");
    EXPECT_EQ(s["cores"], 8);
    EXPECT_EQ(s["cpuPct"], 13);
    EXPECT_EQ(s["memTotalKb"], 16651580);
    EXPECT_EQ(s["memUsedKb"], 8325790);  // 8325789.5 rounds away from zero
    EXPECT_EQ(s["diskLabel"], "C:");
    EXPECT_EQ(s["diskPct"], 75);
    EXPECT_EQ(s["volumes"].size(), 2u);
    EXPECT_EQ(s["netIface"], "Ethernet");
    EXPECT_EQ(s["load"], Json::parse("[0.0,0.0,0.0]"));
    EXPECT_EQ(s["procCount"], 250);
    EXPECT_FALSE(s.contains("failedServices"));

    auto nosys = parse_windows_metrics("disk\tD:\t1000\t500\ndisk\tC:\t2000\t500\n", "");
    EXPECT_EQ(nosys["diskLabel"], "D:");
    auto zero = parse_windows_metrics("sysdrive\tC:\ndisk\tC:\t0\t0\n", "");
    EXPECT_EQ(zero["diskLabel"], "C:");
    EXPECT_EQ(zero["diskPct"], 0);
    EXPECT_TRUE(zero["volumes"].empty());
    EXPECT_FALSE(parse_windows_metrics("net\t\t1\t2\n", "").contains("netIface"));
    EXPECT_EQ(parse_windows_metrics("  \r\n", "  Get-CimInstance : Access denied \r\n"),
              Json::parse(R"({"ok":false,"error":"Get-CimInstance : Access denied"})"));
    auto empty = parse_windows_metrics("", "");
    EXPECT_EQ(empty["ok"], true);
    EXPECT_EQ(empty["cores"], 1);
}

TEST(MetricsHistory, SampleFromSnapshot) {
    auto s = sample_from_snapshot(parse_posix_metrics(kDebianOutput), 5);
    EXPECT_EQ(s.t, 5u);
    EXPECT_DOUBLE_EQ(s.cpu, 67);
    EXPECT_NEAR(s.mem, 43.52, 0.01);
    EXPECT_EQ(s.load, 0.52);
    EXPECT_EQ(s.cores, 8u);
    EXPECT_EQ(s.rx, 123456789u);
    auto w = sample_from_snapshot(Json::parse(R"({"ok":true,"platform":"windows","load":[1.0],"cores":0,"memTotalKb":0})"), 1);
    EXPECT_FALSE(w.load);
    EXPECT_EQ(w.cores, 1u);
    EXPECT_EQ(w.mem, 0);
    auto j = sample_to_json(w);
    EXPECT_FALSE(j.contains("load"));
    EXPECT_FALSE(j.contains("rx"));
}

TEST(MetricsHistory, BoundedByCountAndAge) {
    const std::string id = "hist-1";
    EXPECT_FALSE(record_metrics_sample(id, Json{{"ok", true}}, 1));
    ensure_metrics_entry(id);
    Json ok{{"ok", true}, {"cpuPct", 1}};
    for (std::uint64_t i = 0; i < 1501; ++i) ASSERT_TRUE(record_metrics_sample(id, ok, 1000 + i));
    auto h = session_metrics_history(id);
    ASSERT_EQ(h.size(), 1500u);
    EXPECT_EQ(h[0]["t"], 1001);
    // An error leaves the history alone.
    record_metrics_sample(id, Json{{"ok", false}, {"error", "x"}}, 2600);
    EXPECT_EQ(session_metrics_history(id).size(), 1500u);
    // The count pushes out 1001; 1002 is younger than an hour.
    record_metrics_sample(id, ok, 1001 + 3'600'000);
    EXPECT_EQ(session_metrics_history(id)[0]["t"], 1002);
    // The count pushes out 1002 and 1003, exactly an hour old, stays.
    record_metrics_sample(id, ok, 1003 + 3'600'000);
    EXPECT_EQ(session_metrics_history(id)[0]["t"], 1003);
    // A sample an hour and a millisecond younger than 1003 and 1004 pushes both out by age.
    record_metrics_sample(id, ok, 1004 + 3'600'001);
    EXPECT_EQ(session_metrics_history(id)[0]["t"], 1005);
    forget_metrics(id);
    EXPECT_EQ(session_metrics_history(id), Json::array());
}

}  // namespace
