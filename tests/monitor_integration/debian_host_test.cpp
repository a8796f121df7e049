// Monitoring against the harness sshd as a Debian host: figures equal to the machine's
// own, a kill of a process the test started, the system log through the real
// journalctl, real sudo refusals, and a hanging tool cut off by the limit.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "app/app.hpp"
#include "app/app_state.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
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
using namespace std::chrono_literals;
using vornik::test::run_co;

namespace {

const char* kShell = "/bin/sh";

std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::uint64_t meminfo_kb(const std::string& key) {
    std::ifstream in("/proc/meminfo");
    std::string k;
    std::uint64_t v = 0;
    std::string unit;
    while (in >> k >> v >> unit)
        if (k == key + ":") return v;
    return 0;
}

void write_exec(const std::filesystem::path& p, const std::string& body) {
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    ::chmod(p.c_str(), 0755);
}

class DebianHost : public test::StoreTest {
protected:
    static constexpr const char* kUser = "vornikpw";

    void SetUp() override {
        StoreTest::SetUp();
        ::chmod(shims.path().c_str(), 0755);
        ::chmod(journal.path().c_str(), 0755);
        ::chmod(empty_journal.path().c_str(), 0755);
        // A per-user PATH: root's rc files rewrite PATH, a plain /bin/sh user keeps it.
        test::SshdOptions o;
        o.extra_config = fmt::format("Match User {}\n    SetEnv PATH={}:/usr/local/bin:/usr/bin:/bin\n", kUser,
                                     shims.path().string());
        sshd = test::Sshd::start(o);
        if (!sshd) {
            if (test::under_ci()) FAIL() << "sshd could not start";
            GTEST_SKIP() << "sshd not available";
        }
        write_exec(shims / "journalctl",
                   fmt::format("if [ -e {0}/use-empty ]; then exec /usr/bin/journalctl --directory={1} \"$@\"; fi\n"
                               "exec /usr/bin/journalctl --directory={2} \"$@\"",
                               shims.path().string(), empty_journal.path().string(), journal.path().string()));
        write_exec(shims / "dmesg", "echo 'kernel: ring buffer line'");
        ::chmod(marks.path().c_str(), 0777);
        write_exec(shims / "df", fmt::format("if [ -e {0}/df-hangs ]; then : >{1}/df-running; exec sleep 120; fi\nexec /bin/df \"$@\"",
                                             shims.path().string(), marks.path().string()));
        // The shim's own systemctl answers as a systemd that refuses a user without rights.
        write_exec(shims / "systemctl",
                   "case \"$1\" in restart|start|stop) echo 'Failed to restart x.service: Interactive authentication "
                   "required.' >&2; exit 1;; esac\nexec /usr/bin/systemctl \"$@\"");
    }
    void TearDown() override {
        for (auto& c : connections) c->raise_close_signal();
        for (auto& id : ids) {
            forget_platform(id);
            forget_sysinfo(id);
            forget_metrics(id);
        }
        limits() = Limits{};
        StoreTest::TearDown();
    }

    // Logs in (as root, the harness's user, or as the /bin/sh user) and registers an SSH session.
    std::string open(bool as_plain_user) {
        auto params = test::key_login(*sshd);
        if (as_plain_user) {
            if (!sshd->password_user()) return {};
            params.user = kUser;
            // The harness's key file lies in root's private folder: this user logs in by password.
            params.auth = ssh::AuthType::Password;
            params.auth_type_text = "password";
            params.password = ssh::Secret("vornik-test-pw");
        }
        auto ctx = test::accepting_context(tmp);
        auto c = run_co(ssh::connect_ssh(params, ctx));
        EXPECT_TRUE(c) << (c ? "" : c.error().text());
        if (!c) return {};
        auto connection = ssh::SshConnection::create("srv-mon", {}, *c);
        auto shell = std::make_shared<term::SshShell>();
        shell->connection = connection;
        shell->stop = [](bool) {};
        std::string id = fmt::format("mon-{}-{}", ::getpid(), ids.size());
        term::register_session(state, id, std::make_shared<term::TerminalSession>(shell));
        connections.push_back(connection);
        ids.push_back(id);
        return id;
    }

    std::shared_ptr<ssh::SshConnection> conn(const std::string& id) { return term::find_ssh_connection(state, id); }

    std::unique_ptr<test::Sshd> sshd;
    test::TempDir tmp, shims, journal, empty_journal, marks;
    std::vector<std::shared_ptr<ssh::SshConnection>> connections;
    std::vector<std::string> ids;
    test::RecordingHost host;
    app::App app{host};
    std::shared_ptr<app::AppState> state_ptr = std::make_shared<app::AppState>(4);
    app::AppState& state = *state_ptr;
};

TEST_F(DebianHost, PlatformIsLinuxCachedAndLogged) {
    auto id = open(true);
    if (id.empty()) GTEST_SKIP() << "no /bin/sh user (needs root)";
    auto a = run_co(workspace_platform(state_ptr, id));
    ASSERT_TRUE(a) << a.error().message();
    EXPECT_EQ((*a)["kind"], "linux");
    EXPECT_TRUE((*a)["version"].get<std::string>().starts_with("Linux ")) << *a;
    auto again = run_co(workspace_platform(state_ptr, id));
    EXPECT_EQ(*again, *a);
    // One probing detection, one line.
    auto log = read_file(config() / "logs" / "platform.log");
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    EXPECT_NE(log.find(" система: linux (Linux "), std::string::npos) << log;
    struct stat st{};
    ASSERT_EQ(::stat((config() / "logs" / "platform.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto none = run_co(workspace_platform(state_ptr, "no-such-session"));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "Сессия не подключена");
}

TEST_F(DebianHost, MetricsEqualTheMachinesOwnFigures) {
    auto id = open(true);
    if (id.empty()) GTEST_SKIP() << "no /bin/sh user (needs root)";
    auto s = run_co(take_metrics_sample(id, conn(id)));
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ((*s)["ok"], true);
    EXPECT_EQ((*s)["memTotalKb"], meminfo_kb("MemTotal"));
    EXPECT_EQ((*s)["cores"], std::stoull(test::run_ok({"nproc"})));
    EXPECT_EQ((*s)["kernel"], test::run_ok({"uname", "-r"}).substr(0, test::run_ok({"uname", "-r"}).size() - 1));
    EXPECT_GT((*s)["procCount"].get<std::uint64_t>(), 1u);
    // This machine has a systemctl that cannot reach systemd and a docker client without
    // a daemon: neither may be counted as "nothing failed" or "no containers".
    auto failed = run_capture({"systemctl", "--failed", "--no-legend", "--no-pager"});
    if (failed && failed->code != 0) EXPECT_FALSE(s->contains("failedServices")) << *s;
    auto docker = run_capture({"/bin/sh", "-c", "docker ps -q"});
    if (!docker || docker->code != 0) EXPECT_EQ((*s)["dockerAvailable"], false) << *s;
    // The client is here but its daemon is not: the snapshot says so.
    auto client = run_capture({"/bin/sh", "-c", "command -v docker"});
    if (client && client->code == 0 && docker && docker->code != 0) EXPECT_EQ((*s)["dockerUnreachable"], true) << *s;
}

TEST_F(DebianHost, MonitorSpeedsTheSamplerUp) {
    auto id = open(true);
    if (id.empty()) GTEST_SKIP() << "no /bin/sh user (needs root)";
    start_metrics_sampler(id, conn(id));
    auto first = run_co(session_monitor(state_ptr, id));
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ((*first)["ok"], true);
    // Watching keeps the 3 s cadence; the slow one would give no second point for 30 s.
    std::size_t points = 0;
    for (int i = 0; i < 200 && points < 3; ++i) {
        std::this_thread::sleep_for(100ms);
        if (i % 20 == 0) (void)run_co(session_monitor(state_ptr, id));
        points = session_metrics_history(id).size();
    }
    EXPECT_GE(points, 3u);
    auto h = session_metrics_history(id);
    ASSERT_FALSE(h.empty());
    EXPECT_TRUE(h.back().contains("load"));
    // A monitor answer names the history point it is: the gauges and the charts' newest
    // point show one sample.
    auto now = run_co(session_monitor(state_ptr, id));
    ASSERT_TRUE(now && now->contains("t")) << (now ? now->dump() : now.error().message());
    h = session_metrics_history(id);
    auto same = std::find_if(h.begin(), h.end(), [&](const Json& p) { return p["t"] == (*now)["t"]; });
    ASSERT_NE(same, h.end()) << now->dump();
    EXPECT_EQ((*same)["cpu"].get<double>(), (*now)["cpuPct"].get<double>());
    // Teardown: the history goes with the entry.
    forget_metrics(id);
    conn(id)->raise_close_signal();
    EXPECT_EQ(session_metrics_history(id), Json::array());
}

// The two cadences, scaled down: unwatched samples keep the slow interval apart, a
// monitor call wakes the sampler into the fast one, and the lapse of the watch brings
// the slow one back.
TEST_F(DebianHost, UnwatchedSamplesKeepTheSlowCadence) {
    auto id = open(true);
    if (id.empty()) GTEST_SKIP() << "no /bin/sh user (needs root)";
    auto saved = sampler_timing();
    sampler_timing() = SamplerTiming{std::chrono::milliseconds(6000), std::chrono::milliseconds(50),
                                     std::chrono::milliseconds(2500)};
    auto times = [&] {
        std::vector<std::uint64_t> t;
        for (const auto& p : session_metrics_history(id)) t.push_back(p["t"].get<std::uint64_t>());
        return t;
    };
    auto wait_points = [&](std::size_t n) {
        for (int i = 0; i < 600 && times().size() < n; ++i) std::this_thread::sleep_for(50ms);
        return times().size() >= n;
    };
    start_metrics_sampler(id, conn(id));
    ASSERT_TRUE(wait_points(2));
    auto slow = times();
    EXPECT_GE(slow[1] - slow[0], 6000u);
    auto watched = run_co(session_monitor(state_ptr, id));
    ASSERT_TRUE(watched) << watched.error().message();
    ASSERT_TRUE(wait_points(slow.size() + 3));
    auto fast = times();
    std::uint64_t shortest = UINT64_MAX;
    for (std::size_t i = slow.size(); i < fast.size(); ++i) shortest = std::min(shortest, fast[i] - fast[i - 1]);
    // The slow interval is twice what one sample can take on a loaded machine, so a
    // watched cadence stays apart from it however long the samples themselves take.
    EXPECT_LT(shortest, 6000u) << "watching did not speed the sampler up";
    // Once the watch has lapsed, two samples in a row are the slow interval apart again.
    std::this_thread::sleep_for(2600ms);
    auto lapsed = times().size();
    ASSERT_TRUE(wait_points(lapsed + 2));
    auto after = times();
    EXPECT_GE(after[lapsed + 1] - after[lapsed], 6000u);
    sampler_timing() = saved;
    forget_metrics(id);
}

TEST_F(DebianHost, KillEndsAProcessTheTestStarted) {
    auto id = open(true);
    if (id.empty()) GTEST_SKIP() << "no /bin/sh user (needs root)";
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The session's user must own it: the plain /bin/sh user.
        if (auto* pw = ::getpwnam(kUser)) {
            if (::setgid(pw->pw_gid) != 0 || ::setuid(pw->pw_uid) != 0) ::_exit(126);
        }
        ::execl("/bin/sleep", "sleep", "300", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // Listed only once it is the sleep: before its exec it still bears our name.
    for (int i = 0; i < 200; ++i) {
        std::ifstream comm("/proc/" + std::to_string(child) + "/comm");
        std::string name;
        if (std::getline(comm, name) && name == "sleep") break;
        std::this_thread::sleep_for(50ms);
    }
    auto list = run_co(workspace_processes(state_ptr, id));
    ASSERT_TRUE(list) << list.error().message();
    bool seen = false;
    for (const auto& r : (*list)["rows"])
        if (r["pid"] == child) seen = r["cmd"] == "sleep";
    EXPECT_TRUE(seen) << "the listing names the sleep";
    auto k = run_co(workspace_kill(state_ptr, id, static_cast<std::uint32_t>(child)));
    ASSERT_TRUE(k) << k.error().message();
    EXPECT_EQ(*k, (Json{{"ok", true}}));
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    // A pid that is gone: kill's own text.
    auto gone = run_co(workspace_kill(state_ptr, id, static_cast<std::uint32_t>(child)));
    ASSERT_TRUE(gone);
    EXPECT_EQ(*gone, (Json{{"ok", false}, {"error", fmt::format("Процесса {} уже нет", child)}}));
}

// A process of another user: the host refuses, and the answer says why in words instead
// of the shell's "sh: 1: kill: Operation not permitted".
TEST_F(DebianHost, AKillTheHostRefusesSaysWhy) {
    auto id = open(true);
    if (id.empty()) GTEST_SKIP() << "no /bin/sh user (needs root)";
    auto self = static_cast<std::uint32_t>(::getpid());
    auto r = run_co(workspace_kill(state_ptr, id, self));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, (Json{{"ok", false}, {"error", fmt::format("Нет прав завершить процесс {}: он принадлежит другому пользователю", self)}}));
}

TEST_F(DebianHost, KillRefusesPidsThatReachEveryProcess) {
    auto id = open(true);
    if (id.empty()) GTEST_SKIP() << "no /bin/sh user (needs root)";
    for (std::uint32_t pid : {0u, 1u}) {
        auto r = run_co(workspace_kill(state_ptr, id, pid));
        ASSERT_TRUE(r);
        EXPECT_EQ(*r, (Json{{"ok", false}, {"error", "Нельзя слать kill pid <= 1"}}));
    }
    // procps kill reads 4294967295 as -1: every process of the user.
    for (std::uint32_t pid : {2147483648u, 4294967295u}) {
        auto r = run_co(workspace_kill(state_ptr, id, pid));
        ASSERT_TRUE(r);
        EXPECT_EQ((*r)["ok"], false);
        EXPECT_NE((*r)["error"].get<std::string>().find("больше 2147483647"), std::string::npos);
    }
    // Still alive: the test process itself.
    auto p = run_co(workspace_platform(state_ptr, id));
    EXPECT_TRUE(p);
}

TEST_F(DebianHost, LogsComeFromTheJournalAndAnEmptyOneFallsThrough) {
    auto id = open(true);
    if (id.empty()) GTEST_SKIP() << "no /bin/sh user (needs root)";
    const char* remote = "/lib/systemd/systemd-journal-remote";
    if (!std::filesystem::exists(remote)) {
        if (test::under_ci()) FAIL() << "systemd-journal-remote missing";
        GTEST_SKIP() << "systemd-journal-remote not installed";
    }
    std::ofstream(tmp / "export.txt") << "__CURSOR=s=1;i=1\n__REALTIME_TIMESTAMP=1700000000000000\n__MONOTONIC_TIMESTAMP=1\n"
                                         "_BOOT_ID=0123456789abcdef0123456789abcdef\n_HOSTNAME=mon\nPRIORITY=3\n"
                                         "SYSLOG_IDENTIFIER=vornik-test\nMESSAGE=disk error on sda\n\n";
    auto w = run_capture({remote, "-o", (journal / "test.journal").string(), (tmp / "export.txt").string()});
    ASSERT_TRUE(w && w->code == 0) << (w ? w->err : w.error().message());
    ::chmod((journal / "test.journal").c_str(), 0644);
    auto a = run_co(workspace_logs(state_ptr, id));
    ASSERT_TRUE(a) << a.error().message();
    EXPECT_EQ((*a)["ok"], true);
    auto text = (*a)["text"].get<std::string>();
    EXPECT_NE(text.find("vornik-test: disk error on sda"), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with("\n"));
    // An empty journal prints "-- No entries --" with status 0: the next sources are read.
    std::ofstream(shims / "use-empty") << "";
    auto b = run_co(workspace_logs(state_ptr, id));
    ASSERT_TRUE(b);
    auto fallback = (*b)["text"].get<std::string>();
    EXPECT_EQ(fallback.find("No entries"), std::string::npos) << fallback;
    EXPECT_FALSE(fallback.empty());
}

TEST_F(DebianHost, AHangingDfIsCutOffAndTheConnectionGoesOn) {
    auto id = open(true);
    if (id.empty()) GTEST_SKIP() << "no /bin/sh user (needs root)";
    auto p = run_co(workspace_platform(state_ptr, id));  // probe with the normal limit
    ASSERT_TRUE(p);
    std::ofstream(shims / "df-hangs") << "";
    limits().probe = 1500ms;
    auto s = run_co(take_metrics_sample(id, conn(id)));
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().message().starts_with("Превышено время ожидания: exec «echo \"N:")) << s.error().message();
    // The sampler records it as the latest result and goes on.
    ensure_metrics_entry(id);
    start_metrics_sampler(id, conn(id));
    Json latest;
    for (int i = 0; i < 200; ++i) {
        auto m = run_co(session_monitor(state_ptr, id));
        if (m && m->contains("error")) {
            latest = *m;
            break;
        }
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(latest["ok"], false) << latest;
    std::filesystem::remove(shims / "df-hangs");
    limits() = Limits{};
    // The abandoned run's channel is closed and the connection still serves.
    auto again = run_co(take_metrics_sample(id, conn(id)));
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ((*again)["ok"], true);
}

TEST_F(DebianHost, ASessionClosedMidSampleEndsTheSampleAtOnce) {
    auto id = open(true);
    if (id.empty()) GTEST_SKIP() << "no /bin/sh user (needs root)";
    ASSERT_TRUE(run_co(workspace_platform(state_ptr, id)));
    std::ofstream(shims / "df-hangs") << "";
    // Far beyond the test's own bound: only the close can end this sample.
    limits().probe = std::chrono::minutes(10);
    auto connection = conn(id);
    std::thread closer([&] {
        for (int i = 0; i < 400 && !std::filesystem::exists(marks / "df-running"); ++i) std::this_thread::sleep_for(50ms);
        connection->raise_close_signal();
    });
    auto s = run_co(take_metrics_sample(id, connection));
    closer.join();
    ASSERT_TRUE(std::filesystem::exists(marks / "df-running"));
    // What came before the hanging df is parsed like any other output.
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ((*s)["ok"], true);
    EXPECT_EQ((*s)["cores"], std::stoull(test::run_ok({"nproc"})));
    EXPECT_EQ((*s)["memTotalKb"], meminfo_kb("MemTotal"));
}

TEST_F(DebianHost, ServiceActionsClimbToSudoAndReportItsAnswers) {
    auto id = open(true);
    if (id.empty()) GTEST_SKIP() << "no /bin/sh user (needs root)";
    if (!std::filesystem::exists("/usr/bin/sudo")) {
        if (test::under_ci()) FAIL() << "sudo missing";
        GTEST_SKIP() << "sudo not installed";
    }
    // Refusals run nothing and carry no needSudo.
    auto bad = run_co(workspace_service_action(state_ptr, id, "a b", "restart", std::nullopt));
    ASSERT_TRUE(bad);
    EXPECT_EQ(*bad, (Json{{"ok", false}, {"error", "Некорректное имя сервиса"}}));
    // The plain command is refused for want of rights; sudo wants a password.
    auto first = run_co(workspace_service_action(state_ptr, id, "x", "restart", std::string()));
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(*first, (Json{{"ok", false},
                            {"needSudo", true},
                            {"error", "Чтобы управлять службой x, нужны права администратора - введите пароль sudo"}}));
    auto wrong = run_co(workspace_service_action(state_ptr, id, "x", "restart", std::string("not-the-password")));
    ASSERT_TRUE(wrong) << wrong.error().message();
    EXPECT_EQ(*wrong, (Json{{"ok", false}, {"needSudo", true}, {"error", "Пароль sudo не подошёл"}}));
    auto right = run_co(workspace_service_action(state_ptr, id, "x", "restart", *sshd->password_user() == kUser
                                                                                    ? std::string("vornik-test-pw")
                                                                                    : std::string()));
    ASSERT_TRUE(right) << right.error().message();
    EXPECT_EQ(*right, (Json{{"ok", false},
                            {"needSudo", false},
                            {"error", "Этому пользователю sudo не разрешён, а без него службой x не управлять"}}));
}

TEST_F(DebianHost, HardwareAndServicesOnAHostWithoutSystemd) {
    auto id = open(true);
    if (id.empty()) GTEST_SKIP() << "no /bin/sh user (needs root)";
    auto hw = run_co(session_sysinfo(state_ptr, id));
    ASSERT_TRUE(hw) << hw.error().message();
    EXPECT_TRUE((*hw)["gpus"].is_array());
    EXPECT_EQ((*hw)["cores"], std::stoull(test::run_ok({"nproc"})));
    // Cached: a second call answers the same without the session.
    auto again = run_co(session_sysinfo(state_ptr, id));
    EXPECT_EQ(*again, *hw);
    auto sv = run_co(workspace_services(state_ptr, id));
    ASSERT_TRUE(sv) << sv.error().message();
    EXPECT_TRUE((*sv)["ok"].is_boolean());
    // This machine's systemctl cannot reach systemd and says so on standard error with
    // status 1: the view gets those words, not an empty list of services.
    auto own = run_capture({"systemctl", "list-units", "--type=service", "--all", "--no-legend", "--no-pager", "--plain"});
    ASSERT_TRUE(own);
    if (own->code != 0) {
        auto said = std::string(text::trim(own->err));
        EXPECT_EQ(*sv, (Json{{"ok", false}, {"error", said}})) << *sv;
    } else {
        EXPECT_EQ((*sv)["ok"], true);
    }
}

// The journal is there but holds nothing (and so is dmesg's, whose buffer a plain user may
// not read): the text names what was looked at instead of calling journalctl missing.
TEST_F(DebianHost, AnEmptyJournalIsNotAMissingOne) {
    auto id = open(true);
    if (id.empty()) GTEST_SKIP() << "no /bin/sh user (needs root)";
    std::ofstream(shims / "use-empty") << "";
    write_exec(shims / "dmesg", "echo 'dmesg: read kernel buffer failed: Operation not permitted' >&2; exit 1");
    auto a = run_co(workspace_logs(state_ptr, id));
    ASSERT_TRUE(a) << a.error().message();
    auto text = (*a)["text"].get<std::string>();
    if (std::filesystem::exists("/var/log/syslog") || std::filesystem::exists("/var/log/messages"))
        GTEST_SKIP() << "this machine keeps a syslog file: " << text;
    EXPECT_EQ(text, "В журнале нет записей: проверены journalctl, dmesg\n");
}

}  // namespace
