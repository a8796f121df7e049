// Task runs through the command table against Debian's sshd, logged in as the /bin/sh
// test user by saved password: servers that run, that are skipped (unknown host key,
// missing jump host) and that fail (closed port); events, records, the history and the
// action log; a dry run; cancelling a step; secrets that never reach a file.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "app/command_table.hpp"
#include "commands/register.hpp"
#include "commands/wiring.hpp"
#include "core/process.hpp"
#include "harness/sshd.hpp"
#include "policy/action_log.hpp"
#include "policy/policy.hpp"
#include "policy/syslog.hpp"
#include "ssh/known_hosts.hpp"
#include "store/servers.hpp"
#include "store/store_fixture.hpp"
#include "support/command_call.hpp"
#include "support/recording_host.hpp"
#include "support/loopback_peers.hpp"
#include "support/temp_dir.hpp"
#include "tasks/store.hpp"

using namespace vornik;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr const char* kSecret = "Sekret-XYZ";

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class TaskRun : public test::StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        commands::install_subsystem_hooks("test");
        policy::apply_action_log_settings(Json::object(), false);
        policy::testing::set_config_root(log_root.path());
        sshd = test::Sshd::start();
        if (!sshd) {
            if (test::under_ci()) FAIL() << "sshd could not start";
            GTEST_SKIP() << "sshd not available";
        }
        if (!sshd->password_user()) GTEST_SKIP() << "the password user needs root";
        auto fp = test::key_fingerprint(sshd->host_key_pub());
        auto storage = ssh::default_known_hosts_storage();
        ASSERT_TRUE(ssh::remember_host_key(storage, fmt::format("127.0.0.1:{}", sshd->port()), fp));
        int shut = test::closed_loopback_port();
        ASSERT_TRUE(ssh::remember_host_key(storage, fmt::format("127.0.0.1:{}", shut), fp));
        for (const char* n : {"a", "b", "c"}) ids.push_back(save(n, "127.0.0.1", sshd->port()));
        unknown_key = save("unknown", "localhost", sshd->port());
        auto jump = Json{{"name", "jump"}, {"host", "127.0.0.1"}, {"port", sshd->port()}, {"proxyJump", "no-such-server"}};
        jump_missing = store::upsert_server(jump).value()["id"];
        closed = save("closed", "127.0.0.1", shut);
        m_app.manage(state);
    }
    void TearDown() override {
        policy::apply_action_log_settings(Json::object(), false);
        policy::testing::set_config_root(std::nullopt);
        StoreTest::TearDown();
    }

    std::string save(const std::string& name, const std::string& host, int port) {
        Json p{{"name", name},         {"host", host},         {"port", port},
               {"username", *sshd->password_user()}, {"authType", "password"}, {"password", "vornik-test-pw"}};
        return store::upsert_server(p).value()["id"];
    }

    // Starts a command and hands back its future answer, for commands a test acts on
    // while they run.
    std::future<test::CommandAnswer> start(std::string name, Json args) {
        auto p = std::make_shared<std::promise<test::CommandAnswer>>();
        auto f = p->get_future();
        app::CommandRequest req{std::move(name), app::Payload(std::move(args)), app::WindowRef{"main"},
                                app::CommandReply([p](bool ok, std::string t) { p->set_value(test::CommandAnswer{ok, Json::parse(t)}); })};
        app::handle_request(m_table, m_app, std::move(req));
        return f;
    }
    test::CommandAnswer call(std::string name, Json args) { return test::call_command(m_table, m_app, std::move(name), std::move(args), 120s); }

    std::vector<Json> progress(const std::string& run_id) const {
        std::vector<Json> out;
        for (const auto& p : host.payloads("task-progress"))
            if (p["runId"] == run_id) out.push_back(p);
        return out;
    }
    std::vector<Json> action_records() const {
        std::vector<Json> out;
        for (const auto& f : policy::list_action_log_files()) {
            std::ifstream in(f);
            std::string line;
            while (std::getline(in, line)) {
                auto j = Json::parse(line);
                if (j.value("action", "") == "task.run") out.push_back(j);
            }
        }
        return out;
    }
    // Every file of the configuration folder and of the action log, as one text.
    std::string every_file() const {
        std::string all;
        for (const auto* root : {&config(), &log_root.path()})
            for (const auto& e : fs::recursive_directory_iterator(*root))
                if (e.is_regular_file()) all += read_all(e.path());
        return all;
    }
    static Json server(const Json& record, const std::string& id) {
        for (const auto& s : record["servers"])
            if (s["serverId"] == id) return s;
        return Json();
    }

    test::TempDir log_root;
    std::unique_ptr<test::Sshd> sshd;
    test::RecordingHost host;
    app::App m_app{host};
    std::shared_ptr<app::AppState> state = std::make_shared<app::AppState>(4);
    app::CommandTable m_table = commands::build_command_table();
    std::vector<std::string> ids;
    std::string unknown_key, jump_missing, closed;
};

}  // namespace

TEST_F(TaskRun, RealRunOnEveryKindOfServer) {
    // A full history loses its oldest record to the new run.
    Json old = Json::array();
    for (int i = 0; i < 50; ++i) old.push_back(Json{{"runId", fmt::format("old{}", i)}, {"servers", Json::array()}});
    write_config(tasks::kTaskRunsFile, old.dump());

    std::vector<std::string> servers = ids;
    servers.insert(servers.end(), {unknown_key, jump_missing, closed});
    Json task{{"id", "t1"},
              {"name", "Проверка"},
              {"concurrency", 2},
              {"serverIds", servers},
              {"variables", Json::array({Json{{"name", "pw"}, {"secret", true}}})},
              {"runValues", {{"pw", kSecret}}},
              {"steps", Json::array({
                            Json{{"kind", "command"}, {"command", "echo hello {{server.name}}"}},
                            Json{{"kind", "command"}, {"command", "exit 3"}, {"continueOnError", true}},
                            // The secret straddles the 64 KiB cut: masked first, no end of it shows.
                            Json{{"kind", "command"}, {"command", "printf '%s' '{{pw}}'; head -c 65533 /dev/zero | tr '\\0' b"}},
                            Json{{"kind", "healthcheck"}, {"check", "port"}, {"target", fmt::format("127.0.0.1:{}", sshd->port())},
                                 {"attempts", 1}},
                            Json{{"kind", "command"}, {"command", "head -c 300000 /dev/zero | tr '\\0' a; echo; echo end"}},
                            Json{{"kind", "command"}, {"command", "echo never"}, {"when", "failure"}},
                        })}};
    auto answer = call("tasks_run", Json{{"task", task}, {"runId", "run-1"}, {"dryRun", false}});
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    const Json& rec = answer.value;
    EXPECT_EQ(rec["taskId"], "t1");
    EXPECT_EQ(rec["cancelled"], false);
    ASSERT_EQ(rec["servers"].size(), 6u);

    for (const auto& id : ids) {
        auto s = server(rec, id);
        ASSERT_TRUE(s.is_object()) << id;
        EXPECT_EQ(s["state"], "done") << s.dump().substr(0, 400);
        EXPECT_EQ(s["errors"], 1);
        const auto& st = s["steps"];
        ASSERT_EQ(st.size(), 6u);
        EXPECT_EQ(st[0]["output"], "hello " + s["name"].get<std::string>());
        EXPECT_EQ(st[0]["label"], "Команда: echo hello {{server.name}}");
        EXPECT_EQ(st[1]["state"], "failed");
        EXPECT_EQ(st[1]["output"], "код возврата 3");
        auto masked = st[2]["output"].get<std::string>();
        EXPECT_TRUE(masked.starts_with("… (начало обрезано, всего 65545 Б)\n•b")) << masked.substr(0, 80);
        EXPECT_EQ(st[3]["output"], "ответил с попытки 1 из 1");
        auto tail = st[4]["output"].get<std::string>();
        EXPECT_TRUE(tail.starts_with("… (начало обрезано, всего 300004 Б)\n")) << tail.substr(0, 80);
        EXPECT_TRUE(tail.ends_with(std::string(100, 'a') + "\nend"));
        EXPECT_EQ(st[5]["state"], "skipped");
        EXPECT_EQ(st[5]["output"], "не выполнялся: ошибок не было");

        // Each server's events: connecting, each step running then its end, the final state last.
        std::vector<std::string> seen;
        for (const auto& p : progress("run-1"))
            if (p["serverId"] == id) seen.push_back(p["step"].is_null() ? p["state"].get<std::string>()
                                                                          : fmt::format("{}:{}", p["step"].get<int>(), p["state"].get<std::string>()));
        EXPECT_EQ(seen, (std::vector<std::string>{"connecting", "0:running", "0:done", "1:running", "1:failed", "2:running", "2:done",
                                                  "3:running", "3:done", "4:running", "4:done", "5:skipped", "done"}));
    }
    auto unknown = server(rec, unknown_key);
    EXPECT_EQ(unknown["state"], "skipped");
    EXPECT_EQ(unknown["error"], fmt::format("ключ хоста localhost:{} не подтверждён - подключитесь к нему обычным способом один раз",
                                            sshd->port()));
    EXPECT_FALSE(unknown.contains("errors"));
    EXPECT_EQ(server(rec, jump_missing)["state"], "skipped");
    EXPECT_EQ(server(rec, closed)["state"], "failed");
    EXPECT_EQ(server(rec, closed)["steps"], Json::array());

    auto history = Json::parse(read_config(tasks::kTaskRunsFile));
    ASSERT_EQ(history.size(), 50u);
    EXPECT_EQ(history[0]["runId"], "old1");
    EXPECT_EQ(history.back()["runId"], "run-1");
    auto stored = server(history.back(), ids[0])["steps"][4]["output"].get<std::string>();
    EXPECT_LT(stored.size(), 8300u);
    EXPECT_TRUE(stored.ends_with("\nend"));

    auto logged = action_records();
    ASSERT_EQ(logged.size(), 6u);
    EXPECT_EQ(logged[0]["detail"]["task"], "Проверка");
    std::size_t failures = 0;
    for (const auto& l : logged) failures += l["error"].is_string();
    EXPECT_EQ(failures, 3u);

    EXPECT_EQ(every_file().find(kSecret), std::string::npos);
    for (const auto& e : host.events()) EXPECT_EQ(e.payload.dump().find(kSecret), std::string::npos);
}

TEST_F(TaskRun, DryRunPlansAndChangesNothing) {
    auto marker = fs::path("/tmp") / fmt::format("vornik-task-dry-{}", ::getpid());
    fs::remove(marker);
    Json task{{"name", "dry"},
              {"serverIds", Json::array({ids[0]})},
              {"variables", Json::array({Json{{"name", "svc"}, {"default", "nosuchsvc"}}})},
              {"steps", Json::array({
                            Json{{"kind", "command"}, {"command", "touch " + marker.string() + "\nsecond line"}},
                            Json{{"kind", "service"}, {"service", "{{svc}}"}, {"action", "restart"}},
                            Json{{"kind", "healthcheck"}, {"check", "http"}, {"target", "http://127.0.0.1/"}, {"attempts", 100},
                                 {"when", "always"}},
                            Json{{"kind", "command"}, {"command", "echo {{svc}}"}, {"when", "failure"}},
                        })}};
    auto answer = call("tasks_run", Json{{"task", task}, {"runId", "dry-1"}, {"dryRun", true}});
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    auto s = answer.value["servers"][0];
    EXPECT_EQ(s["state"], "problem");
    EXPECT_EQ(s["errors"], 1);
    const auto& st = s["steps"];
    EXPECT_EQ(st[0]["state"], "planned");
    EXPECT_EQ(st[0]["output"], "выполнится: touch " + marker.string());
    EXPECT_EQ(st[1]["state"], "problem");
    EXPECT_EQ(st[1]["output"], "службы «nosuchsvc» на сервере нет");
    EXPECT_EQ(st[1]["label"], "Служба {{svc}}: restart");
    EXPECT_EQ(st[2]["output"], "проверит http://127.0.0.1/, попыток: 60 (в любом случае)");
    EXPECT_EQ(st[3]["output"], "выполнится: echo nosuchsvc (только если задача на сервере остановится из-за ошибки)");
    for (const auto& e : st) EXPECT_EQ(e["attempts"], 0);
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_FALSE(config_has(tasks::kTaskRunsFile));
    auto logged = action_records();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0]["detail"]["dryRun"], true);
}

TEST_F(TaskRun, CancelMidStepStopsTheServer) {
    Json task{{"name", "long"},
              {"serverIds", Json::array({ids[0]})},
              {"steps", Json::array({Json{{"kind", "command"}, {"command", "echo first"}},
                                     Json{{"kind", "command"}, {"command", "sleep 60"}},
                                     Json{{"kind", "command"}, {"command", "echo after"}, {"when", "always"}}})}};
    auto running = start("tasks_run", Json{{"task", task}, {"runId", "cancel-1"}, {"dryRun", false}});
    ASSERT_TRUE(host.wait_until(
        [&] {
            for (const auto& p : progress("cancel-1"))
                if (p["step"] == 1 && p["state"] == "running") return true;
            return false;
        },
        60s));
    EXPECT_TRUE(call("tasks_cancel", Json{{"runId", "cancel-1"}}).ok);
    ASSERT_EQ(running.wait_for(60s), std::future_status::ready);
    auto answer = running.get();
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    EXPECT_EQ(answer.value["cancelled"], true);
    auto s = answer.value["servers"][0];
    EXPECT_EQ(s["state"], "cancelled");
    EXPECT_EQ(s["steps"][0]["state"], "done");
    EXPECT_EQ(s["steps"][1]["state"], "failed");
    EXPECT_EQ(s["steps"][1]["output"], "задача остановлена");
    EXPECT_EQ(s["steps"][2]["state"], "cancelled");
    EXPECT_EQ(s["steps"][2]["attempts"], 0);
    // A cancelled run is kept in the history; the key is gone afterwards.
    EXPECT_EQ(Json::parse(read_config(tasks::kTaskRunsFile)).size(), 1u);
    EXPECT_EQ(state->cancel_jobs.size(), 0u);
}

TEST_F(TaskRun, LimitsRetriesAndRefusals) {
    Json task{{"name", "limits"},
              {"serverIds", Json::array({ids[0]})},
              {"steps", Json::array({Json{{"kind", "command"}, {"command", "sleep 30"}, {"timeoutSec", 1}, {"continueOnError", true}},
                                     Json{{"kind", "command"}, {"command", "echo out; echo err >&2; exit 1"}, {"retries", 1}},
                                     Json{{"kind", "command"}, {"command", "echo skipped"}}})}};
    auto answer = call("tasks_run", Json{{"task", task}, {"runId", "lim-1"}, {"dryRun", false}});
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    auto s = answer.value["servers"][0];
    EXPECT_EQ(s["state"], "failed");
    EXPECT_EQ(s["errors"], 2);
    EXPECT_EQ(s["steps"][0]["output"], "шаг не уложился в 1 с");
    EXPECT_EQ(s["steps"][1]["output"], "код возврата 1\nout\nerr");
    EXPECT_EQ(s["steps"][1]["attempts"], 2);
    EXPECT_EQ(s["steps"][2]["output"], "не выполнялся: задача остановилась на ошибке");

    struct Case {
        Json task;
        std::string error;
    } refusals[] = {
        {Json{{"name", "x"}}, "Задача не разобралась: missing field `steps`"},
        {Json{{"name", "   "}, {"steps", Json::array()}}, "У задачи нет названия"},
        {Json{{"name", "x"}, {"steps", Json::array()}}, "В задаче нет шагов"},
        {Json{{"name", "x"}, {"steps", Json::array({Json{{"kind", "command"}, {"command", "ls"}}})}}, "Не выбран ни один сервер"},
        {Json{{"name", "x"},
              {"serverIds", Json::array({ids[0]})},
              {"variables", Json::array({Json{{"name", "pw"}, {"secret", true}, {"default", "d"}}})},
              {"steps", Json::array({Json{{"kind", "command"}, {"command", "echo {{pw}}"}}})}},
         "не введено значение секретной переменной «pw»"},
    };
    for (const auto& c : refusals) {
        auto r = call("tasks_run", Json{{"task", c.task}, {"runId", "ref"}, {"dryRun", false}});
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.value, c.error);
    }
    EXPECT_EQ(state->cancel_jobs.size(), 0u);
    // One record per refused run that got past reading, without a server.
    auto logged = action_records();
    ASSERT_EQ(logged.size(), 5u);
    EXPECT_EQ(logged.back()["error"], "не введено значение секретной переменной «pw»");
}

TEST_F(TaskRun, SavedTaskTravelsWithoutSecrets) {
    Json task{{"name", "Deploy"},
              {"serverIds", ids},
              {"variables", Json::array({Json{{"name", "pw"}, {"secret", true}, {"default", kSecret}}})},
              {"runValues", {{"pw", kSecret}}},
              {"steps", Json::array({Json{{"kind", "command"}, {"command", "echo {{pw}}"}}})}};
    auto saved = call("tasks_save", Json{{"t", task}});
    ASSERT_TRUE(saved.ok) << saved.value.dump();
    auto id = saved.value["id"].get<std::string>();
    auto out = (home() / "Deploy.vornik-task.json").string();
    ASSERT_TRUE(call("tasks_export", Json{{"id", id}, {"path", out}}).ok);
    EXPECT_EQ(read_all(out).find(kSecret), std::string::npos);
    EXPECT_EQ(read_all(out).find("vornik-test-pw"), std::string::npos);
    auto imported = call("tasks_import", Json{{"path", out}});
    ASSERT_TRUE(imported.ok) << imported.value.dump();
    EXPECT_EQ(imported.value["task"]["serverIds"].size(), 1u);  // three profiles share host, port and user
    EXPECT_EQ(call("tasks_list", Json::object()).value.size(), 2u);
    ASSERT_TRUE(call("tasks_delete", Json{{"id", id}}).ok);
    EXPECT_EQ(call("tasks_list", Json::object()).value.size(), 1u);
    EXPECT_EQ(every_file().find(kSecret), std::string::npos);
}

TEST_F(TaskRun, HealthChecksSeenFromTheServerWithAndWithoutNc) {
    test::HttpRootPeer http;
    int shut = test::closed_loopback_port();
    // A second sshd whose user finds only sh, bash and timeout: the port check falls back
    // to bash's /dev/tcp.
    test::TempDir bare;
    ::chmod(bare.path().c_str(), 0755);
    for (const char* tool : {"sh", "bash", "timeout", "test"})
        fs::create_symlink(fs::path("/usr/bin") / tool, bare / tool);
    test::SshdOptions o;
    o.extra_config = fmt::format("Match User {}\n    SetEnv PATH={}\n", *sshd->password_user(), bare.path().string());
    auto no_nc = test::Sshd::start(o);
    ASSERT_TRUE(no_nc);
    auto storage = ssh::default_known_hosts_storage();
    ASSERT_TRUE(ssh::remember_host_key(storage, fmt::format("127.0.0.1:{}", no_nc->port()), test::key_fingerprint(no_nc->host_key_pub())));
    auto bare_id = save("bare", "127.0.0.1", no_nc->port());

    auto check = [](const std::string& kind, const std::string& target, int attempts) {
        return Json{{"kind", "healthcheck"}, {"check", kind}, {"target", target}, {"attempts", attempts}, {"intervalSec", 1},
                    {"continueOnError", true}};
    };
    auto run = [&](const std::string& server, Json steps) {
        Json task{{"name", "checks"}, {"serverIds", Json::array({server})}, {"steps", std::move(steps)}};
        auto a = call("tasks_run", Json{{"task", task}, {"runId", "hc-" + server}, {"dryRun", false}});
        EXPECT_TRUE(a.ok) << a.value.dump();
        std::vector<std::string> outputs;
        for (const auto& st : a.value["servers"][0]["steps"]) outputs.push_back(st["output"].get<std::string>());
        return outputs;
    };
    auto with_nc = run(ids[0], Json::array({check("port", fmt::format("127.0.0.1:{}", sshd->port()), 1),
                                            check("port", fmt::format("127.0.0.1:{}", shut), 2),
                                            check("http", fmt::format("http://127.0.0.1:{}/", http.port), 1),
                                            check("http", fmt::format(" http://127.0.0.1:{}/missing ", http.port), 1),
                                            check("command", "test -e /nonexistent", 1)}));
    ASSERT_EQ(with_nc.size(), 5u);
    EXPECT_EQ(with_nc[0], "ответил с попытки 1 из 1");
    EXPECT_EQ(with_nc[1], "не ответил за 2 попыток: код возврата 1");
    EXPECT_EQ(with_nc[2], "ответил с попытки 1 из 1");
    EXPECT_TRUE(with_nc[3].starts_with("не ответил за 1 попыток: код возврата 22")) << with_nc[3];
    EXPECT_EQ(with_nc[4], "не ответил за 1 попыток: код возврата 1");

    auto without = run(bare_id, Json::array({check("port", fmt::format("127.0.0.1:{}", sshd->port()), 1),
                                             check("port", fmt::format("127.0.0.1:{}", shut), 1)}));
    ASSERT_EQ(without.size(), 2u);
    EXPECT_EQ(without[0], "ответил с попытки 1 из 1");
    EXPECT_TRUE(without[1].starts_with("не ответил за 1 попыток: код возврата 1")) << without[1];
}

// The built-ins come from server profiles: a name the shell would run stays text, in
// each kind of quoting a command may put it in and in a command check; one name holds
// quotes of its own as well.
TEST_F(TaskRun, ServerValuesNeverRunAsCommands) {
    auto marker = fs::path("/tmp") / fmt::format("vornik-task-builtin-{}", ::getpid());
    fs::remove(marker);
    const std::string plain = fmt::format("x$(touch {0}) `touch {0}`; touch {0}", marker.string());
    const std::string quoted = fmt::format("y'\"; touch {0}; '\"$(touch {0})", marker.string());
    const std::vector<std::string> names = {plain, quoted};
    std::vector<std::string> servers;
    for (const auto& n : names) servers.push_back(save(n, "127.0.0.1", sshd->port()));
    auto step = [](const std::string& command) { return Json{{"kind", "command"}, {"command", command}, {"continueOnError", true}}; };
    Json task{{"name", "builtins"},
              {"serverIds", servers},
              {"steps", Json::array({
                            step("echo {{server.name}}"),
                            step("echo \"{{ server.name }}\""),
                            step("echo 'name: {{server.name}}.'"),
                            step("printf '%s|%s\\n' {{server.user}} \"at {{server.host}}\""),
                            Json{{"kind", "healthcheck"}, {"check", "command"}, {"target", "test -n \"{{server.name}}\""},
                                 {"attempts", 1}, {"continueOnError", true}},
                        })}};
    auto answer = call("tasks_run", Json{{"task", task}, {"runId", "builtins-1"}, {"dryRun", false}});
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    for (std::size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(names[i]);
        auto s = server(answer.value, servers[i]);
        EXPECT_EQ(s["state"], "done") << s.dump();
        const auto& st = s["steps"];
        ASSERT_EQ(st.size(), 5u);
        EXPECT_EQ(st[0]["output"], names[i]);
        EXPECT_EQ(st[1]["output"], names[i]);
        EXPECT_EQ(st[2]["output"], "name: " + names[i] + ".");
        EXPECT_EQ(st[3]["output"], *sshd->password_user() + "|at 127.0.0.1");
        EXPECT_EQ(st[4]["output"], "ответил с попытки 1 из 1");
    }
    EXPECT_FALSE(fs::exists(marker));
    // The plan shows the values themselves (its title cut short).
    auto dry = call("tasks_run", Json{{"task", task}, {"runId", "builtins-2"}, {"dryRun", true}});
    ASSERT_TRUE(dry.ok) << dry.value.dump();
    auto plan = server(dry.value, servers[0])["steps"][0]["output"].get<std::string>();
    EXPECT_TRUE(plan.starts_with("выполнится: echo " + plain.substr(0, 20))) << plan;
    EXPECT_FALSE(fs::exists(marker));
}

// A secret used in a command step is in the script the server's shell reads, not on
// the command line any user of the server can list while the step runs.
TEST_F(TaskRun, ASecretIsOnNoCommandLineWhileTheStepRuns) {
    const std::string secret = fmt::format("Cmdline-Secret-{}", ::getpid());
    auto dir = fs::path("/tmp") / fmt::format("vornik-task-cmdline-{}", ::getpid());
    fs::remove_all(dir);
    fs::create_directories(dir);
    ::chmod(dir.c_str(), 0777);
    const auto started = dir / "started", go = dir / "go";
    Json task{{"name", "secret"},
              {"serverIds", Json::array({ids[0]})},
              {"variables", Json::array({Json{{"name", "tok"}, {"secret", true}}})},
              {"runValues", {{"tok", secret}}},
              {"steps", Json::array({Json{{"kind", "command"},
                                          {"command", fmt::format("t='{{{{tok}}}}'; : > {0}; while [ ! -e {1} ]; do sleep 0.05; done; "
                                                                  "echo \"${{#t}}\"",
                                                                  started.string(), go.string())}}})}};
    auto running = start("tasks_run", Json{{"task", task}, {"runId", "cmdline-1"}, {"dryRun", false}});
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!fs::exists(started) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(fs::exists(started));
    std::vector<std::string> holders;
    for (const auto& e : fs::directory_iterator("/proc")) {
        auto pid = e.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        auto cmdline = read_all(e.path() / "cmdline");
        if (cmdline.find(secret) != std::string::npos) holders.push_back(pid + ": " + cmdline);
    }
    std::ofstream(go).close();
    ASSERT_EQ(running.wait_for(60s), std::future_status::ready);
    auto answer = running.get();
    EXPECT_TRUE(holders.empty()) << holders.front();
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    auto s = answer.value["servers"][0];
    EXPECT_EQ(s["state"], "done") << s.dump();
    // The value arrived whole.
    EXPECT_EQ(s["steps"][0]["output"], std::to_string(secret.size()));
    fs::remove_all(dir);
}
