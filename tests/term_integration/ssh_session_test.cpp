#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "app/app.hpp"
#include "harness/sshd.hpp"
#include "policy/action_log.hpp"
#include "policy/log_commands.hpp"
#include "ssh/prompts.hpp"
#include "ssh/connection.hpp"
#include "store/json_store.hpp"
#include "support/recording_host.hpp"
#include "support/run_co.hpp"
#include "support/temp_dir.hpp"
#include "term/input.hpp"
#include "core/runtime.hpp"
#include "term/hooks.hpp"
#include "term/output.hpp"
#include "term/session.hpp"
#include "term/teardown.hpp"
#include "term/session_log.hpp"
#include "term/ssh_terminal.hpp"

using namespace vornik;
using namespace vornik::term;
using namespace std::chrono_literals;
using vornik::test::run_co;

namespace {

// A private ssh-agent holding the client key, killed at the end.
struct Agent {
    int pid = 0;
    std::string sock;
    Agent(const std::filesystem::path& dir, const std::string& key) {
        sock = (dir / "agent.sock").string();
        auto out = test::run_ok({"ssh-agent", "-s", "-a", sock});
        auto at = out.find("SSH_AGENT_PID=");
        if (at != std::string::npos) pid = std::atoi(out.c_str() + at + 14);
        ::setenv("SSH_AUTH_SOCK", sock.c_str(), 1);
        test::run_ok({"ssh-add", key});
    }
    ~Agent() {
        ::unsetenv("SSH_AUTH_SOCK");
        if (pid > 0) ::kill(pid, SIGTERM);
    }
};

struct SshSession : ::testing::Test {
    std::unique_ptr<test::Sshd> sshd;
    test::RecordingHost host;
    app::App app{host};
    std::shared_ptr<app::AppState> state = std::make_shared<app::AppState>(4);
    test::TempDir tmp;
    std::atomic<bool> answering{true};
    std::thread answerer;

    std::size_t threads_at_start = 0;

    // Threads of this process: a session's teardown runs on threads of its own (the
    // connection's loops, the blocking pool's job), and they must be gone before the
    // fixture they report to is destroyed.
    static std::size_t thread_count() {
        std::size_t n = 0;
        for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
        return n;
    }

    void SetUp() override {
        Runtime::instance();  // its threads belong to the baseline
        threads_at_start = thread_count();
        sshd = test::Sshd::start();
        if (!sshd) {
            if (test::under_ci()) FAIL() << "sshd is missing";
            GTEST_SKIP() << "sshd is missing";
        }
        app.manage(state);
        policy::testing::set_config_root(tmp.path());
        policy::detail::set_action_log_enabled(true);
        // The user accepts every new host key.
        answerer = std::thread([this] {
            std::set<std::string> done;
            while (answering) {
                for (auto& p : host.payloads("session-hostkey")) {
                    std::string rid = p.value("requestId", "");
                    if (done.insert(rid).second) ssh::answer_host_key(*state->pending_host_keys, rid, true);
                }
                std::this_thread::sleep_for(10ms);
            }
        });
    }
    void TearDown() override {
        answering = false;
        if (answerer.joinable()) answerer.join();
        // Whatever a test left open is closed, then the teardown's threads are awaited.
        std::vector<std::string> open_ids;
        {
            auto g = state->sessions.lock_or_recover();
            for (const auto& [id, session] : *g) open_ids.push_back(id);
        }
        for (const auto& id : open_ids) close_ssh_session(app, *state, id, true);
        // Threads that a first use starts for good (pools, the log sender) keep the count
        // above the first test's baseline; the bound keeps that case short.
        host.wait_until([&] { return thread_count() <= threads_at_start; }, 5s);
        policy::detail::set_action_log_enabled(false);
        policy::testing::set_config_root(std::nullopt);
    }

    void save_profile(Json extra = Json::object()) {
        Json profile{{"id", "srv-1"}, {"name", "loop"}, {"host", "127.0.0.1"}, {"port", sshd->port()},
                     {"username", sshd->user()}, {"authType", "key"}, {"privateKeyPath", sshd->client_key()}};
        for (auto& [k, v] : extra.items()) profile[k] = v;
        ASSERT_TRUE(store::save_json_file("servers.json", Json::array({profile})));
    }

    Result<Json> open(Json p) { return run_co(session_open_ssh(app, state, "main", p)); }

    bool saw(const std::string& id, const std::string& text, std::chrono::milliseconds bound = 15s) {
        return host.wait_until([&] { return host.data_of(id).find(text) != std::string::npos; }, bound);
    }

    std::vector<Json> log_records(const std::string& action) {
        std::vector<Json> out;
        Json list = policy::action_log_list(std::nullopt);
        if (!list.is_array()) return out;
        for (auto& r : list)
            if (r.value("action", "") == action) out.push_back(r);
        return out;
    }
};

TEST_F(SshSession, AShellTypesResizesReplaysLogsPingsAndCloses) {
    save_profile(Json{{"executeOnConnect", "echo started-$((6*7))"}});
    auto id_json = open(Json{{"serverId", "srv-1"}, {"cols", 10}, {"rows", 300}});
    ASSERT_TRUE(id_json) << id_json.error().to_json().dump();
    std::string id = *id_json;
    ASSERT_TRUE(saw(id, "started-42"));
    EXPECT_NE(find_ssh_connection(*state, id), nullptr);

    session_write(*state, id, "stty size\r");
    ASSERT_TRUE(saw(id, "200 20"));
    session_resize(*state, Json{{"id", id}, {"cols", 132}, {"rows", 43}});
    session_write(*state, id, "stty size\r");
    ASSERT_TRUE(saw(id, "43 132"));

    auto log = session_log_toggle(id, "loop ssh");
    ASSERT_TRUE(log) << log.error().message();
    session_write(*state, id, "echo h\"\"i\r");
    ASSERT_TRUE(saw(id, "\nhi") || saw(id, "hi\r\n"));
    EXPECT_NE(replay_text(id).find("hi"), std::string::npos);

    // A whole number of milliseconds; on this loopback sshd a command channel can take
    // close to the 5 s limit, so a null answer (the limit passed) is tolerated here.
    auto ping = run_co(session_ping(state, id));
    EXPECT_TRUE(ping.is_number_unsigned() || ping.is_null()) << ping;

    auto lines = log_records("terminal.line");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front()["detail"], (Json{{"edited", false}, {"line", "echo h\"\"i"}}));
    EXPECT_EQ(lines.front()["session"], id);

    session_close(app, *state, "main", id);
    ASSERT_TRUE(host.wait_until([&] { return !host.payloads("session-exit", id).empty(); }, 15s));
    auto exit = host.payloads("session-exit", id)[0];
    EXPECT_EQ(exit, (Json{{"id", id}, {"code", 0}, {"signal", nullptr}, {"reason", "user"}, {"phase", "shell"}, {"error", nullptr}}));
    EXPECT_EQ(find_session(*state, id), nullptr);
    EXPECT_EQ(run_co(session_ping(state, id)), nullptr);
    // The recording ended with the session, after its last output.
    ASSERT_TRUE(host.wait_until([&] { return !session_log_active(id); }));
    // The disconnect record is written by the blocking pool after the exit event.
    ASSERT_TRUE(host.wait_until([&] { return !log_records("ssh.disconnect").empty(); }));
    auto connects = log_records("ssh.connect");
    ASSERT_EQ(connects.size(), 1u);
    EXPECT_EQ(connects[0]["session"], id);
    auto disconnects = log_records("ssh.disconnect");
    ASSERT_EQ(disconnects.size(), 1u);
    EXPECT_EQ(disconnects[0]["detail"], (Json{{"reason", "closed"}}));
}

// The window side stalls for seconds in the middle of a flood (a busy machine, a slow
// page): the pipe's backlog would pass its 4 MiB cap many times over, but the shell is
// held back through the SSH window for as long as the stall lasts, so every byte arrives.
TEST_F(SshSession, ALateBatchHoldsTheShellBackInsteadOfDroppingOutput) {
    // Set before any output flows: only a batch of the flood is big enough to stall.
    std::atomic<int> stalls{0};
    host.before_emit = [&](std::string_view event, const Json& p) {
        if (event == "session-data" && p.value("data", "").size() >= 4096 && stalls.fetch_add(1) == 0)
            std::this_thread::sleep_for(2500ms);
    };
    save_profile();
    auto id_json = open(Json{{"serverId", "srv-1"}});
    ASSERT_TRUE(id_json) << id_json.error().to_json().dump();
    std::string id = *id_json;
    session_write(*state, id, "echo ready-$((6*7))\r");
    ASSERT_TRUE(saw(id, "ready-42"));
    constexpr std::size_t kFlood = 20'000'000;
    session_write(*state, id, fmt::format("head -c {} /dev/zero | tr '\\0' '\\121'; echo; echo flood-$((6*7))\r", kFlood));
    ASSERT_TRUE(saw(id, "flood-42", 60s));
    EXPECT_GE(stalls.load(), 1);
    std::string all = host.data_of(id);
    EXPECT_EQ(all.find("часть вывода пропущена"), std::string::npos);
    // Spelled in octal, so the typed command's echo (which a busy shell may draw twice) holds none.
    EXPECT_EQ(static_cast<std::size_t>(std::count(all.begin(), all.end(), 'Q')), kFlood);
    session_close(app, *state, "main", id);
    ASSERT_TRUE(host.wait_until([&] { return !host.payloads("session-exit", id).empty(); }, 15s));
}

// A window that takes output in more slowly than the shell prints: what the
// connection has received but the window has not taken in stays bounded for the
// whole flood (the SSH window holds the shell back; libssh reopens its window after
// every read, so the loop must not leave data there), and every byte still arrives.
TEST_F(SshSession, ASlowWindowHoldsTheShellBackAndGetsEveryByte) {
    std::atomic<std::uint64_t> taken{0};
    std::atomic<std::uint64_t> quoted{0};
    std::atomic<bool> flooding{false};
    host.before_emit = [&](std::string_view event, const Json& p) {
        auto it = p.find("data");
        if (event != "session-data" || it == p.end() || !it->is_string()) return;
        const std::string& d = it->get_ref<const std::string&>();
        taken += d.size();
        quoted += static_cast<std::uint64_t>(std::count(d.begin(), d.end(), 'Q'));
        // About 16 MB/s: slower than sshd prints on loopback.
        if (flooding && d.size() >= 4096) std::this_thread::sleep_for(std::chrono::microseconds(d.size() / 16));
    };
    save_profile();
    auto id_json = open(Json{{"serverId", "srv-1"}});
    ASSERT_TRUE(id_json) << id_json.error().to_json().dump();
    std::string id = *id_json;
    session_write(*state, id, "echo ready-$((6*7))\r");
    ASSERT_TRUE(saw(id, "ready-42"));
    auto conn = find_ssh_connection(*state, id);
    ASSERT_TRUE(conn && conn->client);
    auto loop = conn->client->loop();
    constexpr std::size_t kFlood = 64'000'000;
    flooding = true;
    session_write(*state, id, fmt::format("head -c {} /dev/zero | tr '\\0' '\\121'; echo; echo flood-$((6*7))\r", kFlood));
    // Sampled while the flood runs: received on the socket less taken in by the window.
    std::int64_t most_ahead = 0;
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (quoted.load() < kFlood && std::chrono::steady_clock::now() < deadline) {
        const std::int64_t got = static_cast<std::int64_t>(taken.load());
        most_ahead = std::max(most_ahead, static_cast<std::int64_t>(loop->received_bytes()) - got);
        std::this_thread::sleep_for(5ms);
    }
    flooding = false;
    ASSERT_TRUE(saw(id, "flood-42", 60s));
    EXPECT_EQ(quoted.load(), kFlood);
    EXPECT_EQ(host.data_of(id).find("часть вывода пропущена"), std::string::npos);
    // The loop's hold, the pipe's backlog and its batches in flight, and libssh's
    // window: a few MiB, where a loop that let libssh buffer would be tens of MiB ahead.
    EXPECT_LT(most_ahead, 12 * 1024 * 1024) << "received ahead of the window: " << most_ahead;
    session_close(app, *state, "main", id);
    ASSERT_TRUE(host.wait_until([&] { return !host.payloads("session-exit", id).empty(); }, 15s));
}

// A typed command's answer after a quiet spell goes out on its own, and one after a
// flood that filled the loop's hold (and the SSH window behind it) waits for the hold
// to drain: either way it must arrive. Many rounds of both, each waiting for its own
// marker, so a wake-up lost in any step leaves one round unanswered.
TEST_F(SshSession, EveryAnswerArrivesAfterQuietAndAfterAFullHold) {
    std::mutex seen_mutex;
    std::string tail;  // the latest output, enough to hold a round's marker
    std::atomic<std::uint64_t> quoted{0};
    std::atomic<bool> slow{false};
    host.before_emit = [&](std::string_view event, const Json& p) {
        auto it = p.find("data");
        if (event != "session-data" || it == p.end() || !it->is_string()) return;
        const std::string& d = it->get_ref<const std::string&>();
        quoted += static_cast<std::uint64_t>(std::count(d.begin(), d.end(), 'Q'));
        {
            std::lock_guard l(seen_mutex);
            tail += d;
            if (tail.size() > 65536) tail.erase(0, tail.size() - 4096);
        }
        // A window slower than the shell, so the flood backs up to the loop's hold.
        if (slow && d.size() >= 4096) std::this_thread::sleep_for(std::chrono::microseconds(d.size() / 16));
    };
    auto seen = [&](const std::string& marker, std::chrono::milliseconds bound) {
        return host.wait_until([&] {
            std::lock_guard l(seen_mutex);
            return tail.find(marker) != std::string::npos;
        }, bound);
    };
    save_profile();
    auto id_json = open(Json{{"serverId", "srv-1"}});
    ASSERT_TRUE(id_json) << id_json.error().to_json().dump();
    std::string id = *id_json;
    constexpr int kRounds = 3;
    constexpr int kEchoes = 25;
    constexpr std::size_t kFlood = 4'000'000;
    int n = 0;
    for (int round = 0; round < kRounds; ++round) {
        for (int i = 0; i < kEchoes; ++i, ++n) {
            // Longer than a batch delay: the answer is the first output after quiet.
            std::this_thread::sleep_for(30ms);
            // The marker is computed by the shell, so the typed line's echo never holds it.
            session_write(*state, id, fmt::format("echo q{}-$(({}+1))\r", n, n));
            ASSERT_TRUE(seen(fmt::format("q{}-{}", n, n + 1), 30s)) << "round " << round << ", echo " << i;
        }
        slow = true;
        session_write(*state, id, fmt::format("head -c {} /dev/zero | tr '\\0' '\\121'; echo; echo f{}-$((6*7))\r", kFlood, round));
        ASSERT_TRUE(seen(fmt::format("f{}-42", round), 120s)) << "flood " << round;
        slow = false;
    }
    EXPECT_EQ(quoted.load(), kRounds * kFlood);
    EXPECT_EQ(host.data_of(id).find("часть вывода пропущена"), std::string::npos);
    session_close(app, *state, "main", id);
    ASSERT_TRUE(host.wait_until([&] { return !host.payloads("session-exit", id).empty(); }, 15s));
}

TEST_F(SshSession, TheShellsOwnExitIsADropAndTearsDown) {
    save_profile();
    auto id_json = open(Json{{"serverId", "srv-1"}});
    ASSERT_TRUE(id_json) << id_json.error().to_json().dump();
    std::string id = *id_json;
    session_write(*state, id, "exit\r");
    ASSERT_TRUE(host.wait_until([&] { return !host.payloads("session-exit", id).empty(); }, 15s));
    auto exit = host.payloads("session-exit", id)[0];
    EXPECT_EQ(exit["reason"], "drop");
    EXPECT_EQ(exit["error"], "Соединение разорвано сервером");
    ASSERT_TRUE(host.wait_until([&] { return find_session(*state, id) == nullptr; }));
    ASSERT_TRUE(host.wait_until([&] { return log_records("ssh.disconnect").size() == 1; }));
    EXPECT_EQ(log_records("ssh.disconnect")[0]["detail"], (Json{{"reason", "drop"}}));
}

TEST_F(SshSession, TheForwardedAgentListsItsKeyOnTheServer) {
    Agent agent(tmp.path(), sshd->client_key());
    save_profile(Json{{"agentForward", true}});
    auto id_json = open(Json{{"serverId", "srv-1"}});
    ASSERT_TRUE(id_json) << id_json.error().to_json().dump();
    std::string id = *id_json;
    session_write(*state, id, "ssh-add -l; echo agent-rc=$?\r");
    ASSERT_TRUE(saw(id, "agent-rc="));
    auto fp = test::run_ok({"ssh-keygen", "-lf", sshd->client_key() + ".pub", "-E", "sha256"});
    auto hash = fp.substr(fp.find(' ') + 1);
    hash = hash.substr(0, hash.find(' '));
    EXPECT_TRUE(saw(id, hash)) << host.data_of(id);
    EXPECT_TRUE(saw(id, "agent-rc=0"));
    session_close(app, *state, "main", id);
}

TEST_F(SshSession, RefusalsNameTheirPhase) {
    auto missing = open(Json{{"cols", 80}});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().to_json(), (Json{{"message", "Не задан serverId"}, {"phase", nullptr}}));
    EXPECT_TRUE(log_records("ssh.connect").empty());

    save_profile(Json{{"privateKeyPath", sshd->host_key_pub()}, {"authType", "password"}, {"password", "wrong"}});
    auto rejected = open(Json{{"serverId", "srv-1"}});
    ASSERT_FALSE(rejected);
    auto v = rejected.error().to_json();
    EXPECT_EQ(v["phase"], "auth") << v;
    auto connects = log_records("ssh.connect");
    ASSERT_EQ(connects.size(), 1u);
    EXPECT_FALSE(connects[0].contains("sessionId") && connects[0]["session"].is_string());
    EXPECT_TRUE(state->sessions.lock_or_recover()->empty());

    auto unknown = open(Json{{"serverId", "nobody"}});
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().to_json()["phase"], nullptr);
}

TEST_F(SshSession, ProfileTunnelsOpenBeforeTheIdIsAnswered) {
    save_profile(Json{{"tunnels", Json::array({Json{{"id", "t1"}}, Json{{"id", "t2"}}})}});
    std::vector<std::string> opened;
    bool registered_during = true;
    term_hooks().open_profile_tunnels = [&](app::App&, std::shared_ptr<app::AppState> st, std::string sid,
                                            std::shared_ptr<ssh::SshConnection> conn, Json tunnels) -> boost::asio::awaitable<void> {
        registered_during = find_session(*st, sid) != nullptr;
        EXPECT_NE(conn, nullptr);
        for (auto& t : tunnels) opened.push_back(t["id"]);
        co_return;
    };
    auto id = open(Json{{"serverId", "srv-1"}});
    term_hooks().open_profile_tunnels = nullptr;
    ASSERT_TRUE(id);
    EXPECT_EQ(opened, (std::vector<std::string>{"t1", "t2"}));
    EXPECT_FALSE(registered_during);
    session_close(app, *state, "main", *id);
}

}  // namespace
