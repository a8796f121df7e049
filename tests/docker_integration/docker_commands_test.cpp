// The Docker and Compose commands against a real engine, reached the way a user's
// server is: over the harness sshd, as a plain /bin/sh user whose environment points
// Debian's docker CLI at the test's private engine.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "app/app.hpp"
#include "app/app_commands.hpp"
#include "app/app_state.hpp"
#include "docker/compose.hpp"
#include "docker/containers.hpp"
#include "docker/logs.hpp"
#include "docker/conventions.hpp"
#include "harness/compose_plugin.hpp"
#include "harness/dockerd.hpp"
#include "harness/sshd.hpp"
#include "policy/action_log.hpp"
#include "policy/session_actions.hpp"
#include "ssh/connect.hpp"
#include "ssh/connection.hpp"
#include "store/store_fixture.hpp"
#include "support/recording_host.hpp"
#include "support/run_co.hpp"
#include "term/session.hpp"
#include "term/teardown.hpp"

using namespace vornik;
using namespace std::chrono_literals;
using vornik::test::run_co;

namespace {

const std::string kReplacement = "\xef\xbf\xbd";
const std::string kServer = "srv-docker";
// A container command that ends at once on a stop (sh as pid 1 ignores SIGTERM).
std::string idle_script(const std::string& before = "") {
    return "trap 'exit 0' TERM; " + before + " while true; do sleep 1; done";
}

class DockerOverSsh : public test::StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        engine = test::Dockerd::start();
        if (!engine) {
            if (test::under_ci()) FAIL() << "dockerd is needed under CI";
            GTEST_SKIP() << "no dockerd or not root";
        }
        image = test::busybox_image(*engine);
        ASSERT_FALSE(image.empty());
        test::install_compose_plugin(*engine);
        sshd = start_sshd(fmt::format("DOCKER_HOST={} DOCKER_CONFIG={} PATH=/usr/bin:/bin", engine->docker_host(),
                                      engine->config_dir().string()));
        ASSERT_TRUE(sshd);
        policy::detail::set_action_log_enabled(true);
    }
    void TearDown() override {
        for (auto& c : connections) c->raise_close_signal();
        policy::detail::set_action_log_enabled(false);
        connections.clear();
        StoreTest::TearDown();
    }

    std::unique_ptr<test::Sshd> start_sshd(const std::string& env) {
        test::SshdOptions o;
        o.password_auth = false;
        o.extra_config = fmt::format("Match User vornikpw\n    SetEnv {}\n", env);
        return test::Sshd::start(o);
    }

    std::string open(const test::Sshd& server) {
        auto params = test::key_login(server);
        auto ctx = test::accepting_context(tmp);
        auto c = run_co(ssh::connect_ssh(params, ctx));
        EXPECT_TRUE(c) << (c ? "" : c.error().text());
        if (!c) return {};
        auto connection = ssh::SshConnection::create(kServer, {}, *c);
        auto shell = std::make_shared<term::SshShell>();
        shell->connection = connection;
        shell->stop = [connection](bool) { connection->raise_close_signal(); };
        std::string id = fmt::format("dk-{}-{}", ::getpid(), connections.size());
        term::register_session(state, id, std::make_shared<term::TerminalSession>(shell));
        policy::register_session_server(id, kServer);
        connections.push_back(connection);
        return id;
    }

    Json ok_call(asio::awaitable<Result<Json>> op) {
        auto r = run_co(std::move(op), 120s);
        EXPECT_TRUE(r) << (r ? "" : r.error().message());
        return r ? *r : Json();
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

    docker::EmitFn emitter() {
        return [this](std::string_view, std::string_view e, const Json& p, std::function<void()> delivered) {
            host.emit(e, p);
            delivered();
        };
    }
    std::future<Result<Json>> start_logs(const std::string& id, const std::string& container) {
        // The coroutine starts later: its arguments live in the spawned function object.
        auto call = [s = state_ptr, e = emitter(), id, container]() { return docker::docker_logs(s, e, id, container); };
        return asio::co_spawn(Runtime::instance().io(), std::move(call), asio::use_future);
    }
    std::future<Result<Json>> start_compose_logs(const std::string& id, const std::string& file, const std::string& project,
                                                 const std::string& service) {
        auto call = [s = state_ptr, e = emitter(), id, file, project, service]() {
            return docker::docker_compose_logs(s, e, id, file, project, service);
        };
        return asio::co_spawn(Runtime::instance().io(), std::move(call), asio::use_future);
    }
    // The chunks of one stream's events, joined.
    std::string chunks_of(const std::string& container_id) {
        std::string out;
        for (const auto& e : host.events())
            if (e.name == "docker-logs" && e.payload.value("containerId", "") == container_id) out += e.payload.value("chunk", "");
        return out;
    }
    bool wait_for_text(const std::string& container_id, const std::string& text, std::chrono::milliseconds bound = 60s) {
        return host.wait_until([&] { return chunks_of(container_id).find(text) != std::string::npos; }, bound);
    }
    static Json answer_of(std::future<Result<Json>>& f) {
        if (f.wait_for(60s) != std::future_status::ready) {
            ADD_FAILURE() << "the stream did not end";
            std::abort();
        }
        auto r = f.get();
        EXPECT_TRUE(r) << (r ? "" : r.error().message());
        return r ? *r : Json();
    }
    // Waits until the registry holds `n` keys (a stream registers before it sends anything).
    bool wait_keys(std::size_t n) {
        for (int i = 0; i < 2000; ++i) {
            if (state.cancel_jobs.size() == n) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }

    std::unique_ptr<test::Dockerd> engine;
    std::string image;
    std::unique_ptr<test::Sshd> sshd;
    test::TempDir tmp;
    std::vector<std::shared_ptr<ssh::SshConnection>> connections;
    test::RecordingHost host;
    app::App app{host};
    std::shared_ptr<app::AppState> state_ptr = std::make_shared<app::AppState>(4);
    app::AppState& state = *state_ptr;
};

TEST_F(DockerOverSsh, ListActionsAndStatistics) {
    auto id = open(*sshd);
    ASSERT_FALSE(id.empty());
    auto full = engine->run_container("web", image, {"sh", "-c", idle_script()});
    ASSERT_TRUE(engine->wait_state("web", "running"));
    engine->docker_ok({"create", "--name", "idle", "--network", "none", image, "true"});

    auto list = ok_call(docker::docker_list(state_ptr, id));
    ASSERT_EQ(list["ok"], true) << list.dump();
    std::map<std::string, Json> by_name;
    for (const auto& c : list["containers"]) by_name[c["name"]] = c;
    ASSERT_EQ(by_name.size(), 2u);
    EXPECT_EQ(by_name["web"]["id"], full.substr(0, 12));
    EXPECT_EQ(by_name["web"]["state"], "running");
    EXPECT_EQ(by_name["web"]["image"], image);
    EXPECT_EQ(by_name["idle"]["state"], "created");

    auto all = ok_call(docker::docker_stats_all(state_ptr, id));
    ASSERT_EQ(all["ok"], true) << all.dump();
    ASSERT_TRUE(all["stats"].contains(full.substr(0, 12))) << all.dump();
    auto& web_stats = all["stats"][full.substr(0, 12)];
    EXPECT_TRUE(web_stats["cpuPct"].get<std::string>().ends_with("%")) << web_stats.dump();
    EXPECT_NE(web_stats["memUsage"].get<std::string>().find(" / "), std::string::npos) << web_stats.dump();
    EXPECT_EQ(web_stats.size(), 3u);
    auto one = ok_call(docker::docker_stats(state_ptr, id, "web"));
    ASSERT_EQ(one["ok"], true) << one.dump();
    EXPECT_EQ(one["stats"].size(), 5u);
    EXPECT_NE(one["stats"]["netIo"].get<std::string>().find(" / "), std::string::npos) << one.dump();
    EXPECT_EQ(ok_call(docker::docker_stats(state_ptr, id, "web;ls"))["ok"], false);

    // Each action as the engine sees it afterwards, and its record.
    struct Step {
        std::string action, container, state_after;
    };
    const std::vector<Step> steps = {
        {"stop", "web", "exited"}, {"start", "web", "running"}, {"restart", "web", "running"}, {"remove", "idle", ""}};
    for (const auto& s : steps) {
        auto r = ok_call(docker::docker_action(state_ptr, id, s.container, s.action));
        EXPECT_EQ(r, (Json{{"ok", true}})) << s.action << " " << r.dump();
        if (!s.state_after.empty()) EXPECT_TRUE(engine->wait_state(s.container, s.state_after)) << s.action;
    }
    EXPECT_NE(engine->docker({"inspect", "idle"})->code, 0);  // removed
    auto missing = ok_call(docker::docker_action(state_ptr, id, "nosuch", "start"));
    EXPECT_EQ(missing["ok"], false);
    EXPECT_NE(missing["error"].get<std::string>().find("nosuch"), std::string::npos) << missing.dump();
    EXPECT_EQ(ok_call(docker::docker_action(state_ptr, id, "web", "pause"))["error"], "Неизвестное действие: pause");

    auto records = action_records("docker.action");
    ASSERT_EQ(records.size(), 6u);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(records[i]["detail"], (Json{{"container", steps[i].container}, {"action", steps[i].action}}));
        EXPECT_EQ(records[i]["ok"], true);
    }
    EXPECT_EQ(records[4]["ok"], false);
    EXPECT_EQ(records[5]["error"], "Неизвестное действие: pause");

    // No session: the command fails and nothing is recorded.
    auto none = run_co(docker::docker_action(state_ptr, "no-such-session", "web", "stop"));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "Сессия не подключена");
    EXPECT_EQ(action_records("docker.action").size(), 6u);
}

TEST_F(DockerOverSsh, FilesOfAContainerInKindOrder) {
    auto id = open(*sshd);
    ASSERT_FALSE(id.empty());
    engine->run_container("files", image,
                          {"sh", "-c",
                           idle_script("mkdir -p /data/sub /data/Zdir \"/data/it's dir\"; touch /data/a.txt \"/data/it's dir/inner\"; "
                                       "echo x > /data/run.sh; chmod +x /data/run.sh; ln -s /etc /data/lnk;")});
    ASSERT_TRUE(engine->wait_state("files", "running"));
    // The folders exist once the container's first command ran.
    for (int i = 0; i < 200 && engine->docker({"exec", "files", "test", "-L", "/data/lnk"})->code != 0; ++i)
        std::this_thread::sleep_for(50ms);

    auto r = ok_call(docker::docker_container_files(state_ptr, id, "files", "/data/"));
    ASSERT_EQ(r["ok"], true) << r.dump();
    EXPECT_EQ(r["path"], "/data/");
    std::vector<std::string> got;
    for (const auto& e : r["entries"]) got.push_back(e["kind"].get<std::string>() + ":" + e["name"].get<std::string>());
    EXPECT_EQ(got, (std::vector<std::string>{"dir:Zdir", "dir:it's dir", "dir:sub", "file:a.txt", "file:run.sh", "link:lnk"}));
    EXPECT_FALSE(r.contains("truncated"));

    auto quoted = ok_call(docker::docker_container_files(state_ptr, id, "files", "/data/it's dir"));
    ASSERT_EQ(quoted["ok"], true) << quoted.dump();
    EXPECT_EQ(quoted["entries"], Json::array({Json{{"name", "inner"}, {"kind", "file"}}}));

    auto missing = ok_call(docker::docker_container_files(state_ptr, id, "files", "/nope"));
    EXPECT_EQ(missing["ok"], false);
    EXPECT_EQ(missing["path"], "/nope");
    EXPECT_NE(missing["error"].get<std::string>().find("nope"), std::string::npos) << missing.dump();

    auto bad = ok_call(docker::docker_container_files(state_ptr, id, "files", "/a\tb"));
    EXPECT_EQ(bad, (Json{{"ok", false}, {"error", "Недопустимый путь в контейнере: «/a\\tb»"}}));

    // A folder whose listing passes the output cap: cut at a whole line, and said so.
    engine->docker_ok({"exec", "files", "sh", "-c",
                       "mkdir /big && cd /big && i=0; while [ $i -lt 9000 ]; do : > "
                       "n$i-aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa; i=$((i+1)); done"});
    auto big = ok_call(docker::docker_container_files(state_ptr, id, "files", "/big"));
    ASSERT_EQ(big["ok"], true);
    EXPECT_EQ(big["truncated"], true);
    EXPECT_LT(big["entries"].size(), 9000u);
    for (const auto& e : big["entries"]) ASSERT_TRUE(e["name"].get<std::string>().ends_with("-" + std::string(59, 'a'))) << e.dump();
}

TEST_F(DockerOverSsh, FailuresAsTheServerReportsThem) {
    // Standard error that names the reason, through a real CLI in each case.
    auto no_daemon = start_sshd(fmt::format("DOCKER_HOST=unix://{}/none.sock PATH=/usr/bin:/bin", tmp.path().string()));
    auto no_docker = start_sshd("PATH=/nonexistent");
    ASSERT_TRUE(no_daemon && no_docker);
    struct Case {
        const test::Sshd* server;
        std::string error;
    };
    const std::vector<Case> cases = {
        {no_daemon.get(), "Нет доступа к Docker (нужны права / запущен ли демон?)"},
        {no_docker.get(), "Docker не установлен на сервере"},
    };
    for (const auto& c : cases) {
        auto id = open(*c.server);
        auto r = ok_call(docker::docker_list(state_ptr, id));
        EXPECT_EQ(r, (Json{{"ok", false}, {"error", c.error}}));
    }
    // A user outside the socket's group: permission denied.
    auto id = open(*sshd);
    ::chmod(engine->socket_path().c_str(), 0600);
    EXPECT_EQ(ok_call(docker::docker_list(state_ptr, id))["error"], "Нет доступа к Docker (нужны права / запущен ли демон?)");
    ::chmod(engine->socket_path().c_str(), 0666);
}

// Docker without the Compose v2 plugin, with Debian's docker-compose v1 on the PATH: the
// CLI answers "docker compose" with its usage text or "unknown command", which is said as
// the missing plugin instead of being shown raw.
TEST_F(DockerOverSsh, ComposeWithoutThePluginSaysSo) {
    test::TempDir bare;
    ::chmod(bare.path().c_str(), 0755);
    auto v1_only = start_sshd(fmt::format("DOCKER_HOST={} DOCKER_CONFIG={} PATH=/usr/bin:/bin", engine->docker_host(), bare.path().string()));
    ASSERT_TRUE(v1_only);
    auto id = open(*v1_only);
    ASSERT_FALSE(id.empty());
    const std::string missing(docker::kComposePluginMissing);
    auto reg = ok_call(docker::docker_compose_register(state_ptr, id, "/srv/shop/docker-compose.yml"));
    EXPECT_EQ(reg, (Json{{"ok", false}, {"error", missing}}));
    auto ps = ok_call(docker::docker_compose_ps(state_ptr, id, "/srv/shop/docker-compose.yml", "shop"));
    EXPECT_EQ(ps, (Json{{"ok", false}, {"error", missing}}));
    auto up = ok_call(docker::docker_compose_action(state_ptr, id, "/srv/shop/docker-compose.yml", "shop", "up", std::nullopt));
    EXPECT_EQ(up, (Json{{"ok", false}, {"error", missing}}));
}

TEST_F(DockerOverSsh, ContainerLogStreams) {
    auto id = open(*sshd);
    ASSERT_FALSE(id.empty());
    // A talker that says it is ready, then, on a go-file, prints over 512 KiB of Cyrillic
    // lines: most SSH messages end inside a character.
    const std::string line = "Съешь же ещё этих мягких французских булок, да выпей чаю";
    const int lines = 12000;
    engine->run_container("talker", image,
                          {"sh", "-c",
                           idle_script(fmt::format("echo ready; while [ ! -e /tmp/go ]; do sleep 0.1; done; yes '{}' | head -n {}; "
                                                   "echo done-talking;",
                                                   line, lines))});
    engine->run_container("quiet", image, {"sh", "-c", idle_script()});
    ASSERT_TRUE(engine->wait_state("talker", "running"));
    ASSERT_TRUE(engine->wait_state("quiet", "running"));

    // Cancelled before any output: answers what it got, nothing.
    auto quiet = start_logs(id, "quiet");
    ASSERT_TRUE(wait_keys(1));
    docker::docker_logs_cancel(state, id, std::string("quiet"));
    EXPECT_EQ(answer_of(quiet), (Json{{"ok", true}, {"logs", ""}}));
    EXPECT_TRUE(wait_keys(0));

    auto talker = start_logs(id, "talker");
    ASSERT_TRUE(wait_for_text("talker", "ready\n", 20s)) << chunks_of("talker") << " / " << host.events().size() << " / "
                                                        << engine->docker_ok({"logs", "talker"});
    engine->docker_ok({"exec", "talker", "touch", "/tmp/go"});
    ASSERT_TRUE(wait_for_text("talker", "done-talking\n", 120s));
    std::string expected = "ready\n";
    for (int i = 0; i < lines; ++i) expected += line + "\n";
    expected += "done-talking\n";
    auto delivered = chunks_of("talker");
    EXPECT_EQ(delivered.find(kReplacement), std::string::npos);
    EXPECT_TRUE(delivered == expected) << "delivered " << delivered.size() << " bytes of " << expected.size();
    // A bad name is refused before anything runs; the exact cancel ends only its stream.
    EXPECT_EQ(ok_call(docker::docker_logs(state_ptr, emitter(), id, "web;ls"))["ok"], false);
    auto second = start_logs(id, "quiet");
    ASSERT_TRUE(wait_keys(2));
    docker::docker_logs_cancel(state, id, std::string("talker"));
    auto answer = answer_of(talker);
    ASSERT_EQ(answer["ok"], true);
    auto logs = answer["logs"].get<std::string>();
    EXPECT_GE(logs.size(), 512u * 1024);
    EXPECT_LE(logs.size(), 512u * 1024 + 32u * 1024);
    EXPECT_TRUE(logs.substr(0, 512 * 1024) == expected.substr(0, 512 * 1024));
    EXPECT_EQ(second.wait_for(0s), std::future_status::timeout);
    // The prefix form (no container) ends every container stream of the session.
    docker::docker_logs_cancel(state, id, std::nullopt);
    EXPECT_EQ(answer_of(second)["ok"], true);
    EXPECT_TRUE(wait_keys(0));

    // A container that does not exist: the tool's complaint arrives as log output.
    auto nosuch = ok_call(docker::docker_logs(state_ptr, emitter(), id, "nosuch"));
    EXPECT_EQ(nosuch["ok"], true);
    EXPECT_NE(nosuch["logs"].get<std::string>().find("nosuch"), std::string::npos) << nosuch.dump();
}

TEST_F(DockerOverSsh, ComposeProjectThroughItsWholeLife) {
    auto id = open(*sshd);
    ASSERT_FALSE(id.empty());
    test::TempDir projects;
    ::chmod(projects.path().c_str(), 0755);
    auto file = (projects / "shop" / "docker-compose.yml").string();
    projects.write("shop/docker-compose.yml",
                   fmt::format("services:\n"
                               "  web:\n    image: {0}\n    network_mode: none\n"
                               "    command: [\"sh\", \"-c\", \"{1}\"]\n"
                               "  db:\n    image: {0}\n    network_mode: none\n"
                               "    command: [\"sh\", \"-c\", \"{2}\"]\n",
                               image, idle_script("echo привет из web;"), idle_script()));
    ::chmod((projects / "shop").c_str(), 0755);
    write_config("docker-compose-projects.json",
                 Json{{kServer, Json::array({Json{{"name", "old"}, {"project", "old"}, {"composeFile", "/srv/old.yml"}, {"status", "x"}}})}}
                     .dump());

    auto reg = ok_call(docker::docker_compose_register(state_ptr, id, " " + file + "\n"));
    ASSERT_EQ(reg["ok"], true) << reg.dump();
    EXPECT_EQ(reg["project"], (Json{{"name", "shop"}, {"project", "shop"}, {"composeFile", file}, {"status", "Не запущен"}}));
    auto bad_reg = run_co(docker::docker_compose_register(state_ptr, id, "docker-compose.yml"));
    ASSERT_FALSE(bad_reg);
    EXPECT_EQ(bad_reg.error().message(), "Укажите полный путь к compose-файлу на сервере");

    auto up = ok_call(docker::docker_compose_action(state_ptr, id, file, "shop", "up", std::nullopt));
    ASSERT_EQ(up, (Json{{"ok", true}}));
    auto ps = ok_call(docker::docker_compose_ps(state_ptr, id, file, "shop"));
    ASSERT_EQ(ps["ok"], true) << ps.dump();
    std::map<std::string, std::string> states;
    for (const auto& s : ps["services"]) states[s["service"]] = s["state"];
    EXPECT_EQ(states, (std::map<std::string, std::string>{{"db", "running"}, {"web", "running"}}));

    // Listed by the tool's own ls, merged with the saved projects.
    auto names_of = [](const Json& list) {
        std::vector<std::string> out;
        for (const auto& p : list["projects"]) out.push_back(p["name"].get<std::string>() + "|" + p["status"].get<std::string>());
        return out;
    };
    auto listed = ok_call(docker::docker_compose_list(state_ptr, id));
    ASSERT_EQ(listed["ok"], true) << listed.dump();
    EXPECT_EQ(names_of(listed), (std::vector<std::string>{"old|Не запущен", "shop|running(2)"}));
    EXPECT_EQ(listed["projects"][1]["composeFile"], file);
    // ... and by the containers' labels where the tool has no ls.
    std::ofstream(test::compose_ls_switch(*engine)) << "";
    auto by_labels = ok_call(docker::docker_compose_list(state_ptr, id));
    EXPECT_EQ(names_of(by_labels), (std::vector<std::string>{"old|Не запущен", "shop|detected"}));
    EXPECT_EQ(by_labels["projects"][1]["composeFile"], file);
    std::filesystem::remove(test::compose_ls_switch(*engine));

    EXPECT_EQ(ok_call(docker::docker_compose_action(state_ptr, id, file, "shop", "restart", std::string("web"))), (Json{{"ok", true}}));
    auto refused = ok_call(docker::docker_compose_action(state_ptr, id, file, "shop", "restart", std::nullopt));
    EXPECT_EQ(refused["error"], "Недопустимое имя службы «»: только латиница, цифры и . _ -, первым - буква или цифра");

    // The service's log, followed; the Compose prefix cancel (an empty service) ends it
    // and leaves the container stream, the exact one ends a stream restarted under the
    // same key.
    auto stream = start_compose_logs(id, file, "shop", "web");
    const std::string event_id = "compose:" + file + ":web";
    ASSERT_TRUE(wait_for_text(event_id, "привет из web"));
    EXPECT_EQ(chunks_of(event_id).find(kReplacement), std::string::npos);
    auto container_stream = start_logs(id, "shop_db_1");
    ASSERT_TRUE(wait_keys(2));
    docker::docker_compose_logs_cancel(state, id, file, std::string(""));
    EXPECT_EQ(answer_of(stream)["ok"], true);
    EXPECT_EQ(container_stream.wait_for(0s), std::future_status::timeout);
    auto again = start_compose_logs(id, file, "shop", "web");
    ASSERT_TRUE(wait_keys(2));
    docker::docker_compose_logs_cancel(state, id, file, std::string("web"));
    EXPECT_EQ(answer_of(again)["ok"], true);
    EXPECT_EQ(container_stream.wait_for(0s), std::future_status::timeout);
    docker::docker_logs_cancel(state, id, std::nullopt);
    EXPECT_EQ(answer_of(container_stream)["ok"], true);
    EXPECT_TRUE(wait_keys(0));

    auto read = ok_call(docker::docker_compose_read(state_ptr, id, file));
    ASSERT_EQ(read["ok"], true);
    EXPECT_TRUE(read["text"].get<std::string>().starts_with("services:\n"));
    EXPECT_EQ(ok_call(docker::docker_compose_read(state_ptr, id, "docker-compose.yml"))["error"],
              "Путь к compose-файлу неизвестен - прочитать нечего");

    EXPECT_EQ(ok_call(docker::docker_compose_action(state_ptr, id, file, "shop", "down", std::nullopt)), (Json{{"ok", true}}));
    EXPECT_EQ(engine->docker_ok({"ps", "-aq"}), "");
    // Taken down, it stays in the list as saved.
    auto after = ok_call(docker::docker_compose_list(state_ptr, id));
    EXPECT_EQ(names_of(after), (std::vector<std::string>{"old|Не запущен", "shop|Не запущен"}));

    auto records = action_records("docker.compose");
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[0]["detail"], (Json{{"composeFile", file}, {"project", "shop"}, {"action", "up"}, {"service", nullptr}}));
    EXPECT_EQ(records[2]["ok"], false);
    EXPECT_EQ(records[3]["detail"]["action"], "down");
}

TEST_F(DockerOverSsh, ClosingTheSessionEndsEveryStream) {
    auto id = open(*sshd);
    ASSERT_FALSE(id.empty());
    engine->run_container("one", image, {"sh", "-c", idle_script("echo один;")});
    engine->run_container("two", image, {"sh", "-c", idle_script("echo два;")});
    ASSERT_TRUE(engine->wait_state("one", "running") && engine->wait_state("two", "running"));
    auto a = start_logs(id, "one");
    auto b = start_logs(id, "two");
    ASSERT_TRUE(wait_for_text("one", "один") && wait_for_text("two", "два"));
    term::close_ssh_session(app, state, id, true);
    EXPECT_EQ(answer_of(a), (Json{{"ok", true}, {"logs", "один\n"}}));
    EXPECT_EQ(answer_of(b), (Json{{"ok", true}, {"logs", "два\n"}}));
    EXPECT_TRUE(wait_keys(0));
    auto gone = run_co(docker::docker_logs(state_ptr, emitter(), id, "one"));
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().message(), "Сессия не подключена");
}

}  // namespace
