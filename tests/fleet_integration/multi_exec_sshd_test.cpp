// Commands on many saved servers against the harness sshd: profiles whose keys are
// accepted, one whose key never was, one behind a missing jump host and one on a
// closed port; results, events, limits, output tails, stops and the action log.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "app/app_state.hpp"
#include "fleet/multi_exec.hpp"
#include "harness/sshd.hpp"
#include "policy/action_log.hpp"
#include "ssh/batch.hpp"
#include "ssh/client.hpp"
#include "ssh/known_hosts.hpp"
#include "store/servers.hpp"
#include "store/store_fixture.hpp"
#include "support/run_co.hpp"
#include "support/loopback_peers.hpp"
#include "support/temp_dir.hpp"

using namespace vornik;
using namespace std::chrono_literals;
using vornik::test::run_co;

namespace {

class MultiExecSshd : public test::StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        test::SshdOptions o;
        o.password_auth = false;
        o.extra_config = "MaxStartups 200\n";
        sshd = test::Sshd::start(o);
        if (!sshd) {
            if (test::under_ci()) FAIL() << "sshd is needed under CI";
            GTEST_SKIP() << "no sshd";
        }
        // A folder the server's user may leave its marks in.
        ::chmod(marks.path().c_str(), 0777);
        auto storage = ssh::default_known_hosts_storage();
        auto fp = test::key_fingerprint(sshd->host_key_pub());
        ASSERT_TRUE(ssh::remember_host_key(storage, fmt::format("127.0.0.1:{}", sshd->port()), fp));
        closed = test::closed_loopback_port();
        ASSERT_TRUE(ssh::remember_host_key(storage, fmt::format("127.0.0.1:{}", closed), fp));
        for (int i = 1; i <= 10; ++i) save(fmt::format("srv{}", i), fmt::format("Сервер {}", i), "127.0.0.1", sshd->port());
        save("unknown", "Незнакомый", "localhost", sshd->port());
        save("closed", "Закрытый", "127.0.0.1", closed);
        save("jumped", "За прыжком", "127.0.0.1", sshd->port(), "no-such-jump");
        policy::detail::set_action_log_enabled(true);
    }
    void TearDown() override {
        policy::detail::set_action_log_enabled(false);
        StoreTest::TearDown();
    }

    void save(const std::string& id, const std::string& name, const std::string& host, int port, const std::string& jump = "") {
        Json p{{"id", id},         {"name", name},    {"host", host},
               {"port", port},     {"username", sshd->user()}, {"authType", "key"},
               {"privateKeyPath", sshd->client_key()}};
        if (!jump.empty()) p["proxyJump"] = jump;
        ASSERT_TRUE(store::upsert_server(p));
    }

    struct Run {
        Json answer;
        std::vector<Json> events;
    };
    std::future<Json> start(const std::vector<std::string>& ids, const std::string& command,
                            std::optional<std::uint64_t> concurrency, std::optional<std::uint64_t> timeout) {
        fleet::EmitFn emit = [this](const Json& e) {
            std::lock_guard l(mutex);
            events.push_back(e);
        };
        auto call = [s = state, emit, ids, command, concurrency, timeout]() {
            return fleet::multi_exec(s, emit, ids, command, concurrency, timeout);
        };
        return asio::co_spawn(Runtime::instance().io(), std::move(call), asio::use_future);
    }
    Json run(const std::vector<std::string>& ids, const std::string& command, std::optional<std::uint64_t> concurrency = {},
             std::optional<std::uint64_t> timeout = {}) {
        auto f = start(ids, command, concurrency, timeout);
        EXPECT_EQ(f.wait_for(180s), std::future_status::ready);
        return f.get();
    }
    std::vector<Json> events_now() {
        std::lock_guard l(mutex);
        return events;
    }
    std::vector<Json> action_records(const std::string& action) {
        std::vector<Json> out;
        for (const auto& f : policy::list_action_log_files()) {
            std::ifstream in(f);
            std::string line;
            while (std::getline(in, line))
                if (auto v = parse_json(line); v && v->value("action", "") == action) out.push_back(*v);
        }
        return out;
    }
    std::size_t marks_left() {
        std::size_t n = 0;
        for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(marks.path())) ++n;
        return n;
    }
    static const Json& of(const Json& answer, const std::string& id) {
        for (const auto& r : answer)
            if (r["serverId"] == id) return r;
        static const Json none;
        ADD_FAILURE() << "no result for " << id;
        return none;
    }

    std::unique_ptr<test::Sshd> sshd;
    int closed = 0;
    test::TempDir marks;
    std::shared_ptr<app::AppState> state = std::make_shared<app::AppState>(4);
    std::mutex mutex;
    std::vector<Json> events;
};

TEST_F(MultiExecSshd, EveryKindOfHostGetsItsResultEventsAndLogEntries) {
    std::vector<std::string> ids{"srv1", "srv2", "unknown", "jumped", "closed", "nobody"};
    auto answer = run(ids, "  echo hi-$((40+2))  ", 3);
    ASSERT_EQ(answer.size(), ids.size());
    auto& done = of(answer, "srv1");
    EXPECT_EQ(done["state"], "done");
    EXPECT_EQ(done["name"], "Сервер 1");
    EXPECT_EQ(done["code"], 0);
    EXPECT_EQ(done["stdout"], "hi-42\n");
    EXPECT_EQ(done["stderr"], "");
    EXPECT_EQ(done["truncated"], false);
    EXPECT_TRUE(done["ms"].is_number_integer());
    EXPECT_EQ(of(answer, "srv2")["stdout"], "hi-42\n");

    EXPECT_EQ(of(answer, "unknown"),
              (Json{{"serverId", "unknown"}, {"name", "Незнакомый"}, {"state", "skipped"},
                    {"error", fmt::format("ключ хоста localhost:{} не подтверждён - подключитесь к нему обычным способом один раз",
                                          sshd->port())}}));
    EXPECT_EQ(of(answer, "jumped")["state"], "skipped");
    EXPECT_EQ(of(answer, "jumped")["error"], "Сервер из цепочки jump-хостов не найден");
    EXPECT_EQ(of(answer, "nobody"), (Json{{"serverId", "nobody"}, {"name", "nobody"}, {"state", "skipped"},
                                          {"error", "Сервер из цепочки jump-хостов не найден"}}));
    auto& refused = of(answer, "closed");
    EXPECT_EQ(refused["state"], "failed");
    EXPECT_FALSE(refused["error"].get<std::string>().empty());
    EXPECT_TRUE(refused["ms"].is_number_integer());
    EXPECT_FALSE(refused.contains("code"));

    // One event per result, in the answer's order, counting up to the total.
    auto ev = events_now();
    ASSERT_EQ(ev.size(), ids.size());
    for (std::size_t i = 0; i < ev.size(); ++i) {
        EXPECT_EQ(ev[i]["done"], i + 1);
        EXPECT_EQ(ev[i]["total"], ids.size());
        EXPECT_EQ(ev[i]["result"], answer[i]);
    }

    auto log = action_records("fleet.exec");
    ASSERT_EQ(log.size(), ids.size());
    for (std::size_t i = 0; i < log.size(); ++i) {
        EXPECT_EQ(log[i]["server"]["id"], answer[i]["serverId"]) << log[i].dump();
        EXPECT_EQ(log[i]["detail"]["command"], "  echo hi-$((40+2))  ");
        EXPECT_EQ(log[i]["detail"]["state"], answer[i]["state"]);
        EXPECT_EQ(log[i]["detail"]["code"], answer[i].contains("code") ? answer[i]["code"] : Json(nullptr));
    }
    EXPECT_EQ(state->cancel_jobs.size(), 0u);
}

TEST_F(MultiExecSshd, ExitStatusTimeLimitAndLongOutput) {
    // 300,002 bytes whose cut falls inside a two-byte character; the stderr stays whole.
    const std::string big = "printf x; yes я | head -n 150000 | tr -d '\\n'; printf x; echo err >&2";
    auto exit3 = run({"srv1"}, "echo before; exit 3");
    ASSERT_EQ(exit3.size(), 1u);
    EXPECT_EQ(exit3[0]["state"], "done");
    EXPECT_EQ(exit3[0]["code"], 3);
    EXPECT_EQ(exit3[0]["stdout"], "before\n");

    const auto sleeper = marks.path() / "sleeper";
    // The limit counts the connect too: on a busy machine that alone can take the whole
    // second, and the host is then rightly given up before its command runs. Such a round
    // is run again, until the command was running when the limit came.
    int pid = 0, rounds = 0;
    for (; rounds < 5 && pid <= 0; ++rounds) {
        auto slow = run({"srv2"}, fmt::format("sleep 30 & echo $! > {}; wait", sleeper.string()), 1, 1);
        ASSERT_EQ(slow.size(), 1u);
        EXPECT_EQ(slow[0]["state"], "failed");
        EXPECT_EQ(slow[0]["error"], "хост не уложился в 1 с");
        EXPECT_GE(slow[0]["ms"].get<std::int64_t>(), 1000);
        std::ifstream(sleeper) >> pid;
    }
    // The host given up is told to stop as a stopped run is: its command does not run
    // on for the rest of its 30 s.
    ASSERT_GT(pid, 0);
    auto until = std::chrono::steady_clock::now() + 10s;
    while (::kill(pid, 0) == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    EXPECT_NE(::kill(pid, 0), 0) << "the command of the host out of time still runs";

    auto long_out = run({"srv3"}, big);
    ASSERT_EQ(long_out.size(), 1u);
    std::string tail;
    for (int i = 0; i < 131071; ++i) tail += "я";
    tail += "x";
    auto out = long_out[0]["stdout"].get<std::string>();
    EXPECT_TRUE(out == "… (начало обрезано, всего 300002 Б)\n" + tail) << out.substr(0, 100) << " " << out.size();
    EXPECT_EQ(long_out[0]["stderr"], "err\n");
    EXPECT_EQ(long_out[0]["truncated"], true);

    auto log = action_records("fleet.exec");
    ASSERT_EQ(log.size(), 2u + rounds);
    EXPECT_EQ(log[0]["error"], "код 3");
    for (int i = 1; i <= rounds; ++i) EXPECT_EQ(log[i]["error"], "хост не уложился в 1 с");
    EXPECT_TRUE(log[rounds + 1]["error"].is_null()) << log[rounds + 1].dump();
}

TEST_F(MultiExecSshd, AStopEndsTheRunningCommandsAndSkipsTheHostsNotStarted) {
    std::vector<std::string> ids;
    for (int i = 1; i <= 10; ++i) ids.push_back(fmt::format("srv{}", i));
    auto command = fmt::format("touch {}/$$; sleep 60", marks.path().string());
    auto f = start(ids, command, 2, 600);
    // Both first hosts are inside their sleep once both marks are there.
    auto deadline = std::chrono::steady_clock::now() + 120s;
    while (marks_left() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
    ASSERT_EQ(marks_left(), 2u);
    fleet::multi_exec_cancel(*state);
    ASSERT_EQ(f.wait_for(120s), std::future_status::ready);
    auto answer = f.get();
    ASSERT_EQ(answer.size(), 10u);
    for (std::size_t i = 0; i < 10; ++i) {
        if (i < 2) {
            EXPECT_EQ(answer[i]["state"], "done") << answer[i].dump();
            EXPECT_EQ(answer[i]["code"], 130);
        } else {
            EXPECT_EQ(answer[i]["state"], "skipped");
            EXPECT_EQ(answer[i]["error"], "прогон остановлен - к хосту не подключались");
            EXPECT_EQ(answer[i]["serverId"], ids[i]);
        }
    }
    EXPECT_EQ(events_now().back()["done"], 10);
    EXPECT_EQ(marks_left(), 2u);
    EXPECT_EQ(action_records("fleet.exec").size(), 10u);
}

TEST_F(MultiExecSshd, AStopRaisedWhileConnectingSendsNoCommand) {
    auto mark = (marks.path() / "sent").string();
    auto [signal, watch] = CancelSignal::create();
    signal.cancel();
    // The host connects, sees the stop and sends nothing.
    auto r = run_co(fleet::run_host("srv1", "touch " + mark, fleet::Limits{1, 60}, watch), 120s);
    EXPECT_EQ(r["state"], "skipped") << r.dump();
    EXPECT_EQ(r["error"], "прогон остановлен - команда не отправлена");
    EXPECT_TRUE(r["ms"].is_number_integer());

    // The execution itself sends no request under a raised stop: code 130, no output.
    auto chain = ssh::resolve_connection_chain("srv1");
    ASSERT_TRUE(chain);
    auto client = run_co(ssh::connect_batch(*chain), 120s);
    ASSERT_TRUE(client) << client.error().text();
    std::optional<CancelWatch> w = watch;
    auto ran = run_co(ssh::run_remote_command(**client, "touch " + mark + "; echo out", w), 120s);
    ASSERT_TRUE(ran);
    EXPECT_EQ(ran->code, 130u);
    EXPECT_EQ(ran->stdout_text, "");
    // A command the server did get would have made its mark by the time this one answers.
    auto check = run_co(ssh::run_remote_command(**client, "ls " + marks.path().string() + "; echo end"), 120s);
    ASSERT_TRUE(check);
    EXPECT_EQ(check->stdout_text, "end\n");
    EXPECT_FALSE(std::filesystem::exists(mark));
}

}  // namespace
