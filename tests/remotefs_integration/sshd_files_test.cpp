// Remote file access against Debian's sshd in four configurations: internal-sftp, the
// sftp-server program with requests denied, no SFTP at all (SCP and shell), and a
// subsystem that reads and never answers. Logged in as the /bin/sh user where one exists, so
// permissions mean something; the server's files are checked on this machine's disk.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "core/json.hpp"
#include "core/shell.hpp"
#include "harness/sshd.hpp"
#include "remotefs/backend.hpp"
#include "remotefs/listing.hpp"
#include "remotefs/operations.hpp"
#include "remotefs/save.hpp"
#include "remotefs/scp.hpp"
#include "remotefs/sftp_session.hpp"
#include "ssh/connect.hpp"
#include "ssh/connection.hpp"
#include "support/run_co.hpp"
#include "support/temp_dir.hpp"

using namespace vornik;
using namespace vornik::remotefs;
using namespace std::chrono_literals;
using vornik::test::run_co;
namespace fs = std::filesystem;

namespace {

enum class Config { Internal, Restricted, NoSftp, Silent };

std::string subsystem_of(Config c) {
    switch (c) {
    case Config::Internal: return "internal-sftp";
    case Config::Restricted: return "/usr/lib/openssh/sftp-server -P rename,remove,setstat,mkdir";
    case Config::NoSftp: return "";
    // Takes the subsystem and INIT and never answers; unlike a sleeping program it ends
    // when our channel closes, so no test run leaves a process behind.
    case Config::Silent: return "/usr/bin/cat >/dev/null";
    }
    return "";
}

class Server {
public:
    explicit Server(Config c, std::string extra_config = {}) {
        test::SshdOptions o;
        o.sftp_subsystem = subsystem_of(c);
        o.extra_config = std::move(extra_config);
        sshd = test::Sshd::start(o);
        if (!sshd) return;
        ctx = test::accepting_context(tmp);
        auto p = test::key_login(*sshd);
        if (sshd->password_user()) {
            // sshd reads the harness's key file as the user, who cannot: a password then.
            p.user = *sshd->password_user();
            p.auth = ssh::AuthType::Password;
            p.auth_type_text = "password";
            p.password = ssh::Secret("vornik-test-pw");
        }
        user = p.user;
        auto r = run_co(ssh::connect_ssh(p, ctx));
        if (!r) {
            ADD_FAILURE() << r.error().text();
            return;
        }
        conn = ssh::SshConnection::create("", {}, *r);
        // A work folder owned by the login user.
        root = fs::path("/tmp") / ("vornik-rfs-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        fs::create_directories(root);
        if (auto* pw = ::getpwnam(user.c_str())) ::chown(root.c_str(), pw->pw_uid, pw->pw_gid);
    }
    ~Server() {
        std::error_code ec;
        if (!root.empty()) {
            // Undo the permission cases first so the folder can go.
            for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
                 it != fs::recursive_directory_iterator(); it.increment(ec))
                if (!it->is_symlink()) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
            fs::remove_all(root, ec);
        }
    }
    bool ok() const { return sshd && conn; }
    bool non_root() const { return user != "root"; }
    // Runs a shell command as the login user; fails the test on a non-zero status.
    std::string sh(const std::string& cmd) {
        auto r = run_co(ssh::run_remote_command(*conn->client, cmd));
        if (!r) {
            ADD_FAILURE() << r.error().message();
            return {};
        }
        EXPECT_EQ(r->code, 0u) << cmd << ": " << r->stderr_text;
        return r->stdout_text;
    }
    std::string dir() const { return root.string(); }

    static inline int counter = 0;
    std::unique_ptr<test::Sshd> sshd;
    test::TempDir tmp;
    ssh::ConnectContext ctx;
    std::shared_ptr<ssh::SshConnection> conn;
    std::string user;
    fs::path root;
};

#define START(config, ...)                                                         \
    Server srv(config __VA_OPT__(, ) __VA_ARGS__);                                  \
    if (!srv.sshd) {                                                               \
        if (test::under_ci()) FAIL() << "sshd could not start";                    \
        GTEST_SKIP() << "sshd not available";                                      \
    }                                                                              \
    ASSERT_TRUE(srv.ok())

std::string text_of(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string err(const Result<Unit>& r) { return r ? std::string("ok") : r.error().message(); }

}  // namespace

TEST(RemoteFiles, ProbeChoosesPerConfigurationAndKeepsTheChoice) {
    for (auto [config, want] : {std::pair{Config::Internal, FileBackend::Sftp}, std::pair{Config::Restricted, FileBackend::Sftp},
                                std::pair{Config::NoSftp, FileBackend::Scp}}) {
        START(config);
        EXPECT_EQ(run_co(probe_file_backend(*srv.conn)), want) << subsystem_of(config);
        EXPECT_EQ(srv.conn->use_scp(), want == FileBackend::Scp);
        EXPECT_EQ(run_co(probe_file_backend(*srv.conn)), want);
    }
}

TEST(RemoteFiles, ASubsystemThatNeverAnswersEndsOnTheShellForGood) {
    START(Config::Silent);
    // The limit is injected short: this server never answers INIT at all.
    EXPECT_EQ(run_co(probe_file_backend(*srv.conn, 1500ms)), FileBackend::Scp);
    EXPECT_EQ(srv.conn->use_scp(), true);
    // Later operations go straight to the shell: this one would wait the full limit otherwise.
    auto l = run_co(list_remote_dir(*srv.conn, srv.dir()));
    ASSERT_TRUE(l) << l.error().message();
    EXPECT_EQ(l->backend, FileBackend::Scp);
    // The starting folder is the home folder on both backends; the shell variant alone keeps "/".
    auto home = run_co(list_remote_dir(*srv.conn, "."));
    ASSERT_TRUE(home) << home.error().message();
    EXPECT_EQ(home->path, ::getpwnam(srv.user.c_str())->pw_dir);
    auto root = run_co(scp_list_dir(*srv.conn, "."));
    ASSERT_TRUE(root);
    EXPECT_EQ(root->path, "/");
}

// A connection the server holds full (MaxSessions): an SFTP session or a command asked for
// meanwhile gets the channel let go of just after, where the refusal used to end it at once
// (a transfer right after another one's sessions went met this under load); one that no
// channel makes room for still ends with the server's refusal.
TEST(RemoteFiles, AFullConnectionsNextSessionWaitsForAChannelLetGo) {
    START(Config::Internal, "MaxSessions 2\n");
    auto a = run_co(open_sftp_session(*srv.conn));
    auto b = run_co(open_sftp_session(*srv.conn));
    ASSERT_TRUE(a && b);
    Result<std::unique_ptr<SftpSession>> third = fail("");
    std::thread opener([&] { third = run_co(open_sftp_session(*srv.conn)); });
    std::this_thread::sleep_for(300ms);
    a->reset();
    opener.join();
    ASSERT_TRUE(third) << third.error().message();
    auto l = run_co((*third)->realpath("."));
    EXPECT_TRUE(l) << l.error().message();
    Result<ssh::ExecOutput> command = fail("");
    std::thread runner([&] { command = run_co(ssh::run_remote_command(*srv.conn->client, "echo room")); });
    std::this_thread::sleep_for(300ms);
    b->reset();
    runner.join();
    ASSERT_TRUE(command) << command.error().message();
    EXPECT_EQ(command->stdout_text, "room\n");

    // Full again, and nothing is let go.
    auto again = run_co(open_sftp_session(*srv.conn));
    ASSERT_TRUE(again) << again.error().message();
    const auto start = std::chrono::steady_clock::now();
    auto refused = run_co(open_sftp_session(*srv.conn));
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message().find("Channel opening failure"), std::string::npos) << refused.error().message();
    EXPECT_GE(std::chrono::steady_clock::now() - start, ssh::kRefusedSessionWait - 100ms);
}

TEST(RemoteFiles, OneTreeListsAlikeOnBothBackends) {
    START(Config::Internal);
    auto d = srv.dir();
    auto q = [&](const std::string& n) { return shell_quote(d + "/" + n); };
    srv.sh("cd " + shell_quote(d) + " && mkdir sub 'it'\"'\"'s $x' && printf 12345 > -lead && printf ab > 'a -> b' && "
           "printf 1 > Big && ln -s sub to-dir && ln -s missing broken && ln -s -- -lead to-file && chmod 0751 sub");
    (void)q;
    auto sftp = run_co(list_remote_dir(*srv.conn, d));
    ASSERT_TRUE(sftp) << sftp.error().message();
    auto shell = run_co(scp_list_dir(*srv.conn, d));
    ASSERT_TRUE(shell) << shell.error().message();
    EXPECT_EQ(sftp->path, d);
    EXPECT_EQ(shell->path, d);
    std::vector<std::string> names;
    for (auto& e : sftp->entries) names.push_back(e.name);
    EXPECT_EQ(names, (std::vector<std::string>{"it's $x", "sub", "-lead", "Big", "a -> b", "broken", "to-dir", "to-file"}));
    auto find = [](const RemoteListing& l, const std::string& n) -> const RemoteEntry* {
        for (auto& e : l.entries)
            if (e.name == n) return &e;
        return nullptr;
    };
    ASSERT_EQ(shell->entries.size(), sftp->entries.size());
    for (auto& e : sftp->entries) {
        auto* s = find(*shell, e.name);
        ASSERT_TRUE(s) << e.name;
        EXPECT_EQ(s->type, e.type) << e.name;
        EXPECT_EQ(s->mode, e.mode & 0777) << e.name;
        if (e.type != "link") EXPECT_EQ(s->size, e.size) << e.name;
        EXPECT_EQ(s->target, e.target) << e.name;
        EXPECT_EQ(s->mtime, 0u);
        if (e.type == "link") EXPECT_EQ(s->link_type, "file");
    }
    EXPECT_EQ(find(*sftp, "to-dir")->link_type, "dir");
    EXPECT_EQ(find(*sftp, "to-file")->link_type, "file");
    EXPECT_EQ(find(*sftp, "broken")->link_type, "broken");
    EXPECT_EQ(find(*sftp, "broken")->target, "missing");
    EXPECT_EQ(find(*sftp, "sub")->mode, 040751u);
    EXPECT_GT(find(*sftp, "Big")->mtime, 0u);
    // The starting folder, a relative path and a file as the folder.
    auto home = run_co(list_remote_dir(*srv.conn, ""));
    ASSERT_TRUE(home) << home.error().message();
    EXPECT_EQ(home->path, ::getpwnam(srv.user.c_str())->pw_dir);
    auto rel = run_co(scp_list_dir(*srv.conn, "etc"));
    EXPECT_EQ(rel.error().message(), "Ожидался абсолютный удалённый путь, получен «etc»");
    auto file = run_co(list_remote_dir(*srv.conn, d + "/Big"));
    ASSERT_FALSE(file);
    EXPECT_NE(file.error().message().find(": "), std::string::npos) << file.error().message();  // OPENDIR's own status
    auto through = run_co(list_remote_dir(*srv.conn, d + "/to-dir"));
    ASSERT_TRUE(through);
    EXPECT_EQ(through->path, d + "/sub");
    auto missing = run_co(list_remote_dir(*srv.conn, d + "/nope"));
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().message().starts_with("No such file: ")) << missing.error().message();
}

namespace {

// Names the old ls parse merged, cut or made up: trailing blanks, an arrow in a file's
// name, a tab, a line feed followed by a whole forged ls line, a name that is no UTF-8.
struct OddNames {
    std::string forged = "nl\n-rw-r--r-- 1 0 0 5 Jan  1 00:00 passwd";
    void make(Server& srv) const {
        auto d = srv.dir();
        std::ofstream(d + "/report.txt") << "mine - only copy";
        std::ofstream(d + "/report.txt ") << "theirs";
        std::ofstream(d + "/x -> y") << "arrow";
        std::ofstream(d + "/tab\tx") << "tab";
        std::ofstream(d + "/" + forged) << "forged";
        std::ofstream(d + "/caf\xE9") << "latin-1";
        fs::create_directory(d + "/sub");
        fs::create_symlink("sub", d + "/to -> dir");
        if (auto* pw = ::getpwnam(srv.user.c_str()))
            for (auto& e : fs::directory_iterator(d)) ::lchown(e.path().c_str(), pw->pw_uid, pw->pw_gid);
    }
};

// A folder of links standing for the tools a server offers: BusyBox's applets, or GNU
// ls alone; the listing's commands then find only those on their PATH.
std::string tool_folder(const fs::path& at, const std::vector<std::pair<std::string, std::string>>& tools) {
    fs::create_directories(at);
    for (auto& [name, target] : tools) fs::create_symlink(target, at / name);
    for (fs::path p = at; p != p.parent_path() && p != "/tmp"; p = p.parent_path())
        fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                               fs::perms::others_exec);
    return "SetEnv PATH=" + at.string() + "\n";
}

const RemoteEntry* named(const RemoteListing& l, const std::string& n) {
    for (auto& e : l.entries)
        if (e.name == n) return &e;
    return nullptr;
}

}  // namespace

// Every form the listing command can take keeps each exact name byte for byte, marks
// what it cannot read, and an operation on one name never reaches its near twin.
TEST(RemoteFiles, TheShellListingKeepsEveryNameOrSaysItCannot) {
    test::TempDir tools;
    const std::string busybox = "/usr/bin/busybox";
    struct Form {
        const char* what;
        std::string extra;
        bool exact;  // the GNU and BusyBox forms read every name; ls alone does not
        std::string find;  // where the server's find is, as its shell says
    };
    std::vector<Form> forms{{"GNU find", "", true, "/usr/bin/find\n"}};
    if (fs::exists(busybox))
        forms.push_back({"BusyBox", tool_folder(tools.path() / "busybox", {{"find", busybox}, {"stat", busybox}, {"ls", busybox},
                                                                           {"readlink", busybox}, {"sh", busybox},
                                                                           {"rm", busybox}, {"mv", busybox}}),
                         true, (tools.path() / "busybox" / "find\n").string()});
    forms.push_back({"ls alone", tool_folder(tools.path() / "ls-only", {{"ls", "/bin/ls"}, {"rm", "/bin/rm"}, {"mv", "/bin/mv"}}),
                     false, ""});
    const OddNames odd;
    for (const auto& form : forms) {
        SCOPED_TRACE(form.what);
        START(Config::NoSftp, form.extra);
        auto where = run_co(ssh::run_remote_command(*srv.conn->client, "command -v find"));
        ASSERT_TRUE(where);
        ASSERT_EQ(where->stdout_text, form.find);
        odd.make(srv);
        auto d = srv.dir();
        auto l = run_co(scp_list_dir(*srv.conn, d));
        ASSERT_TRUE(l) << l.error().message();
        std::vector<std::string> exact, unreadable;
        for (auto& e : l->entries) (e.unreadable ? unreadable : exact).push_back(e.name);
        std::sort(exact.begin(), exact.end());
        const std::string mark(kUnreadableMark);
        if (form.exact) {
            EXPECT_EQ(exact, (std::vector<std::string>{odd.forged, "report.txt", "report.txt ", "sub", "tab\tx", "to -> dir",
                                                        "x -> y"}));
            EXPECT_EQ(unreadable, std::vector<std::string>{"caf\xEF\xBF\xBD" + mark});
            ASSERT_NE(named(*l, "to -> dir"), nullptr);
            EXPECT_EQ(named(*l, "to -> dir")->target, "sub");
        } else {
            EXPECT_EQ(exact, (std::vector<std::string>{"report.txt", "report.txt ", "sub", "x -> y"}));
            std::sort(unreadable.begin(), unreadable.end());
            EXPECT_EQ(unreadable, (std::vector<std::string>{"caf?" + mark, "nl?-rw-r--r-- 1 0 0 5 Jan  1 00:00 passwd" + mark,
                                                            "tab?x" + mark, "to -> dir -> sub" + mark}));
        }
        ASSERT_NE(named(*l, "report.txt "), nullptr);
        ASSERT_NE(named(*l, "x -> y"), nullptr);
        EXPECT_EQ(named(*l, "report.txt ")->size, 6u);
        EXPECT_EQ(named(*l, "x -> y")->type, "file");
        EXPECT_EQ(named(*l, "passwd"), nullptr);
        // The twin with the blank goes; the user's only copy stays.
        ASSERT_EQ(err(run_co(remove_remote_path(*srv.conn, d + "/report.txt ", false))), "ok");
        EXPECT_EQ(text_of(d + "/report.txt"), "mine - only copy");
        EXPECT_FALSE(fs::exists(d + "/report.txt "));
        // What could not be read is refused by the operations, and nothing changes.
        for (auto& name : unreadable) {
            EXPECT_EQ(err(run_co(remove_remote_path(*srv.conn, d + "/" + name, false))), "Недопустимый символ в удалённом пути");
            EXPECT_EQ(err(run_co(rename_remote_path(*srv.conn, d + "/" + name, d + "/renamed"))),
                      "Недопустимый символ в удалённом пути");
        }
        EXPECT_TRUE(fs::exists(d + "/caf\xE9"));
        EXPECT_TRUE(fs::exists(d + "/tab\tx"));
        EXPECT_FALSE(fs::exists(d + "/renamed"));
        // The listing of an unreadable folder is an error with ls's own words.
        if (srv.non_root()) {
            fs::create_directory(d + "/closed");
            if (auto* pw = ::getpwnam(srv.user.c_str())) ::chown((d + "/closed").c_str(), pw->pw_uid, pw->pw_gid);
            fs::permissions(d + "/closed", fs::perms(0300));
            auto closed = run_co(scp_list_dir(*srv.conn, d + "/closed"));
            ASSERT_FALSE(closed);
            EXPECT_NE(closed.error().message().find("Permission denied"), std::string::npos) << closed.error().message();
        }
    }
}

// Over SFTP a name that is no UTF-8 cannot reach the interface exactly either: listed
// marked, the listing still one JSON text, and refused by the operations.
TEST(RemoteFiles, AnSftpNameThatIsNoUtf8IsListedMarkedAndRefused) {
    START(Config::Internal);
    OddNames{}.make(srv);
    auto d = srv.dir();
    auto l = run_co(list_remote_dir(*srv.conn, d));
    ASSERT_TRUE(l) << l.error().message();
    const std::string marked = "caf\xEF\xBF\xBD" + std::string(kUnreadableMark);
    auto* e = named(*l, marked);
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(e->unreadable);
    EXPECT_EQ(to_json(*l)["entries"].size(), l->entries.size());
    EXPECT_NO_THROW((void)to_compact_json(to_json(*l)));
    EXPECT_EQ(err(run_co(remove_remote_path(*srv.conn, d + "/" + marked, false))), "Недопустимый символ в удалённом пути");
    auto into = run_co(list_remote_dir(*srv.conn, d + "/" + marked));
    ASSERT_FALSE(into);
    EXPECT_EQ(into.error().message(), "Недопустимый символ в удалённом пути");
    EXPECT_TRUE(fs::exists(d + "/caf\xE9"));
    ASSERT_NE(named(*l, "report.txt "), nullptr);
    EXPECT_EQ(named(*l, "report.txt ")->size, 6u);
}

TEST(RemoteFiles, ManyLinksInFlightGiveTheOneByOneAnswers) {
    START(Config::Internal);
    auto d = srv.dir();
    srv.sh("cd " + shell_quote(d) + " && mkdir t && touch f && i=0; while [ $i -lt 150 ]; do "
           "case $((i % 3)) in 0) ln -s t d$i;; 1) ln -s f f$i;; 2) ln -s gone$i b$i;; esac; i=$((i+1)); done");
    auto l = run_co(list_remote_dir(*srv.conn, d));
    ASSERT_TRUE(l) << l.error().message();
    ASSERT_EQ(l->entries.size(), 152u);
    auto s = run_co(open_sftp_session(*srv.conn));
    ASSERT_TRUE(s);
    for (auto& e : l->entries) {
        if (e.type != "link") continue;
        auto full = join_remote(d, e.name);
        auto target = run_co((*s)->readlink(full));
        auto st = run_co((*s)->stat(full));
        EXPECT_EQ(e.target, target ? std::optional<std::string>(*target) : std::nullopt) << e.name;
        std::string kind = !st ? "broken" : (st->permissions && (*st->permissions & 0xF000) == 0x4000) ? "dir" : "file";
        EXPECT_EQ(e.link_type, kind) << e.name;
    }
}

TEST(RemoteFiles, NamesWithQuotesDollarsAndDashesOnBothBackends) {
    for (auto config : {Config::Internal, Config::NoSftp}) {
        START(config);
        auto d = srv.dir();
        for (std::string name : {"it's $x", "-lead", "a -> b"}) {
            auto p = d + "/" + name;
            ASSERT_EQ(err(run_co(make_remote_dir(*srv.conn, p))), "ok") << name;
            EXPECT_TRUE(fs::is_directory(p)) << name;
            ASSERT_EQ(err(run_co(chmod_remote_path(*srv.conn, p, 040750))), "ok") << name;
            EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms(0750)) << name;
            auto to = p + " renamed";
            ASSERT_EQ(err(run_co(rename_remote_path(*srv.conn, p, to))), "ok") << name;
            EXPECT_TRUE(fs::is_directory(to));
            EXPECT_FALSE(fs::exists(p));
            ASSERT_EQ(err(run_co(remove_remote_path(*srv.conn, to, true))), "ok") << name;
            EXPECT_FALSE(fs::exists(to));
        }
        auto mt = run_co(stat_remote_mtime(*srv.conn, d));
        ASSERT_TRUE(mt && *mt);
        EXPECT_EQ(**mt % 1000, 0u);
        auto gone = run_co(stat_remote_mtime(*srv.conn, d + "/nope"));
        if (config == Config::NoSftp) EXPECT_TRUE(gone && !*gone);
        else EXPECT_TRUE(!gone && gone.error().message().starts_with("No such file: "));
        // mkdir of an existing folder and of missing parents: the shell's -p differs.
        auto again = run_co(make_remote_dir(*srv.conn, d));
        auto deep = run_co(make_remote_dir(*srv.conn, d + "/x/y/z"));
        if (config == Config::NoSftp) {
            EXPECT_TRUE(again && deep);
        } else {
            EXPECT_FALSE(again);
            EXPECT_FALSE(deep);
        }
        EXPECT_EQ(err(run_co(rename_remote_path(*srv.conn, d, "rel"))), "Ожидался абсолютный удалённый путь, получен «rel»");
    }
}

TEST(RemoteFiles, TreeRemovalNeverEntersALinkedFolder) {
    for (auto config : {Config::Internal, Config::NoSftp}) {
        START(config);
        auto d = srv.dir();
        srv.sh("cd " + shell_quote(d) + " && mkdir -p keep/inner tree/a/b && touch keep/k keep/inner/i tree/a/b/f && "
               "ln -s ../keep tree/link && ln -s keep top-link");
        // A link given as a folder with a trailing slash is removed as the link.
        ASSERT_EQ(err(run_co(remove_remote_path(*srv.conn, d + "/top-link/", true))), "ok");
        EXPECT_FALSE(fs::exists(fs::symlink_status(d + "/top-link")));
        ASSERT_EQ(err(run_co(remove_remote_path(*srv.conn, d + "/tree/", true))), "ok");
        EXPECT_FALSE(fs::exists(d + "/tree"));
        EXPECT_TRUE(fs::exists(d + "/keep/k"));
        EXPECT_TRUE(fs::exists(d + "/keep/inner/i"));
        // A folder removed as a file fails on both.
        EXPECT_NE(err(run_co(remove_remote_path(*srv.conn, d + "/keep", false))), "ok");
        EXPECT_TRUE(fs::exists(d + "/keep/k"));
    }
}

TEST(RemoteFiles, TreeRemovalStopsBelowThirtyLevels) {
    START(Config::Internal);
    auto d = srv.dir();
    std::string deep = "t";
    for (int i = 0; i < 30; ++i) deep += "/l";
    srv.sh("cd " + shell_quote(d) + " && mkdir -p " + deep + " && cp -r t t2 && mkdir " + shell_quote(d + "/t2/" + deep.substr(2) + "/x"));
    EXPECT_EQ(err(run_co(remove_remote_path(*srv.conn, d + "/t", true))), "ok");
    EXPECT_FALSE(fs::exists(d + "/t"));
    auto r = run_co(remove_remote_path(*srv.conn, d + "/t2", true));
    EXPECT_EQ(err(r), "Слишком глубокая вложенность в «" + d + "/t2/" + deep.substr(2) + "/x» (больше 30 уровней) - удаление остановлено");
}

TEST(RemoteFiles, RenameOntoAnExistingNameIsRefusedOnBothBackends) {
    for (auto config : {Config::Internal, Config::NoSftp}) {
        START(config);
        auto d = srv.dir();
        srv.sh("cd " + shell_quote(d) + " && printf 1 > a && printf 2 > b && mkdir c && ln -s nowhere dangling");
        for (std::string to : {"b", "c", "dangling"}) {
            auto r = run_co(rename_remote_path(*srv.conn, d + "/a", d + "/" + to));
            EXPECT_FALSE(r) << to;
            if (config == Config::NoSftp) EXPECT_EQ(err(r), "на сервере уже есть «" + d + "/" + to + "»");
        }
        EXPECT_EQ(text_of(d + "/a"), "1");
        EXPECT_EQ(text_of(d + "/b"), "2");
        EXPECT_TRUE(fs::is_empty(d + "/c"));
    }
}

TEST(RemoteFiles, DeniedRequestsAndPermissionsAnswerTheServersStatus) {
    START(Config::Restricted);
    auto d = srv.dir();
    srv.sh("cd " + shell_quote(d) + " && printf x > f");
    EXPECT_EQ(err(run_co(make_remote_dir(*srv.conn, d + "/n"))), "Permission denied: Permission denied");
    EXPECT_EQ(err(run_co(rename_remote_path(*srv.conn, d + "/f", d + "/g"))), "Permission denied: Permission denied");
    EXPECT_EQ(err(run_co(remove_remote_path(*srv.conn, d + "/f", false))), "Permission denied: Permission denied");
    EXPECT_EQ(err(run_co(chmod_remote_path(*srv.conn, d + "/f", 0600))), "Permission denied: Permission denied");
    EXPECT_TRUE(fs::exists(d + "/f"));
    auto l = run_co(list_remote_dir(*srv.conn, d));
    ASSERT_TRUE(l) << l.error().message();
    EXPECT_EQ(l->entries.size(), 1u);
}

TEST(RemoteFiles, ReadOnlyFolderAndUnreadableFile) {
    for (auto config : {Config::Internal, Config::NoSftp}) {
        START(config);
        if (!srv.non_root()) GTEST_SKIP() << "permissions need a non-root login";
        auto d = srv.dir();
        srv.sh("cd " + shell_quote(d) + " && mkdir ro && printf s > ro/f && printf z > zero && chmod 0555 ro && chmod 0000 zero");
        EXPECT_NE(err(run_co(make_remote_dir(*srv.conn, d + "/ro/n"))), "ok");
        EXPECT_NE(err(run_co(remove_remote_path(*srv.conn, d + "/ro/f", false))), "ok");
        EXPECT_NE(err(run_co(remove_remote_path(*srv.conn, d + "/ro", true))), "ok");
        EXPECT_TRUE(fs::exists(d + "/ro/f"));
        if (config == Config::Internal)
            EXPECT_EQ(err(run_co(make_remote_dir(*srv.conn, d + "/ro/n"))), "Permission denied: Permission denied");
        // The owner may still change the bits of a file nobody can read.
        EXPECT_EQ(err(run_co(chmod_remote_path(*srv.conn, d + "/zero", 0640))), "ok");
        EXPECT_EQ(fs::status(d + "/zero").permissions() & fs::perms::all, fs::perms(0640));
        auto save = run_co(write_remote_text(*srv.conn, d + "/ro/new.txt", "x", "lf", 0, 0));
        EXPECT_FALSE(save);
        for (auto& e : fs::directory_iterator(d + "/ro")) EXPECT_EQ(e.path().filename(), "f");
    }
}

TEST(RemoteFiles, SavesReplaceSafelyOnBothBackends) {
    for (auto config : {Config::Internal, Config::NoSftp}) {
        START(config);
        auto d = srv.dir();
        srv.sh("cd " + shell_quote(d) + " && printf old > t.conf && chmod 0640 t.conf && mkdir folder && ln -s t.conf via");
        auto s = run_co(write_remote_text(*srv.conn, d + "/t.conf", "a\nb", "crlf", 0, 0));
        ASSERT_TRUE(s) << s.error().message();
        EXPECT_EQ((*s)["ok"], true);
        EXPECT_EQ(text_of(d + "/t.conf"), "a\r\nb");
        EXPECT_EQ(fs::status(d + "/t.conf").permissions() & fs::perms::all, fs::perms(0640));
        // Through the link, on both backends: the target changes and keeps its own bits
        // (not the link's 0777), the link stays.
        ASSERT_TRUE(run_co(write_remote_text(*srv.conn, d + "/via", "new", "lf", 0, 0)));
        EXPECT_TRUE(fs::is_symlink(d + "/via"));
        EXPECT_EQ(text_of(d + "/t.conf"), "new");
        EXPECT_EQ(fs::status(d + "/t.conf").permissions() & fs::perms::all, fs::perms(0640));
        const std::string before = text_of(d + "/t.conf");
        // Over a folder: refused with the shell's words, nothing created.
        auto f = run_co(write_remote_text(*srv.conn, d + "/folder", "x", "lf", 0, 0));
        ASSERT_FALSE(f);
        EXPECT_EQ(f.error().message(), "на сервере с этим именем каталог");
        EXPECT_TRUE(fs::is_directory(d + "/folder"));
        EXPECT_TRUE(fs::is_empty(d + "/folder"));
        std::vector<std::string> left;
        for (auto& e : fs::directory_iterator(d)) left.push_back(e.path().filename().string());
        std::sort(left.begin(), left.end());
        EXPECT_EQ(left, (std::vector<std::string>{"folder", "t.conf", "via"}));
        // A chain of links, relative through another folder, as sites-enabled holds them.
        srv.sh("cd " + shell_quote(d) + " && mkdir avail enabled && printf site > avail/site && chmod 0604 avail/site && "
               "ln -s ../avail/site enabled/hop && ln -s hop enabled/site");
        ASSERT_TRUE(run_co(write_remote_text(*srv.conn, d + "/enabled/site", "edited", "lf", 0, 0)));
        EXPECT_TRUE(fs::is_symlink(d + "/enabled/site"));
        EXPECT_TRUE(fs::is_symlink(d + "/enabled/hop"));
        EXPECT_EQ(text_of(d + "/avail/site"), "edited");
        EXPECT_EQ(fs::status(d + "/avail/site").permissions() & fs::perms::all, fs::perms(0604));
        for (auto& e : fs::directory_iterator(d + "/enabled")) EXPECT_EQ(e.path().filename().string().find(".vornik-"), std::string::npos);
        srv.sh("rm -r " + shell_quote(d + "/avail") + " " + shell_quote(d + "/enabled"));
        // A changed file is a conflict over SFTP and overwritten over SCP.
        auto mt = run_co(stat_remote_mtime(*srv.conn, d + "/t.conf"));
        ASSERT_TRUE(mt && *mt);
        auto c = run_co(write_remote_text(*srv.conn, d + "/t.conf", "late", "lf", **mt - 5000, 0));
        ASSERT_TRUE(c);
        if (config == Config::Internal) {
            EXPECT_EQ(*c, (Json{{"conflict", true}, {"ok", false}}));
            EXPECT_EQ(text_of(d + "/t.conf"), before);
        } else {
            EXPECT_EQ((*c)["mtime"], **mt - 5000);
            EXPECT_EQ(text_of(d + "/t.conf"), "late");
        }
        // A new file with a mode.
        ASSERT_TRUE(run_co(write_remote_text(*srv.conn, d + "/fresh", "", "lf", 0, 0100600)));
        EXPECT_EQ(fs::status(d + "/fresh").permissions() & fs::perms::all, fs::perms(0600));
        EXPECT_EQ(text_of(d + "/fresh"), "");
    }
}

TEST(RemoteFiles, ScpBothWays) {
    START(Config::NoSftp);
    auto d = srv.dir();
    std::string big(300000, 'q');
    for (std::size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<char>(i);
    std::size_t pos = 0;
    ByteSource src = [&](char* out, std::size_t max) -> Result<std::size_t> {
        std::size_t n = std::min(max, big.size() - pos);
        std::copy_n(big.data() + pos, n, out);
        pos += n;
        return n;
    };
    std::uint64_t last = 0;
    ProgressFn progress = [&](std::uint64_t done, std::uint64_t) { last = done; };
    CancelCheck go = [] { return true; };
    std::optional<std::uint64_t> when = 1000000000;
    auto up = run_co(scp_upload_reader(*srv.conn, d + "/it's", src, big.size(), 0644, when, go, progress));
    ASSERT_TRUE(up) << up.error().message();
    EXPECT_EQ(last, big.size());
    EXPECT_EQ(text_of(d + "/it's"), big);
    struct stat st{};
    ::stat((d + "/it's").c_str(), &st);
    EXPECT_EQ(st.st_mtime, 1000000000);
    auto back = run_co(scp_read_file(*srv.conn, d + "/it's", big.size()));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, big);
    auto small = run_co(scp_read_file(*srv.conn, d + "/it's", big.size() - 1));
    EXPECT_EQ(err(small ? Result<Unit>(Unit{}) : std::unexpected(small.error())),
              "SCP: файл " + std::to_string(big.size()) + " байт больше предела " + std::to_string(big.size() - 1) + " байт");
    auto missing = run_co(scp_read_file(*srv.conn, d + "/nope", 10));
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().message().starts_with("SCP: ожидали файл, получили «\x01")) << missing.error().message();
    // Into a local file: written as its part file, renamed when complete; a cancel or a
    // missing file leaves nothing behind.
    test::TempDir local;
    auto target = (local.path() / "deep" / "copy").string();
    auto down = run_co(scp_download_file(*srv.conn, d + "/it's", target, go, progress));
    ASSERT_TRUE(down) << down.error().message();
    EXPECT_EQ(*down, big.size());
    EXPECT_EQ(text_of(target), big);
    CancelCheck stop = [] { return false; };
    auto cancelled = run_co(scp_download_file(*srv.conn, d + "/it's", (local.path() / "c").string(), stop, progress));
    EXPECT_EQ(err(cancelled ? Result<Unit>(Unit{}) : std::unexpected(cancelled.error())), "Передача отменена");
    auto nothing = run_co(scp_download_file(*srv.conn, d + "/nope", (local.path() / "n").string(), go, progress));
    EXPECT_FALSE(nothing);
    std::vector<std::string> local_left;
    for (auto& e : fs::recursive_directory_iterator(local.path())) local_left.push_back(e.path().filename().string());
    std::sort(local_left.begin(), local_left.end());
    EXPECT_EQ(local_left, (std::vector<std::string>{"copy", "deep"}));
    // A source that ends early fails and leaves no temporary file.
    pos = big.size() - 10;
    auto shrunk = run_co(scp_upload_reader(*srv.conn, d + "/short", src, 100, 0644, std::nullopt, go, progress));
    EXPECT_EQ(err(shrunk), "файл укоротился во время заливки");
    std::vector<std::string> left;
    for (auto& e : fs::directory_iterator(d)) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, (std::vector<std::string>{"it's"}));
}
