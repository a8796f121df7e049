// Reading, previewing, saving, comparing and editing remote files through the command
// table against Debian's sshd: internal-sftp, and no SFTP at all (SCP and the shell).
// The local editor is a shell script set as `externalEditor`.
#include <gtest/gtest.h>

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "app/command_table.hpp"
#include "commands/register.hpp"
#include "commands/wiring.hpp"
#include "core/base64.hpp"
#include "core/shell.hpp"
#include "files/drag_out.hpp"
#include "files/edit.hpp"
#include "platform/temp_base.hpp"
#include "harness/sshd.hpp"
#include "policy/log_commands.hpp"
#include "policy/log_fixture.hpp"
#include "policy/policy.hpp"
#include "policy/session_actions.hpp"
#include "ssh/connect.hpp"
#include "ssh/connection.hpp"
#include "support/command_call.hpp"
#include "support/recording_host.hpp"
#include "support/run_co.hpp"
#include "support/temp_dir.hpp"
#include "term/hooks.hpp"
#include "term/session.hpp"

using namespace vornik;
using namespace std::chrono_literals;
using vornik::test::run_co;
namespace fs = std::filesystem;

namespace {

// The settings the commands read live in a folder of this run.
class ConfigFolder : public ::testing::Environment {
public:
    void SetUp() override { ::setenv("VORNIK_CONFIG_DIR", dir.path().c_str(), 1); }
    static inline test::TempDir dir;
};
[[maybe_unused]] auto* const kConfigFolder = ::testing::AddGlobalTestEnvironment(new ConfigFolder);

// The host's side of a drag-out, scripted: the button's state, and a drag that ends
// with or without a drop (or cannot be handed over at all). Each drag is recorded.
class DragScriptHost : public test::RecordingHost {
public:
    std::atomic<bool> button_down{false};
    std::atomic<bool> hand_over{true};
    std::atomic<bool> dropped{true};

    bool left_button_down(std::string_view) override { return button_down; }
    bool start_file_drag(std::string_view label, std::vector<std::string> paths, std::span<const unsigned char> png,
                         std::function<void(bool)> done) override {
        Json p{{"label", label}, {"paths", paths}, {"png", png.size() > 24 ? Json{png[19], png[23]} : Json()}};
        if (!hand_over) {
            emit("test:file-drag", p);
            return false;
        }
        done(dropped);
        emit("test:file-drag", p);
        return true;
    }
};

// Waits (bounded) for `pred` about the disk or the log, which send no event.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds bound = 30s) {
    auto deadline = std::chrono::steady_clock::now() + bound;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

void set_editor(const std::string& program) {
    std::ofstream(ConfigFolder::dir / "settings.json") << Json{{"externalEditor", program}}.dump();
}

enum class Backend { Sftp, Shell };

class EditFiles : public test::ActionLogTest, public ::testing::WithParamInterface<Backend> {
protected:
    void SetUp() override {
        ActionLogTest::SetUp();
        files::edit_watch_timings() = {50ms, 200ms};
        commands::install_subsystem_hooks("test");
        test::SshdOptions o;
        o.sftp_subsystem = GetParam() == Backend::Sftp ? "internal-sftp" : "";
        o.extra_config = extra_config;
        sshd = test::Sshd::start(o);
        if (!sshd) {
            if (test::under_ci()) FAIL() << "sshd could not start";
            GTEST_SKIP() << "sshd not available";
        }
        ctx = test::accepting_context(tmp);
        auto p = test::key_login(*sshd);
        if (sshd->password_user()) {
            p.user = *sshd->password_user();
            p.auth = ssh::AuthType::Password;
            p.auth_type_text = "password";
            p.password = ssh::Secret("vornik-test-pw");
        }
        auto r = run_co(ssh::connect_ssh(p, ctx));
        ASSERT_TRUE(r) << r.error().text();
        conn = ssh::SshConnection::create("", {}, *r);
        auto shell = std::make_shared<term::SshShell>();
        shell->connection = conn;
        term::register_session(*state, sid, std::make_shared<term::TerminalSession>(shell));
        policy::register_session_server(sid, "srv-1");
        m_app.manage(state);
        root = fs::path("/tmp") / ("vornik-edit-it-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        fs::create_directories(root);
        if (auto* pw = ::getpwnam(p.user.c_str())) ::chown(root.c_str(), pw->pw_uid, pw->pw_gid);
        // The edit copies live under $TMPDIR/vornik-<uid>; a folder of this test's own keeps
        // the counts below from seeing the copies of tests running beside it.
        if (const char* t = std::getenv("TMPDIR")) saved_tmpdir = t;
        private_tmp = fs::path("/tmp") / ("vornik-edit-tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter));
        fs::create_directories(private_tmp);
        ::setenv("TMPDIR", private_tmp.c_str(), 1);
    }
    void TearDown() override {
        files::stop_session_edit_watches(*state, sid);
        policy::take_session_server(sid);
        term::take_session(*state, sid);
        // Editors that never exit write their pids here; a test cut short by a failed
        // step must not leave them (or a reaper waiting for them) behind.
        {
            std::ifstream in((tmp / "pids").string());
            for (pid_t p; in >> p;) editors.push_back(p);
        }
        for (auto pid : editors) ::kill(pid, SIGKILL);
        std::error_code ec;
        if (!root.empty()) fs::remove_all(root, ec);
        if (saved_tmpdir) ::setenv("TMPDIR", saved_tmpdir->c_str(), 1);
        else ::unsetenv("TMPDIR");
        if (!private_tmp.empty()) fs::remove_all(private_tmp, ec);
        ActionLogTest::TearDown();
    }

    test::CommandAnswer call(std::string name, Json args) {
        args["sessionId"] = sid;
        return test::call_command(m_table, m_app, std::move(name), std::move(args), 60s);
    }
    // Runs a shell command on the server as the login user.
    void sh(const std::string& cmd) {
        auto r = run_co(ssh::run_remote_command(*conn->client, cmd));
        ASSERT_TRUE(r) << r.error().message();
        ASSERT_EQ(r->code, 0u) << cmd << ": " << r->stderr_text;
    }
    std::string server_text(const std::string& name) {
        std::ifstream in(root / name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::string path(const std::string& name) const { return (root / name).string(); }
    // A fake editor: a script of `body` with the copy's path as "$1".
    std::string editor(const std::string& body) {
        auto p = tmp.path() / ("editor-" + std::to_string(counter++) + ".sh");
        std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
        fs::permissions(p, fs::perms::owner_all);
        return p.string();
    }
    // The states sent for `remote`, in order.
    std::vector<std::string> states(const std::string& remote) {
        std::vector<std::string> out;
        for (auto& e : host.payloads("sftp-edit-status"))
            if (e["remotePath"] == remote) out.push_back(e["state"].get<std::string>());
        return out;
    }
    bool saw(const std::string& remote, const std::string& st) {
        return host.wait_until([&] {
            auto s = states(remote);
            return std::find(s.begin(), s.end(), st) != s.end();
        }, 30s);
    }
    Json last_event(const std::string& remote) {
        Json last;
        for (auto& e : host.payloads("sftp-edit-status"))
            if (e["remotePath"] == remote) last = e;
        return last;
    }
    std::vector<Json> records(const std::string& action) {
        std::vector<Json> out;
        for (auto& r : policy::action_log_list(std::nullopt))
            if (r["action"] == action) out.insert(out.begin(), r);  // newest come first
        return out;
    }
    // The edit folders this user has now.
    std::vector<fs::path> edit_folders() {
        std::vector<fs::path> out;
        const char* t = std::getenv("TMPDIR");
        fs::path base = fs::path(t && *t == '/' ? t : "/tmp") / ("vornik-" + std::to_string(::getuid())) / "vornik-edit";
        std::error_code ec;
        for (auto& e : fs::directory_iterator(base, ec)) out.push_back(e.path());
        return out;
    }

    std::optional<std::string> saved_tmpdir;
    fs::path private_tmp;
    static inline int counter = 0;
    const std::string sid = "5d1c2b3a-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
    DragScriptHost host;
    app::App m_app{host};
    std::shared_ptr<app::AppState> state = std::make_shared<app::AppState>(4);
    app::CommandTable m_table = commands::build_command_table();
    std::unique_ptr<test::Sshd> sshd;
    test::TempDir tmp;
    ssh::ConnectContext ctx;
    std::shared_ptr<ssh::SshConnection> conn;
    fs::path root;
    std::vector<pid_t> editors;
    std::string extra_config;
};

// Every command the server runs exits with 3 and says nothing.
class SilentFailures : public EditFiles {
protected:
    void SetUp() override {
        extra_config = "ForceCommand exit 3\n";
        EditFiles::SetUp();
    }
};

}  // namespace

TEST_P(EditFiles, ReadsAnswerTheirShapes) {
    sh("cd " + shell_quote(root.string()) +
       " && printf 'a\\r\\nb\\r\\n' > crlf.txt && printf 'x\\000y' > bin.dat && head -c 5242880 /dev/zero | tr '\\0' a > five"
       " && head -c 5242881 /dev/zero | tr '\\0' a > over && head -c 8388609 /dev/zero > huge && chmod 0640 crlf.txt");
    auto t = call("sftp_read_file", Json{{"remotePath", path("crlf.txt")}});
    ASSERT_TRUE(t.ok) << t.value;
    EXPECT_EQ(t.value["content"], "a\nb\n");
    EXPECT_EQ(t.value["eol"], "crlf");
    if (GetParam() == Backend::Sftp) {
        EXPECT_EQ(t.value["mode"], 0100640);
        EXPECT_GT(t.value["mtime"].get<std::uint64_t>(), 0u);
    } else {
        EXPECT_EQ(t.value["mode"], 420);
        EXPECT_EQ(t.value["mtime"], 0);
    }
    auto b = call("sftp_read_file", Json{{"remotePath", path("bin.dat")}});
    EXPECT_EQ(b.value["binary"], true);
    EXPECT_EQ(b.value["content"], "");
    EXPECT_EQ(call("sftp_read_file", Json{{"remotePath", path("five")}}).value["content"].get<std::string>().size(),
              5242880u);
    EXPECT_EQ(call("sftp_read_file", Json{{"remotePath", path("over")}}).value["tooLarge"], true);

    auto p = call("sftp_preview", Json{{"remotePath", path("bin.dat")}});
    ASSERT_TRUE(p.ok) << p.value;
    EXPECT_EQ(p.value, (Json{{"kind", "bytes"}, {"size", 3}, {"base64", base64_encode(std::string("x\0y", 3))}}));
    EXPECT_EQ(call("sftp_preview", Json{{"remotePath", path("huge")}}).value,
              (Json{{"kind", "tooLarge"}, {"size", 8388609}}));
    auto missing = call("sftp_preview", Json{{"remotePath", path("gone")}});
    EXPECT_FALSE(missing.ok);
    if (GetParam() == Backend::Shell) {
        // The shell's own words about the missing file, not an empty text.
        EXPECT_NE(missing.value.get<std::string>().find("gone"), std::string::npos) << missing.value;
    }
    EXPECT_TRUE(records("file.save").empty());
}

TEST_P(EditFiles, ARefusedSaveIsRecordedAsAFailure) {
    sh("printf 'one\\n' > " + shell_quote(path("s.txt")));
    auto first = call("sftp_read_file", Json{{"remotePath", path("s.txt")}});
    ASSERT_TRUE(first.ok);
    auto save = [&](std::uint64_t base) {
        return call("sftp_write_file", Json{{"remotePath", path("s.txt")},
                                            {"content", "два\n"},
                                            {"mode", first.value["mode"]},
                                            {"baseMtime", base},
                                            {"eol", "lf"}});
    };
    auto ok = save(first.value["mtime"].get<std::uint64_t>());
    ASSERT_TRUE(ok.ok) << ok.value;
    EXPECT_EQ(ok.value["ok"], true);
    EXPECT_EQ(server_text("s.txt"), "два\n");
    if (GetParam() != Backend::Sftp) return;  // the shell save has no conflict check
    sh("touch -d @" + std::to_string(ok.value["mtime"].get<std::uint64_t>() / 1000 + 100) + " " + shell_quote(path("s.txt")));
    auto refused = save(ok.value["mtime"].get<std::uint64_t>());
    ASSERT_TRUE(refused.ok);
    EXPECT_EQ(refused.value, (Json{{"conflict", true}, {"ok", false}}));
    auto saves = records("file.save");
    ASSERT_EQ(saves.size(), 2u);
    EXPECT_EQ(saves[0]["detail"], (Json{{"path", path("s.txt")}, {"bytes", 7}}));
    EXPECT_EQ(saves[0]["ok"], true);
    EXPECT_EQ(saves[1]["ok"], false);
    EXPECT_EQ(saves[1]["error"], "файл на сервере изменился - не сохранено");
    auto overwrite = save(0);
    EXPECT_EQ(overwrite.value["ok"], true);
}

TEST_P(EditFiles, ComparesRemoteAndLocalSides) {
    sh("cd " + shell_quote(root.string()) + " && printf 'a\\r\\nb\\r\\n' > crlf.txt && printf 'x\\000y' > bin.dat");
    tmp.write("lf.txt", "a\nb\n");
    tmp.write("bin.dat", std::string("x\0y", 3));
    tmp.write("big", std::string(5242881, 'a'));
    tmp.write("latin", "caf\xe9\n");
    auto local = [&](const char* name) { return Json{{"path", (tmp / name).string()}}; };
    auto remote = [&](const char* name) { return Json{{"sessionId", sid}, {"path", path(name)}}; };
    auto d = test::call_command(m_table, m_app, "tools_diff", Json{{"a", remote("crlf.txt")}, {"b", local("lf.txt")}}, 60s);
    ASSERT_TRUE(d.ok) << d.value;
    // The remote text arrives with LF breaks already: the texts are the same.
    EXPECT_EQ(d.value["same"], true);
    EXPECT_EQ(d.value["a"], "сервер: " + path("crlf.txt"));
    auto bin = test::call_command(m_table, m_app, "tools_diff", Json{{"a", remote("bin.dat")}, {"b", local("bin.dat")}}, 60s);
    ASSERT_TRUE(bin.ok) << bin.value;
    EXPECT_EQ(bin.value["binary"], true);
    EXPECT_EQ(bin.value["same"], true);
    auto big = test::call_command(m_table, m_app, "tools_diff", Json{{"a", local("big")}, {"b", local("lf.txt")}}, 60s);
    EXPECT_EQ(big.value, "Файл " + (tmp / "big").string() + " слишком большой для сравнения");
    auto latin = test::call_command(m_table, m_app, "tools_diff", Json{{"a", local("latin")}, {"b", local("lf.txt")}}, 60s);
    EXPECT_EQ(latin.value, "Не удалось прочитать " + (tmp / "latin").string() + ": текст не в кодировке UTF-8");
    auto gone = test::call_command(m_table, m_app, "tools_diff",
                                   Json{{"a", Json{{"sessionId", "nope"}, {"path", "/x"}}}, {"b", local("lf.txt")}}, 60s);
    EXPECT_EQ(gone.value, "Сессия не подключена");
}

TEST_P(EditFiles, TheEditorsSaveIsUploaded) {
    sh("printf 'start\\n' > " + shell_quote(path("conf")));
    // Appends a marker, saves again a second later, and exits.
    set_editor(editor("printf 'marker\\n' >> \"$1\"; sleep 1; printf 'again\\n' >> \"$1\""));
    auto r = call("sftp_edit", Json{{"remotePath", path("conf")}});
    ASSERT_TRUE(r.ok) << r.value;
    ASSERT_TRUE(host.wait_until([&] { return server_text("conf") == "start\nmarker\nagain\n"; }, 30s)) << server_text("conf");
    ASSERT_TRUE(saw(path("conf"), "synced"));
    EXPECT_EQ(states(path("conf")).front(), "opened");
    EXPECT_FALSE(records("file.edit.upload").empty());
    EXPECT_EQ(records("file.edit").size(), 1u);
    auto folders = edit_folders();
    ASSERT_FALSE(folders.empty());
    // Stopped with nothing pending: the copy goes.
    auto before = edit_folders().size();
    ASSERT_TRUE(call("sftp_edit_stop", Json{{"remotePath", path("conf")}}).ok);
    EXPECT_EQ(last_event(path("conf"))["state"], "stopped");
    EXPECT_TRUE(host.wait_until([&] { return edit_folders().size() == before - 1; }, 30s));
}

TEST_P(EditFiles, AServerSideChangeIsAConflictAndTheCopyIsKept) {
    if (GetParam() == Backend::Shell) GTEST_SKIP() << "times are whole seconds either way; one backend is enough";
    sh("printf 'start\\n' > " + shell_quote(path("c.txt")));
    auto flag = (tmp / "go").string();
    set_editor(editor("while [ ! -e " + shell_quote(flag) + " ]; do sleep 0.05; done; printf 'mine\\n' >> \"$1\""));
    ASSERT_TRUE(call("sftp_edit", Json{{"remotePath", path("c.txt")}}).ok);
    sh("printf 'theirs\\n' > " + shell_quote(path("c.txt")) + " && touch -d @$(( $(date +%s) + 100 )) " +
       shell_quote(path("c.txt")));
    std::ofstream(flag) << "";
    ASSERT_TRUE(saw(path("c.txt"), "conflict"));
    auto e = last_event(path("c.txt"));
    EXPECT_TRUE(e["error"].get<std::string>().starts_with("файл на сервере изменился - ваша правка не залита")) << e;
    EXPECT_EQ(server_text("c.txt"), "theirs\n");
    ASSERT_TRUE(call("sftp_edit_stop", Json{{"remotePath", path("c.txt")}}).ok);
    ASSERT_TRUE(host.wait_until([&] { return last_event(path("c.txt"))["state"] == "error"; }, 30s));
    auto kept = last_event(path("c.txt"))["error"].get<std::string>();
    const std::string prefix = "слежка остановлена, незалитая правка сохранена: ";
    ASSERT_TRUE(kept.starts_with(prefix)) << kept;
    std::ifstream in(kept.substr(prefix.size()));
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "start\nmine\n");
}

TEST_P(EditFiles, AnEditorThatNeverExitsEndsWithStopReEditAndClose) {
    if (GetParam() == Backend::Shell) GTEST_SKIP() << "the watch does not depend on the backend";
    sh("printf 'x\\n' > " + shell_quote(path("w")));
    auto pids = (tmp / "pids").string();
    set_editor(editor("echo $$ >> " + shell_quote(pids) + "; exec sleep 600"));
    auto start = edit_folders().size();
    auto started = [&] {
        std::ifstream in(pids);
        std::size_t n = 0;
        for (pid_t p; in >> p;) ++n;
        return n;
    };
    auto remember_editors = [&] {
        std::ifstream in(pids);
        for (pid_t p; in >> p;) editors.push_back(p);
    };
    ASSERT_TRUE(call("sftp_edit", Json{{"remotePath", path("w")}}).ok);
    ASSERT_TRUE(host.wait_until([&] { return started() == 1 && edit_folders().size() == start + 1; }, 30s));
    // Opened again: a new copy, and the first watch ends and removes its own. The answer
    // comes before the editor runs, so the count alone could be the old copy still there.
    ASSERT_TRUE(call("sftp_edit", Json{{"remotePath", path("w")}}).ok);
    ASSERT_TRUE(host.wait_until([&] { return started() == 2 && edit_folders().size() == start + 1; }, 30s));
    // The session's end stops it without an event.
    host.clear();
    term::term_hooks().stop_edit_watches(*state, sid);
    EXPECT_TRUE(host.wait_until([&] { return edit_folders().size() == start; }, 30s));
    EXPECT_TRUE(states(path("w")).empty());
    remember_editors();
    EXPECT_EQ(editors.size(), 2u);
    // A stop for a file nobody watches still answers and says "stopped".
    ASSERT_TRUE(call("sftp_edit_stop", Json{{"remotePath", path("w")}}).ok);
    EXPECT_EQ(states(path("w")), std::vector<std::string>{"stopped"});
}

TEST_P(EditFiles, RefusalsOfTheEditStart) {
    sh("printf 'x\\n' > " + shell_quote(path("f")) + " && printf 'x' > " + shell_quote(path("a\tb")));
    set_editor("/nonexistent/editor");
    auto r = call("sftp_edit", Json{{"remotePath", path("f")}});
    EXPECT_EQ(r.value, "не удалось запустить редактор «/nonexistent/editor»: No such file or directory (os error 2)");
    set_editor("/bin/true --wait");
    auto args = call("sftp_edit", Json{{"remotePath", path("f")}});
    EXPECT_TRUE(args.value.get<std::string>().starts_with("не удалось запустить редактор «/bin/true --wait»: ")) << args.value;
    // A name this file system could hold but a tab in it is refused before anything is made.
    set_editor("/nonexistent/editor");
    auto control = call("sftp_edit", Json{{"remotePath", path("a\tb")}});
    EXPECT_EQ(control.value, "не могу сохранить для правки: имя «a\tb» содержит управляющий символ");
    auto fails = records("file.edit");
    ASSERT_EQ(fails.size(), 3u);
    EXPECT_EQ(fails[2]["ok"], false);
    EXPECT_TRUE(host.payloads("sftp-edit-status").empty());
}

// Without local terminals the program in `externalEditor` (here a shell) does not run:
// the default opener, found on the search path, gets the copy instead.
TEST_P(EditFiles, WithoutLocalTerminalsOnlyTheDefaultOpenerRuns) {
    sh("printf 'x\\n' > " + shell_quote(path("f")));
    test::TempDir bin;
    const auto opened = (tmp / "opener-ran").string(), edited = (tmp / "editor-ran").string();
    {
        // The line goes in beside the mark and is renamed onto it: a mark that a shell's `>`
        // had made but not yet written was read empty on a busy machine.
        std::ofstream(bin / "xdg-open") << "#!/bin/sh\necho \"$1\" > " << shell_quote(opened + ".part")
                                        << " && mv " << shell_quote(opened + ".part") << " " << shell_quote(opened) << "\n";
        fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    }
    std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (bin.path().string() + ":" + saved_path).c_str(), 1);
    policy::AdminPolicy closed;
    closed.forbid_local_terminal = true;
    policy::testing::override_admin_policy(closed);
    set_editor(editor("echo ran > " + shell_quote(edited)));
    auto r = call("sftp_edit", Json{{"remotePath", path("f")}});
    policy::testing::override_admin_policy(std::nullopt);
    ::setenv("PATH", saved_path.c_str(), 1);
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_TRUE(eventually([&] { return fs::exists(opened); }));
    EXPECT_FALSE(fs::exists(edited));
    std::ifstream in(opened);
    std::string copy;
    std::getline(in, copy);
    EXPECT_TRUE(copy.ends_with("/f")) << copy;
}

INSTANTIATE_TEST_SUITE_P(Backends, EditFiles, ::testing::Values(Backend::Sftp, Backend::Shell),
                         [](const auto& info) { return info.param == Backend::Sftp ? "Sftp" : "Shell"; });

TEST_P(EditFiles, FolderComparisonPlansTheUpload) {
    test::TempDir local;
    local.write("same.txt", "12345");
    local.write("changed.txt", "longer text");
    local.write("new.txt", "n");
    fs::create_directories(local / "sub");
    local.write("sub/deep.txt", "d");
    fs::create_symlink(local / "sub", local / "dirlink");
    auto d = shell_quote(root.string());
    sh("cd " + d + " && printf 12345 > same.txt && printf short > changed.txt && printf r > only.txt && mkdir -p sub empty"
       " && printf d > sub/deep.txt && ln -s sub rlink");
    // Equal times for the files meant to be the same.
    for (auto* n : {"same.txt", "sub/deep.txt"}) {
        struct stat st {};
        ASSERT_EQ(::stat((local / n).c_str(), &st), 0);
        sh("touch -d @" + std::to_string(st.st_mtim.tv_sec) + " " + shell_quote(path(n)));
    }
    auto plan = call("sftp_compare", Json{{"localDir", local.path().string() + "/"}, {"remoteDir", root.string()}});
    ASSERT_TRUE(plan.ok) << plan.value;
    std::vector<std::string> items;
    for (auto& i : plan.value["items"]) items.push_back(i["kind"].get<std::string>() + " " + i["rel"].get<std::string>());
    bool known = GetParam() == Backend::Sftp;
    EXPECT_EQ(plan.value["timeKnown"], known);
    const std::vector<std::string> with_times{"changed changed.txt", "new new.txt", "remoteOnly only.txt",
                                              "same same.txt", "same sub/deep.txt"};
    const std::vector<std::string> by_size{"changed changed.txt", "new new.txt", "unsure same.txt", "unsure sub/deep.txt",
                                           "remoteOnly only.txt"};
    EXPECT_EQ(items, known ? with_times : by_size);
    EXPECT_EQ(plan.value["remoteDirs"], (Json{"empty", "sub"}));
    EXPECT_EQ(plan.value["localRoot"], local.path().string() + "/");
    EXPECT_EQ(plan.value["refused"], (Json{{{"rel", "dirlink"}, {"why", "локально: ссылка на каталог - внутрь не заходим"}},
                                           {{"rel", "rlink"}, {"why", "ссылка на сервере - не сравниваем"}}}));
    auto none = call("sftp_compare", Json{{"localDir", (local / "new.txt").string()}, {"remoteDir", root.string()}});
    EXPECT_EQ(none.value, "Локальной папки «" + (local / "new.txt").string() + "» нет");
}

TEST_P(SilentFailures, APreviewWhoseCountFailsSilentlySaysHowItEnded) {
    auto p = call("sftp_preview", Json{{"remotePath", "/etc/hostname"}});
    EXPECT_FALSE(p.ok);
    EXPECT_EQ(p.value, "Команда завершилась с кодом 3");
}

INSTANTIATE_TEST_SUITE_P(Shell, SilentFailures, ::testing::Values(Backend::Shell));

namespace {

// Drag-outs save into the Downloads of a home folder of the test's own.
class DragOut : public EditFiles {
protected:
    void SetUp() override {
        EditFiles::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        if (const char* h = std::getenv("HOME")) saved_home = h;
        if (const char* x = std::getenv("XDG_CONFIG_HOME")) saved_xdg = x;
        fs::create_directories(home / "Downloads");
        ::setenv("HOME", home.path().c_str(), 1);
        ::unsetenv("XDG_CONFIG_HOME");
    }
    void TearDown() override {
        if (saved_home) ::setenv("HOME", saved_home->c_str(), 1);
        if (saved_xdg) ::setenv("XDG_CONFIG_HOME", saved_xdg->c_str(), 1);
        EditFiles::TearDown();
    }
    fs::path downloads() const { return home / "Downloads"; }
    fs::path drag_root() const { return private_tmp / ("vornik-" + std::to_string(::getuid())) / "vornik-dnd"; }
    std::vector<fs::path> drag_folders() const {
        std::vector<fs::path> out;
        std::error_code ec;
        for (auto& e : fs::directory_iterator(drag_root(), ec)) out.push_back(e.path());
        return out;
    }
    std::string local_text(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // The drag-out's record once its downloads have ended.
    Json drag_record(std::size_t nth = 0) {
        Json found;
        eventually([&] {
            auto r = records("file.download");
            if (r.size() <= nth) return false;
            found = r[nth];
            return true;
        });
        return found;
    }
    bool sftp() const { return GetParam() == Backend::Sftp; }

    test::TempDir home;
    std::optional<std::string> saved_home, saved_xdg;
};

}  // namespace

TEST_P(DragOut, WithTheButtonUpTheFileLandsInDownloadsBesideATakenName) {
    sh("cd " + shell_quote(root.string()) + " && printf fresh > report.txt");
    std::ofstream(downloads() / "report.txt") << "already here";
    auto r = call("sftp_drag_out", Json{{"remotePaths", {path("report.txt")}}});
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_EQ(r.value, Json(nullptr));
    auto rec = drag_record();
    // Small or not (without SFTP nothing is small and the file goes straight to
    // Downloads), the taken name is never replaced.
    ASSERT_TRUE(eventually([&] { return fs::exists(downloads() / "report (1).txt"); }));
    EXPECT_EQ(local_text(downloads() / "report (1).txt"), "fresh");
    EXPECT_EQ(local_text(downloads() / "report.txt"), "already here");
    EXPECT_EQ(rec["detail"]["via"], "drag");
    EXPECT_EQ(rec["detail"]["count"], 1);
    EXPECT_EQ(rec["detail"]["remotePaths"], Json{path("report.txt")});
    // A small selection went through a drag folder, which the save removed; without
    // SFTP nothing counts as small and the download went straight to Downloads.
    if (sftp()) {
        EXPECT_EQ(fs::path(rec["detail"]["localDir"].get<std::string>()).parent_path(), drag_root());
        EXPECT_TRUE(eventually([&] { return drag_folders().empty(); }));
    } else {
        EXPECT_EQ(rec["detail"]["localDir"], downloads().string());
    }
    EXPECT_TRUE(host.payloads("test:file-drag").empty());
}

TEST_P(DragOut, AHeldButtonDragsTheCopyAndOnlyANonDropSavesIt) {
    sh("cd " + shell_quote(root.string()) + " && printf one > a.txt");
    host.button_down = true;
    struct Case {
        bool hand_over, dropped;
        bool saved;
    };
    // Dropped: the copy stays for the receiver. Not dropped, or no hand-over: saved.
    const Case cases[] = {{true, true, false}, {true, false, true}, {false, true, true}};
    std::size_t n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(n);
        host.hand_over = c.hand_over;
        host.dropped = c.dropped;
        auto r = call("sftp_drag_out", Json{{"remotePaths", {path("a.txt")}}});
        ASSERT_TRUE(r.ok) << r.value;
        auto rec = drag_record(n);
        ++n;
        if (!sftp()) {
            // Nothing is small without SFTP: no drag, straight into Downloads.
            EXPECT_TRUE(host.payloads("test:file-drag").empty());
            EXPECT_EQ(rec["detail"]["localDir"], downloads().string());
            continue;
        }
        ASSERT_TRUE(host.wait_until([&] { return host.payloads("test:file-drag").size() == n; }, 30s));
        auto drag = host.payloads("test:file-drag").back();
        fs::path folder = rec["detail"]["localDir"].get<std::string>();
        EXPECT_EQ(drag["paths"], Json{fs::canonical(drag_root()).string() + "/" + folder.filename().string() + "/a.txt"});
        EXPECT_EQ(drag["label"], "main");
        EXPECT_EQ(drag["png"], (Json{32, 32}));
        EXPECT_EQ(fs::exists(folder), !c.saved);
    }
    if (sftp()) {
        EXPECT_TRUE(fs::exists(downloads() / "a.txt"));
        EXPECT_TRUE(fs::exists(downloads() / "a (1).txt"));
        EXPECT_FALSE(fs::exists(downloads() / "a (2).txt"));
        EXPECT_EQ(drag_folders().size(), 1u);  // the dropped one's
    } else {
        // Three drags straight into Downloads: three names, none replaced.
        EXPECT_EQ(local_text(downloads() / "a.txt"), "one");
        EXPECT_EQ(local_text(downloads() / "a (1).txt"), "one");
        EXPECT_EQ(local_text(downloads() / "a (2).txt"), "one");
    }
}

TEST_P(DragOut, FoldersAndMoreThan32MiBGoStraightToDownloads) {
    if (!sftp()) GTEST_SKIP() << "without SFTP every selection goes to Downloads (above)";
    auto d = shell_quote(root.string());
    sh("cd " + d + " && mkdir dir && printf x > dir/in.txt && truncate -s 16777216 half1 && truncate -s 16777216 half2"
       " && truncate -s 16777217 over");
    host.button_down = true;
    // Exactly 32 MiB is small: it is dragged.
    ASSERT_TRUE(call("sftp_drag_out", Json{{"remotePaths", {path("half1"), path("half2")}}}).ok);
    ASSERT_TRUE(host.wait_until([&] { return host.payloads("test:file-drag").size() == 1; }, 60s));
    EXPECT_EQ(host.payloads("test:file-drag")[0]["paths"].size(), 2u);
    // One byte more, or a folder, is not: no drag, whatever the button does.
    ASSERT_TRUE(call("sftp_drag_out", Json{{"remotePaths", {path("half1"), path("over")}}}).ok);
    ASSERT_TRUE(call("sftp_drag_out", Json{{"remotePaths", {path("dir")}}}).ok);
    ASSERT_TRUE(eventually([&] {
        return fs::exists(downloads() / "over") && fs::exists(downloads() / "half1") && fs::exists(downloads() / "dir" / "in.txt");
    }, 60s));
    drag_record(2);
    EXPECT_EQ(host.payloads("test:file-drag").size(), 1u);
    EXPECT_EQ(fs::file_size(downloads() / "over"), 16777217u);
}

// What goes straight into Downloads (a folder, a large file, anything without SFTP)
// takes a free name first: the user's own file and folder of the same names stay as
// they were, nothing is merged into the folder.
TEST_P(DragOut, StraightIntoDownloadsNothingIsReplacedOrMergedInto) {
    auto d = shell_quote(root.string());
    sh("cd " + d + " && mkdir photos && printf theirs > photos/a.jpg && printf new > photos/b.jpg && printf theirs > report.txt");
    fs::create_directories(downloads() / "photos");
    std::ofstream(downloads() / "photos" / "a.jpg") << "my photo";
    std::ofstream(downloads() / "report.txt") << "mine - only copy";
    // A folder in the selection makes it large: both go straight to Downloads.
    ASSERT_TRUE(call("sftp_drag_out", Json{{"remotePaths", {path("photos"), path("report.txt")}}}).ok);
    auto rec = drag_record();
    EXPECT_EQ(rec["detail"]["localDir"], downloads().string());
    ASSERT_TRUE(eventually([&] { return fs::exists(downloads() / "report (1).txt"); }));
    EXPECT_EQ(local_text(downloads() / "report.txt"), "mine - only copy");
    EXPECT_EQ(local_text(downloads() / "report (1).txt"), "theirs");
    EXPECT_EQ(local_text(downloads() / "photos" / "a.jpg"), "my photo");
    EXPECT_FALSE(fs::exists(downloads() / "photos" / "b.jpg"));
    EXPECT_EQ(local_text(downloads() / "photos (1)" / "a.jpg"), "theirs");
    EXPECT_EQ(local_text(downloads() / "photos (1)" / "b.jpg"), "new");
}

TEST_P(DragOut, OldDragFoldersGoAndRecentOnesStay) {
    sh("cd " + shell_quote(root.string()) + " && printf z > z.txt");
    // The private base is made as the program makes it (0700), or it is refused.
    ASSERT_TRUE(platform::private_temp_folder("vornik-dnd"));
    fs::create_directories(drag_root() / "two-days" / "inner");
    fs::create_directories(drag_root() / "an-hour");
    auto now = fs::file_time_type::clock::now();
    fs::last_write_time(drag_root() / "two-days", now - std::chrono::hours(48));
    fs::last_write_time(drag_root() / "an-hour", now - std::chrono::hours(1));
    ASSERT_TRUE(call("sftp_drag_out", Json{{"remotePaths", {path("z.txt")}}}).ok);
    drag_record();
    ASSERT_TRUE(eventually([&] { return fs::exists(downloads() / "z.txt"); }));
    EXPECT_FALSE(fs::exists(drag_root() / "two-days"));
    EXPECT_TRUE(fs::exists(drag_root() / "an-hour"));
}

TEST_P(DragOut, RefusalsAndTheItemsCollected) {
    EXPECT_EQ(call("sftp_drag_out", Json{{"remotePaths", Json::array()}}).value, "Нечего перетаскивать");
    auto other = test::call_command(m_table, m_app, "sftp_drag_out",
                                    Json{{"sessionId", "no-such"}, {"remotePaths", {"/etc/hostname"}}}, 10s);
    EXPECT_EQ(other.value, "Сессия не подключена");
    // In the order asked; refused names, "/" and what was not downloaded are left out.
    test::TempDir folder;
    folder.write("b.txt", "b");
    folder.write("a.txt", "a");
    folder.write("bad\x01", "refused by the name rule");
    auto items = files::collect_drag_items({"/srv/b.txt", "/", "/srv/missing", "/srv/a.txt/", "/srv/bad\x01"}, folder.path());
    auto base = fs::canonical(folder.path()).string();
    EXPECT_EQ(items, (std::vector<std::string>{base + "/b.txt", base + "/a.txt"}));
}

INSTANTIATE_TEST_SUITE_P(Backends, DragOut, ::testing::Values(Backend::Sftp, Backend::Shell),
                         [](const auto& info) { return info.param == Backend::Sftp ? "Sftp" : "Shell"; });
