// File steps of task runs against Debian's sshd, once with SFTP and once with SCP and
// shell commands only: a dry run that plans and changes nothing, then the real upload,
// download (a folder per server when the run has several) and sync with their summaries
// and the bytes on both sides, refusals, and a download cancelled mid-file that leaves
// no part file behind.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <pwd.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>

#include "app/command_table.hpp"
#include "commands/register.hpp"
#include "commands/wiring.hpp"
#include "core/process.hpp"
#include "harness/sshd.hpp"
#include "ssh/known_hosts.hpp"
#include "store/servers.hpp"
#include "store/store_fixture.hpp"
#include "support/command_call.hpp"
#include "support/loopback_peers.hpp"
#include "support/recording_host.hpp"
#include "support/temp_dir.hpp"

using namespace vornik;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

enum class Access { Sftp, ScpOnly };

std::string access_name(const testing::TestParamInfo<Access>& p) { return p.param == Access::Sftp ? "Sftp" : "ScpOnly"; }

void put_file(const fs::path& p, const std::string& body) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << body;
}

std::string file_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Relative path -> content of every regular file below `root`.
std::map<std::string, std::string> tree_of(const fs::path& root) {
    std::map<std::string, std::string> out;
    if (!fs::exists(root)) return out;
    for (auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file() && !e.is_symlink()) out[fs::relative(e.path(), root).string()] = file_text(e.path());
    return out;
}

// Every path below `root`, folders and links included: what a dry run must not change.
std::vector<std::string> listing_of(const fs::path& root) {
    std::vector<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(root)) out.push_back(fs::relative(e.path(), root).string());
    std::sort(out.begin(), out.end());
    return out;
}

void set_mtime(const fs::path& p, std::time_t seconds) {
    timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

class TaskFiles : public test::StoreTest, public testing::WithParamInterface<Access> {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        commands::install_subsystem_hooks("test");
        test::SshdOptions o;
        if (GetParam() == Access::ScpOnly) o.sftp_subsystem = "";
        sshd = test::Sshd::start(o);
        if (!sshd) {
            if (test::under_ci()) FAIL() << "sshd could not start";
            GTEST_SKIP() << "sshd not available";
        }
        if (!sshd->password_user()) GTEST_SKIP() << "the password user needs root";
        auto storage = ssh::default_known_hosts_storage();
        ASSERT_TRUE(ssh::remember_host_key(storage, fmt::format("127.0.0.1:{}", sshd->port()), test::key_fingerprint(sshd->host_key_pub())));
        for (const char* n : {"web-1", "web/2"}) ids.push_back(save(n));
        remote = fs::path("/tmp") / fmt::format("vornik-taskfiles-{}-{}", ::getpid(), counter++);
        fs::create_directories(remote);
        ::chmod(remote.c_str(), 0755);
        if (auto* pw = ::getpwnam(sshd->password_user()->c_str())) ::chown(remote.c_str(), pw->pw_uid, pw->pw_gid);
        m_app.manage(state);
    }
    void TearDown() override {
        std::error_code ec;
        if (!remote.empty()) fs::remove_all(remote, ec);
        StoreTest::TearDown();
    }

    std::string save(const std::string& name) {
        Json p{{"name", name},
               {"host", "127.0.0.1"},
               {"port", sshd->port()},
               {"username", *sshd->password_user()},
               {"authType", "password"},
               {"password", "vornik-test-pw"}};
        return store::upsert_server(p).value()["id"];
    }

    // What the test user would make: the sshd writes as that user, so a file the test
    // puts on the "server" side belongs to it too.
    void give_to_user(const fs::path& root) {
        auto* pw = ::getpwnam(sshd->password_user()->c_str());
        if (!pw) return;
        ::chown(root.c_str(), pw->pw_uid, pw->pw_gid);
        for (auto& e : fs::recursive_directory_iterator(root)) ::lchown(e.path().c_str(), pw->pw_uid, pw->pw_gid);
    }

    std::future<test::CommandAnswer> start(std::string name, Json args) {
        auto p = std::make_shared<std::promise<test::CommandAnswer>>();
        auto f = p->get_future();
        app::CommandRequest req{std::move(name), app::Payload(std::move(args)), app::WindowRef{"main"},
                                app::CommandReply([p](bool ok, std::string t) { p->set_value(test::CommandAnswer{ok, Json::parse(t)}); })};
        app::handle_request(m_table, m_app, std::move(req));
        return f;
    }
    // The step records of one run on `servers`.
    Json run(const std::vector<std::string>& servers, Json steps, bool dry, const std::string& run_id) {
        Json task{{"name", "files"}, {"serverIds", servers}, {"steps", std::move(steps)}};
        auto a = test::call_command(m_table, m_app, "tasks_run", Json{{"task", task}, {"runId", run_id}, {"dryRun", dry}}, 120s);
        EXPECT_TRUE(a.ok) << a.value.dump();
        return a.value;
    }
    static std::vector<std::string> outputs(const Json& server) {
        std::vector<std::string> out;
        for (const auto& st : server["steps"]) out.push_back(st["output"].get<std::string>());
        return out;
    }

    static inline int counter = 0;
    std::unique_ptr<test::Sshd> sshd;
    test::RecordingHost host;
    app::App m_app{host};
    std::shared_ptr<app::AppState> state = std::make_shared<app::AppState>(4);
    app::CommandTable m_table = commands::build_command_table();
    std::vector<std::string> ids;
    fs::path remote;
    test::TempDir local;
};

Json step(const std::string& kind, const std::string& local_path, const std::string& remote_path) {
    return Json{{"kind", kind}, {"localPath", local_path}, {"remotePath", remote_path}, {"continueOnError", true}};
}

}  // namespace

TEST_P(TaskFiles, DryRunThenRealRunOfEveryFileStep) {
    bool sftp = GetParam() == Access::Sftp;
    // The upload: a tree of three files going below a remote folder that does not exist yet.
    auto site = local / "site";
    put_file(site / "index.html", "<p>hi</p>");
    put_file(site / "css" / "a.css", std::string(2000, 'c'));
    put_file(site / "css" / "deep" / "b.css", "b");
    // The download: a remote tree with a dangling link the walk refuses.
    auto logs = remote / "logs";
    put_file(logs / "app.log", "line\n");
    put_file(logs / "old" / "x.log", std::string(1500, 'x'));
    fs::create_symlink("/nonexistent-target", logs / "broken");
    // The sync: one file the same on both sides, one changed, one newer on the server,
    // two new (one in a new folder), one only on the server.
    auto src = local / "src";
    auto dst = remote / "dst";
    std::time_t past = ::time(nullptr) - 400 * 86400;
    put_file(src / "same.txt", "same");
    put_file(dst / "same.txt", "same");
    set_mtime(src / "same.txt", past);
    set_mtime(dst / "same.txt", past);
    put_file(src / "changed.txt", "changed locally");
    put_file(dst / "changed.txt", "old");
    put_file(src / "newer.txt", "nnn");
    put_file(dst / "newer.txt", "NNN");
    set_mtime(src / "newer.txt", past);
    put_file(src / "new.txt", "new");
    put_file(src / "sub" / "new2.txt", "new2");
    put_file(dst / "only-remote.txt", "r");
    give_to_user(remote);
    auto before_remote = listing_of(remote);
    auto before_local = listing_of(local.path());

    auto upload_to = (remote / "www").string();
    auto fetched = local / "fetched";
    Json steps = Json::array({step("upload", site.string(), upload_to), step("download", fetched.string() + "/", logs.string() + "/"),
                              step("sync", src.string(), dst.string()),
                              step("download", fetched.string(), (remote / "nothing-here").string())});

    auto dry = run({ids[0]}, steps, true, "dry-files");
    auto dry_server = dry["servers"][0];
    EXPECT_EQ(dry_server["state"], "problem") << dry_server.dump();
    auto planned = outputs(dry_server);
    ASSERT_EQ(planned.size(), 4u);
    EXPECT_EQ(planned[0], fmt::format("будет залито файлов: 3 (2.0 КиБ) в {} - каталога нет, он будет создан", upload_to));
    EXPECT_EQ(planned[1], fmt::format("будет скачано файлов: 2 (1.5 КиБ) в {}; не будет сохранено: 1", fetched.string()));
    if (sftp)
        EXPECT_EQ(planned[2], "будет залито файлов: 3 (22 Б): изменено 1, новых 2; совпадает 1, не определить 0");
    else
        EXPECT_EQ(planned[2], "будет залито файлов: 3 (22 Б): изменено 1, новых 2; совпадает 0, не определить 2");
    EXPECT_EQ(planned[3], fmt::format("на сервере нет «{}»", (remote / "nothing-here").string()));
    EXPECT_EQ(dry_server["steps"][3]["state"], "problem");
    // Nothing was created, fetched or uploaded by the plans.
    EXPECT_EQ(listing_of(remote), before_remote);
    EXPECT_EQ(listing_of(local.path()), before_local);

    auto real = run({ids[0]}, steps, false, "real-files");
    auto server = real["servers"][0];
    auto done = outputs(server);
    ASSERT_EQ(done.size(), 4u);
    EXPECT_EQ(done[0], "залито файлов: 3 (2.0 КиБ)");
    EXPECT_EQ(tree_of(remote / "www" / "site"), tree_of(site));
    EXPECT_EQ(tree_of(remote / "www").size(), 3u);
    ASSERT_TRUE(done[1].starts_with(fmt::format("скачано файлов: 2 (1.5 КиБ) в {}\nне сохранено: logs/broken - ", fetched.string())))
        << done[1];
    EXPECT_EQ(tree_of(fetched / "logs"), (std::map<std::string, std::string>{{"app.log", "line\n"}, {"old/x.log", std::string(1500, 'x')}}));
    if (sftp)
        EXPECT_EQ(done[2], "залито файлов: 3 (22 Б); совпадает: 1, на сервере новее: 1, не определить: 0");
    else
        EXPECT_EQ(done[2], "залито файлов: 3 (22 Б); совпадает: 0, на сервере новее: 0, не определить: 2");
    EXPECT_EQ(file_text(dst / "changed.txt"), "changed locally");
    EXPECT_EQ(file_text(dst / "new.txt"), "new");
    EXPECT_EQ(file_text(dst / "sub" / "new2.txt"), "new2");
    EXPECT_EQ(file_text(dst / "newer.txt"), "NNN");  // newer on the server and not asked for
    EXPECT_EQ(file_text(dst / "only-remote.txt"), "r");
    EXPECT_EQ(server["steps"][3]["state"], "failed");
    EXPECT_EQ(server["state"], "done");
    EXPECT_EQ(server["errors"], 1);
}

TEST_P(TaskFiles, DownloadOnSeveralServersGoesToAFolderEach) {
    put_file(remote / "etc" / "hosts.txt", "127.0.0.1 me\n");
    give_to_user(remote);
    auto out = local / "backups";
    auto record = run(ids, Json::array({step("download", out.string(), (remote / "etc" / "hosts.txt").string())}), false, "many");
    ASSERT_EQ(record["servers"].size(), 2u);
    for (const auto& s : record["servers"]) {
        auto id = s["serverId"].get<std::string>();
        std::string id8;
        for (char c : id)
            if (std::isalnum(static_cast<unsigned char>(c)) && id8.size() < 8) id8 += c;
        auto folder = out / fmt::format("{} [{}]", s["name"] == "web-1" ? "web-1" : "web_2", id8);
        EXPECT_EQ(outputs(s)[0], fmt::format("скачано файлов: 1 (13 Б) в {}", folder.string())) << s.dump();
        EXPECT_EQ(file_text(folder / "hosts.txt"), "127.0.0.1 me\n");
    }
}

TEST_P(TaskFiles, CancelledDownloadStopsMidFileAndLeavesNoPartFile) {
    // Large enough that the transfer is still running when the cancel arrives.
    auto big = remote / "big.bin";
    {
        std::ofstream f(big, std::ios::binary);
        std::string block(1 << 20, 'z');
        for (int i = 0; i < 768; ++i) f << block;
    }
    give_to_user(remote);
    auto out = local / "in";
    Json task{{"name", "big"},
              {"serverIds", Json::array({ids[0]})},
              {"steps", Json::array({step("download", out.string(), big.string()),
                                     Json{{"kind", "command"}, {"command", "echo after"}, {"when", "always"}}})}};
    auto running = start("tasks_run", Json{{"task", task}, {"runId", "cancel-file"}, {"dryRun", false}});
    // The part file appearing is the sign that bytes are moving.
    ASSERT_TRUE(host.wait_until([&] { return fs::exists(out) && !fs::is_empty(out); }, 60s));
    EXPECT_TRUE(test::call_command(m_table, m_app, "tasks_cancel", Json{{"runId", "cancel-file"}}, 10s).ok);
    ASSERT_EQ(running.wait_for(60s), std::future_status::ready);
    auto answer = running.get();
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    auto s = answer.value["servers"][0];
    EXPECT_EQ(s["state"], "cancelled");
    EXPECT_EQ(s["steps"][0]["state"], "failed");
    EXPECT_EQ(s["steps"][0]["output"], "задача остановлена");
    EXPECT_EQ(s["steps"][1]["state"], "cancelled");
    // The transfer saw the cancel within the grace and took its part file away.
    EXPECT_TRUE(host.wait_until([&] { return fs::is_empty(out); }, 30s)) << listing_of(out).front();
}

INSTANTIATE_TEST_SUITE_P(Access, TaskFiles, testing::Values(Access::Sftp, Access::ScpOnly), access_name);
