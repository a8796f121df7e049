// Transfers against Debian's sshd: trees up and down with the SHA-256 of every file, the
// events and the slots, pause, resume and cancel driven from the events themselves, a
// live change of the limit, a session closed mid-transfer, the walk limits, the
// refusals and the containment checks; SCP batches on a server without SFTP.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "app/app.hpp"
#include "app/app_state.hpp"
#include "core/shell.hpp"
#include "harness/sshd.hpp"
#include "remotefs/engines.hpp"
#include "remotefs/queues.hpp"
#include "remotefs/transfers.hpp"
#include "remotefs/walks.hpp"
#include "ssh/connect.hpp"
#include "ssh/connection.hpp"
#include "ssh/read_ahead.hpp"
#include "support/recording_host.hpp"
#include "support/run_co.hpp"
#include "support/temp_dir.hpp"
#include "support/throw_count.hpp"

using namespace vornik;
using namespace vornik::remotefs;
using namespace std::chrono_literals;
using vornik::test::run_co;
namespace fs = std::filesystem;

namespace {

enum class XferConfig { Internal, Refusing, NoSftp, SizeLimited };

std::string xfer_subsystem(XferConfig c) {
    switch (c) {
    case XferConfig::Internal: return "internal-sftp";
    case XferConfig::Refusing: return "/usr/lib/openssh/sftp-server -P setstat,fsync";
    case XferConfig::NoSftp: return "";
    case XferConfig::SizeLimited: {
        // OpenSSH's server under a file size limit of 100 KiB: a WRITE past it fails with
        // EFBIG (the signal is ignored), so the server itself refuses part of a file.
        auto script = fs::path("/tmp") / ("vornik-xfer-limited-" + std::to_string(::getpid()) + ".sh");
        std::ofstream(script) << "#!/bin/sh\ntrap '' XFSZ\nulimit -f 200\nexec /usr/lib/openssh/sftp-server\n";
        fs::permissions(script, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
        return script.string();
    }
    }
    return "";
}

std::string sha256_of(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    std::vector<char> buf(1 << 16);
    while (in) {
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        EVP_DigestUpdate(ctx, buf.data(), static_cast<std::size_t>(in.gcount()));
    }
    unsigned char md[32];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx, md, &n);
    EVP_MD_CTX_free(ctx);
    std::string out;
    for (unsigned i = 0; i < n; ++i) out += fmt::format("{:02x}", md[i]);
    return out;
}

void write_random(const fs::path& p, std::size_t n, unsigned seed) {
    fs::create_directories(p.parent_path());
    std::mt19937 gen(seed);
    std::string data(n, '\0');
    for (auto& c : data) c = static_cast<char>(gen());
    std::ofstream(p, std::ios::binary) << data;
}

// Relative path -> SHA-256 of every regular file below `root`.
std::map<std::string, std::string> digests(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file() && !e.is_symlink()) out[fs::relative(e.path(), root).string()] = sha256_of(e.path());
    return out;
}

bool any_part_file(const fs::path& root) {
    for (auto& e : fs::recursive_directory_iterator(root))
        if (e.path().filename().string().find(".vornik-") != std::string::npos) return true;
    return false;
}

class XferRig {
public:
    explicit XferRig(XferConfig c) : app(host), state(std::make_shared<app::AppState>(4)) {
        test::SshdOptions o;
        o.sftp_subsystem = xfer_subsystem(c);
        sshd = test::Sshd::start(o);
        if (!sshd) return;
        ctx = test::accepting_context(tmp);
        auto p = test::key_login(*sshd);
        if (sshd->password_user()) {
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
        remote = fs::path("/tmp") / ("vornik-xfer-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        fs::create_directories(remote);
        if (auto* pw = ::getpwnam(user.c_str())) ::chown(remote.c_str(), pw->pw_uid, pw->pw_gid);
    }
    ~XferRig() {
        std::error_code ec;
        if (!remote.empty()) fs::remove_all(remote, ec);
    }
    bool ok() const { return sshd && conn; }
    TransferContext context() { return make_transfer_context(&app, *state, "s1", conn); }
    void sh(const std::string& cmd) {
        auto r = run_co(ssh::run_remote_command(*conn->client, cmd));
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(r->code, 0u) << cmd << ": " << r->stderr_text;
    }
    Result<BatchOutcome> upload(const std::string& dir, const std::string& path) {
        auto c = context();
        return run_co(upload_local_paths(c, dir, path), 120s);
    }
    Result<BatchOutcome> download(const std::string& path, const std::string& dir) {
        auto c = context();
        return run_co(download_remote_path(c, path, dir), 120s);
    }
    // The states each transfer went through, in order, by file name.
    std::map<std::string, std::vector<std::string>> states() {
        std::map<std::string, std::vector<std::string>> out;
        for (auto& p : host.payloads("sftp-transfer")) out[p["filename"]].push_back(p["state"]);
        return out;
    }

    static inline int counter = 0;
    test::RecordingHost host;
    app::App app;
    std::shared_ptr<app::AppState> state;
    std::unique_ptr<test::Sshd> sshd;
    test::TempDir tmp, local;
    ssh::ConnectContext ctx;
    std::shared_ptr<ssh::SshConnection> conn;
    std::string user;
    fs::path remote;
};

#define XFER_START(config)                                                         \
    XferRig rig(config);                                                           \
    if (!rig.sshd) {                                                               \
        if (test::under_ci()) FAIL() << "sshd could not start";                    \
        GTEST_SKIP() << "sshd not available";                                      \
    }                                                                              \
    ASSERT_TRUE(rig.ok())

// A tree with an empty file, a file of many reads, nested folders, a link to a file and
// the things an upload leaves out: a FIFO, a dangling link, a link to a folder.
void make_tree(const fs::path& root) {
    write_random(root / "big.bin", 3 * 1024 * 1024 + 12345, 1);
    write_random(root / "a" / "b" / "small.txt", 1000, 2);
    write_random(root / "a" / "c.bin", 300000, 3);
    std::ofstream(root / "empty");
    fs::create_symlink(root / "a" / "c.bin", root / "link-to-file");
    fs::create_symlink(root / "missing", root / "dangling");
    fs::create_symlink(root / "a", root / "link-to-dir");
    ::mkfifo((root / "pipe").c_str(), 0644);
}

}  // namespace

TEST(Transfers, TreesGoUpAndComeBackByteForByte) {
    XFER_START(XferConfig::Internal);
    auto src = rig.local.path() / "proj";
    make_tree(src);
    auto up = rig.upload(rig.remote.string(), src.string());
    ASSERT_TRUE(up) << up.error().message();
    EXPECT_TRUE(up->errors.empty()) << up->errors.front();
    EXPECT_EQ(up->results, 5u);  // big, small, c, empty, the link to a file
    auto want = digests(src);
    want["link-to-file"] = want["a/c.bin"];
    auto on_server = digests(rig.remote / "proj");
    EXPECT_EQ(on_server, want);
    EXPECT_FALSE(any_part_file(rig.remote));
    for (auto& [name, seq] : rig.states()) {
        EXPECT_EQ(seq.front(), "queued") << name;
        EXPECT_EQ(seq.back(), "done") << name;
    }
    rig.host.clear();
    auto dest = rig.local.path() / "down";
    fs::create_directories(dest);
    auto down = rig.download((rig.remote / "proj").string(), dest.string());
    ASSERT_TRUE(down) << down.error().message();
    EXPECT_TRUE(down->errors.empty());
    EXPECT_EQ(digests(dest / "proj"), want);
    EXPECT_FALSE(any_part_file(dest));
    // The big file reported progress at least once on the way.
    bool progress = false;
    for (auto& p : rig.host.payloads("sftp-transfer"))
        if (p["filename"] == "proj/big.bin" && p["state"] == "active" && p["transferred"].get<std::uint64_t>() > 0) progress = true;
    EXPECT_TRUE(progress);
}

// Progress comes at one cadence whichever way a file goes: an upload once reported every
// 256 KiB where a download reported every MiB, four times the events for the same bytes.
TEST(Transfers, ProgressComesOncePerMebibyteUpAndDownOverBothBackends) {
    for (auto config : {XferConfig::Internal, XferConfig::NoSftp}) {
        XFER_START(config);
        constexpr std::uint64_t kSize = 8 * 1048576 + 4321;
        auto src = rig.local.path() / "f.bin";
        write_random(src, kSize, 90);
        auto count_progress = [&] {
            std::vector<std::uint64_t> seen;
            for (auto& p : rig.host.payloads("sftp-transfer"))
                if (p["state"] == "active" && p["transferred"].get<std::uint64_t>() > 0)
                    seen.push_back(p["transferred"].get<std::uint64_t>());
            return seen;
        };
        auto up = rig.upload(rig.remote.string(), src.string());
        ASSERT_TRUE(up) << up.error().message();
        auto up_seen = count_progress();
        rig.host.clear();
        auto dest = rig.local.path() / "down";
        fs::create_directories(dest);
        auto down = rig.download((rig.remote / "f.bin").string(), dest.string());
        ASSERT_TRUE(down) << down.error().message();
        EXPECT_EQ(sha256_of(dest / "f.bin"), sha256_of(src));
        auto down_seen = count_progress();
        for (const auto* seen : {&up_seen, &down_seen}) {
            // At most one report per MiB passed, in order, whatever the sizes of the reads and
            // writes. A read can pass two at once: on a busy machine the SCP stream hands over
            // all the channel holds, more than a MiB, and that one read is one report.
            ASSERT_FALSE(seen->empty());
            ASSERT_LE(seen->size(), 8u);
            std::uint64_t step = 0;
            for (std::uint64_t at : *seen) {
                EXPECT_GT(at / kProgressStep, step) << at;
                step = at / kProgressStep;
            }
        }
    }
}

// A transfer that goes well throws nothing: the session's reader and watchdog, and a
// writer's waits raced against a stop, end as error codes when they lose their races
// (thrown, each lost race of a large file's reads cost one exception, thousands a file).
// A file large enough for extra channels, and a folder of small files through all
// eight slots.
TEST(Transfers, FilesGoUpAndComeDownWithoutAnExceptionThrown) {
    XFER_START(XferConfig::Internal);
    rig.state->transfers.limit->store(8);
    auto src = rig.local.path() / "data";
    write_random(src / "large.bin", kLaneFileSize + 1048576 + 4321, 92);
    for (int i = 0; i < 40; ++i) write_random(src / "small" / fmt::format("{}.txt", i), 16384, 100 + i);
    const auto at_start = test::exceptions_thrown();
    auto up = rig.upload(rig.remote.string(), src.string());
    const auto thrown_up = test::exceptions_thrown() - at_start;
    ASSERT_TRUE(up) << up.error().message();
    ASSERT_TRUE(up->errors.empty()) << up->errors.front();
    auto dest = rig.local.path() / "down";
    fs::create_directories(dest);
    const auto before_down = test::exceptions_thrown();
    auto down = rig.download((rig.remote / "data").string(), dest.string());
    const auto thrown_down = test::exceptions_thrown() - before_down;
    ASSERT_TRUE(down) << down.error().message();
    ASSERT_TRUE(down->errors.empty()) << down->errors.front();
    EXPECT_EQ(digests(dest / "data"), digests(src));
    EXPECT_EQ(thrown_up, 0u);
    EXPECT_EQ(thrown_down, 0u);
}

TEST(Transfers, ARefusingServerKeepsTheOldFileWhenItsPermissionsCannotBeCarried) {
    XFER_START(XferConfig::Refusing);
    auto src = rig.local.path() / "f.bin";
    write_random(src, 500000, 4);
    // fsync is not announced by this server, so none is sent; a new file needs no SETSTAT.
    auto up = rig.upload(rig.remote.string(), src.string());
    ASSERT_TRUE(up) << up.error().message();
    EXPECT_TRUE(up->errors.empty()) << up->errors.front();
    EXPECT_EQ(sha256_of(rig.remote / "f.bin"), sha256_of(src));
    // Over an existing file the old permissions cannot be given: the old file stays.
    auto before = sha256_of(rig.remote / "f.bin");
    write_random(src, 600000, 5);
    auto over = rig.upload(rig.remote.string(), src.string());
    ASSERT_TRUE(over);
    ASSERT_EQ(over->errors.size(), 1u);
    EXPECT_EQ(over->errors[0].rfind("не удалось сохранить права файла: ", 0), 0u) << over->errors[0];
    EXPECT_EQ(sha256_of(rig.remote / "f.bin"), before);
    EXPECT_FALSE(any_part_file(rig.remote));
    auto down = rig.download((rig.remote / "f.bin").string(), rig.local.path().string() + "/back");
    ASSERT_TRUE(down) << down.error().message();
    EXPECT_TRUE(down->errors.empty());
    EXPECT_EQ(sha256_of(rig.local.path() / "back" / "f.bin"), before);
}

// A new file's RENAME goes with its last writes; when the server refuses a write behind
// it, the file it put in place is taken away again, and an existing file is never
// replaced at all.
TEST(Transfers, AWriteTheServerRefusesLeavesNothingNewUnderEitherName) {
    XFER_START(XferConfig::SizeLimited);
    auto src = rig.local.path() / "f.bin";
    auto small = rig.local.path() / "small" / "f.bin";
    write_random(src, 1000000, 6);
    write_random(small, 50000, 7);
    struct Case {
        const char* what;
        bool existing;
    };
    for (const auto& c : {Case{"a new file", false}, Case{"over an existing file", true}}) {
        auto dir = rig.remote / (c.existing ? "over" : "new");
        rig.sh(fmt::format("mkdir -p '{}'", dir.string()));
        std::string before;
        if (c.existing) {
            auto first = rig.upload(dir.string(), small.string());
            ASSERT_TRUE(first && first->errors.empty()) << c.what;
            before = sha256_of(dir / "f.bin");
        }
        auto up = rig.upload(dir.string(), src.string());
        ASSERT_TRUE(up) << up.error().message();
        ASSERT_EQ(up->errors.size(), 1u) << c.what;
        EXPECT_FALSE(any_part_file(dir)) << c.what;
        if (c.existing) EXPECT_EQ(sha256_of(dir / "f.bin"), before) << c.what;
        else EXPECT_FALSE(fs::exists(dir / "f.bin")) << c.what;
        EXPECT_EQ(rig.states()["f.bin"].back(), "error") << c.what;
        rig.host.clear();
    }
}

TEST(Transfers, TwoSlotsRunTwoAtATimeAndARaisedLimitStartsTheWaitingAtOnce) {
    XFER_START(XferConfig::Internal);
    rig.state->transfers.limit->store(2);
    auto src = rig.local.path() / "three";
    for (int i = 0; i < 3; ++i) write_random(src / fmt::format("f{}", i), 2 * 1024 * 1024, 10 + i);
    // The first file to start holds its slot paused until both others have ended; with a
    // limit of 1 the others would wait for ever, so the raise must wake them.
    rig.state->transfers.limit->store(1);
    std::string first;
    std::mutex m;
    rig.host.before_emit = [&](std::string_view, const Json& p) {
        if (p["state"] != "active" || p["transferred"] != 0) return;
        std::lock_guard l(m);
        if (first.empty()) {
            first = p["id"];
            pause_transfer(*rig.state, first);
        }
    };
    auto c = rig.context();
    std::optional<Result<BatchOutcome>> outcome;
    std::thread runner([&] { outcome = run_co(upload_local_paths(c, rig.remote.string(), src.string()), 120s); });
    ASSERT_TRUE(rig.host.wait_until([&] {
        for (auto& p : rig.host.payloads("sftp-transfer"))
            if (p["state"] == "paused") return true;
        return false;
    }));
    rig.state->transfers.limit->store(2);
    rig.state->transfers.wake->notify_all();
    auto finals = [&] {
        int n = 0;
        for (auto& p : rig.host.payloads("sftp-transfer"))
            if (p["state"] == "done") ++n;
        return n;
    };
    ASSERT_TRUE(rig.host.wait_until([&] { return finals() == 2; }, 60s));
    resume_transfer(*rig.state, first);
    runner.join();
    ASSERT_TRUE(outcome && *outcome);
    EXPECT_TRUE((*outcome)->errors.empty());
    EXPECT_EQ(digests(rig.remote / "three"), digests(src));
    // Never more transfers active than slots, counting from the events in order.
    std::set<std::string> active;
    std::size_t most = 0;
    int queued_before_start = 0;
    for (auto& p : rig.host.payloads("sftp-transfer")) {
        std::string s = p["state"];
        if (s == "queued" && active.empty()) ++queued_before_start;
        if (s == "active" || s == "paused") active.insert(p["id"]);
        if (s == "done" || s == "error" || s == "canceled") active.erase(p["id"]);
        most = std::max(most, active.size());
    }
    EXPECT_EQ(queued_before_start, 3);
    EXPECT_EQ(most, 2u);
    // The paused one reported "paused" and "active" again with the same count.
    std::vector<Json> own = rig.host.payloads("sftp-transfer", first);
    auto paused = std::find_if(own.begin(), own.end(), [](const Json& p) { return p["state"] == "paused"; });
    ASSERT_NE(paused, own.end());
    EXPECT_EQ((paused + 1)->value("state", ""), "active");
    EXPECT_EQ((paused + 1)->value("transferred", 0u), paused->value("transferred", 0u));
    EXPECT_EQ(own.back()["state"], "done");
}

TEST(Transfers, CancelWhilePausedAndWhileQueuedLeavesNothingBehind) {
    XFER_START(XferConfig::Internal);
    rig.state->transfers.limit->store(1);
    write_random(rig.remote / "d" / "a.bin", 8 * 1024 * 1024, 20);
    write_random(rig.remote / "d" / "b.bin", 1024, 21);
    // The first to start is paused at once; then both are cancelled, the other still queued.
    std::vector<std::string> ids;
    std::string first;
    std::mutex m;
    rig.host.before_emit = [&](std::string_view, const Json& p) {
        std::lock_guard l(m);
        if (p["state"] == "queued") ids.push_back(p["id"]);
        if (p["state"] == "active" && p["transferred"] == 0 && first.empty()) {
            first = p["id"];
            pause_transfer(*rig.state, first);
        }
        if (p["state"] == "paused")
            for (auto& id : ids) cancel_transfer(*rig.state, id);
    };
    auto dest = rig.local.path() / "dl";
    auto r = rig.download((rig.remote / "d").string(), dest.string());
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->canceled, 2u);
    EXPECT_TRUE(r->errors.empty());
    for (auto& [name, seq] : rig.states()) EXPECT_EQ(seq.back(), "canceled") << name;
    ASSERT_EQ(ids.size(), 2u);
    auto queued_one = ids[0] == first ? ids[1] : ids[0];
    EXPECT_EQ(rig.host.payloads("sftp-transfer", queued_one).size(), 2u);  // queued, canceled
    EXPECT_TRUE(digests(dest).empty());
    EXPECT_FALSE(any_part_file(dest));
    // The keys are free again: the same download runs to the end now.
    rig.host.before_emit = nullptr;
    auto again = rig.download((rig.remote / "d").string(), dest.string());
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->errors.empty());
    EXPECT_EQ(digests(dest / "d"), digests(rig.remote / "d"));
}

TEST(Transfers, ASessionClosedMidTransferEndsItsTransfers) {
    XFER_START(XferConfig::Internal);
    write_random(rig.remote / "x.bin", 8 * 1024 * 1024, 30);
    std::atomic<bool> closed{false};
    rig.host.before_emit = [&](std::string_view, const Json& p) {
        if (p["state"] == "active" && p["transferred"] == 0 && !closed.exchange(true)) {
            // What the teardown does: the open flag falls, then the session's transfers are cancelled.
            rig.conn->alive->store(false);
            cancel_session_transfers(*rig.state, "s1");
        }
    };
    auto r = rig.download((rig.remote / "x.bin").string(), rig.local.path().string());
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->canceled + r->errors.size(), 1u);
    EXPECT_FALSE(fs::exists(rig.local.path() / "x.bin"));
    EXPECT_FALSE(any_part_file(rig.local.path()));
    auto after = rig.download((rig.remote / "x.bin").string(), rig.local.path().string());
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().message(), "Сессия закрыта");
}

TEST(Transfers, WalkLimitsRefusalsAndContainment) {
    XFER_START(XferConfig::Internal);
    // 65 folder levels with a file at the bottom: the file lies past the depth limit.
    std::string deep = rig.remote.string() + "/deep";
    for (int i = 0; i < 65; ++i) deep += "/d";
    rig.sh("mkdir -p " + shell_quote(deep) + " && touch " + shell_quote(deep + "/f"));
    auto too_deep = rig.download(rig.remote.string() + "/deep", rig.local.path().string());
    ASSERT_FALSE(too_deep);
    EXPECT_EQ(too_deep.error().message(), tree_limit_message());
    // The same depth on the local side.
    auto local_deep = rig.local.path() / "ld";
    auto p = local_deep;
    for (int i = 0; i < 66; ++i) p /= "d";
    write_random(p / "f", 1, 1);
    auto up_deep = rig.upload(rig.remote.string(), local_deep.string());
    ASSERT_FALSE(up_deep);
    EXPECT_EQ(up_deep.error().message(), tree_limit_message());

    // A name with a control character is refused and reported; its sibling comes down.
    rig.sh("mkdir -p " + shell_quote(rig.remote.string() + "/r") + " && printf ok > " +
           shell_quote(rig.remote.string() + "/r/good") + " && printf x > " + shell_quote(rig.remote.string() + "/r/bad\tname") +
           " && printf y > " + shell_quote(rig.remote.string() + "/r/dump-10:00.sql"));
    rig.host.clear();
    auto dest = rig.local.path() / "refusals";
    auto r = rig.download(rig.remote.string() + "/r", dest.string());
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->errors.size(), 1u);
    EXPECT_EQ(r->errors[0], "r/bad\tname: не сохранено: имя «bad\tname» содержит управляющий символ");
    EXPECT_EQ(r->results, 3u);
    EXPECT_TRUE(fs::exists(dest / "r" / "good"));
    EXPECT_TRUE(fs::exists(dest / "r" / "dump-10:00.sql"));
    bool reported = false;
    for (auto& ev : rig.host.payloads("sftp-transfer"))
        if (ev["filename"] == "r/bad\tname" && ev["state"] == "error" && ev["localPath"] == "") reported = true;
    EXPECT_TRUE(reported);

    // A link inside the destination on the way to a target: nothing is saved.
    auto dest2 = rig.local.path() / "linked";
    fs::create_directories(dest2);
    auto elsewhere = rig.local.path() / "elsewhere";
    fs::create_directories(elsewhere);
    fs::create_symlink(elsewhere, dest2 / "r");
    auto linked = rig.download(rig.remote.string() + "/r", dest2.string());
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error().message(),
              fmt::format("«{}/r» - ссылка внутри папки назначения, через неё не пишем - ничего не сохранено", dest2.string()));
    EXPECT_TRUE(fs::is_empty(elsewhere));

    // An upload onto a remote folder of the same name is refused before any data goes,
    // and the temporary file opened beside its LSTAT is given back.
    fs::create_directories(rig.remote / "same");
    if (auto* pw = ::getpwnam(rig.user.c_str())) ::chown((rig.remote / "same").c_str(), pw->pw_uid, pw->pw_gid);
    write_random(rig.local.path() / "same", 10, 5);
    auto onto_dir = rig.upload(rig.remote.string(), (rig.local.path() / "same").string());
    ASSERT_TRUE(onto_dir);
    ASSERT_EQ(onto_dir->errors.size(), 1u);
    EXPECT_EQ(onto_dir->errors[0], "на сервере с этим именем каталог");
    EXPECT_TRUE(fs::is_directory(rig.remote / "same"));
    // Onto a link: the content goes into the file it points to and the link stays.
    write_random(rig.remote / "pointed", 3, 6);
    if (auto* pw = ::getpwnam(rig.user.c_str())) ::chown((rig.remote / "pointed").c_str(), pw->pw_uid, pw->pw_gid);
    fs::create_symlink("pointed", rig.remote / "via");
    write_random(rig.local.path() / "via", 40000, 7);
    auto onto_link = rig.upload(rig.remote.string(), (rig.local.path() / "via").string());
    ASSERT_TRUE(onto_link);
    EXPECT_TRUE(onto_link->errors.empty());
    EXPECT_TRUE(fs::is_symlink(rig.remote / "via"));
    EXPECT_EQ(sha256_of(rig.remote / "pointed"), sha256_of(rig.local.path() / "via"));
    for (auto& e : fs::directory_iterator(rig.remote))
        EXPECT_EQ(e.path().filename().string().find(".vornik-"), std::string::npos) << e.path();
}

TEST(Transfers, SameFileTwiceAtOnceIsSkipped) {
    XFER_START(XferConfig::Internal);
    auto ctx = rig.context();
    auto key = transfer_key("s1", "download", "/t/x", "/r/x");
    auto held = register_transfer(ctx.registry, "held", "s1", key);
    ASSERT_TRUE(held);
    write_random(rig.remote / "x", 10, 1);
    // The same local target as a running transfer: skipped without any event.
    auto dest = rig.local.path();
    auto key2 = transfer_key("s1", "download", (dest / "x").string(), (rig.remote / "x").string());
    auto other = register_transfer(ctx.registry, "other", "s1", key2);
    auto r = rig.download((rig.remote / "x").string(), dest.string());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->results, 0u);
    EXPECT_TRUE(rig.host.payloads("sftp-transfer").empty());
    unregister_transfer(ctx.registry, "other");
    auto r2 = rig.download((rig.remote / "x").string(), dest.string());
    ASSERT_TRUE(r2);
    EXPECT_EQ(r2->results, 1u);
    unregister_transfer(ctx.registry, "held");
}

TEST(Transfers, ScpBatchesMoveFilesOneAfterAnother) {
    XFER_START(XferConfig::NoSftp);
    auto src = rig.local.path() / "one.bin";
    write_random(src, 2 * 1024 * 1024 + 7, 40);
    auto up = rig.upload(rig.remote.string(), src.string());
    ASSERT_TRUE(up) << up.error().message();
    EXPECT_EQ(sha256_of(rig.remote / "one.bin"), sha256_of(src));
    // A tree goes up too: its folders are made first.
    write_random(rig.local.path() / "tree" / "in" / "deep.bin", 70000, 41);
    write_random(rig.local.path() / "tree" / "top.txt", 10, 42);
    auto tree = rig.upload(rig.remote.string(), (rig.local.path() / "tree").string());
    ASSERT_TRUE(tree) << tree.error().message();
    EXPECT_EQ(digests(rig.remote / "tree"), digests(rig.local.path() / "tree"));
    auto seq = rig.states()["one.bin"];
    ASSERT_GE(seq.size(), 2u);
    EXPECT_EQ(seq.front(), "active");
    EXPECT_EQ(seq.back(), "done");
    write_random(rig.remote / "t" / "sub" / "a", 2 * 1024 * 1024 + 7, 40);
    std::ofstream(rig.remote / "t" / "empty");
    fs::create_symlink("sub", rig.remote / "t" / "lnk");
    rig.sh("chown -R " + rig.user + " " + shell_quote(rig.remote.string() + "/t") + " 2>/dev/null; true");
    rig.host.clear();
    auto dest = rig.local.path() / "scp";
    auto down = rig.download(rig.remote.string() + "/t", dest.string());
    ASSERT_TRUE(down) << down.error().message();
    EXPECT_EQ(sha256_of(dest / "t" / "sub" / "a"), sha256_of(src));
    EXPECT_TRUE(fs::exists(dest / "t" / "empty"));
    EXPECT_FALSE(fs::exists(dest / "t" / "lnk"));
    auto st = rig.states();
    EXPECT_EQ(st["t/lnk"].back(), "error");
    EXPECT_EQ(st["t/empty"].back(), "done");
    // An empty file over SCP reports size 0 and transferred 1.
    for (auto& p : rig.host.payloads("sftp-transfer"))
        if (p["filename"] == "t/empty" && p["state"] == "done") {
            EXPECT_EQ(p["size"], 0u);
            EXPECT_EQ(p["transferred"], 1u);
        }
    auto missing = rig.download(rig.remote.string() + "/nothing", dest.string());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), fmt::format("Путь «{}/nothing» не найден", rig.remote.string()));
    EXPECT_FALSE(any_part_file(dest));
}

// A file large enough for extra channels: with one slot the job may open three more on
// the connection, with eight none is left for it. Either way, paused midway and resumed,
// every byte arrives once and in place, and the channels are given back.
TEST(Transfers, ALargeUploadArrivesByteForByteWithOrWithoutExtraChannels) {
    XFER_START(XferConfig::Internal);
    auto src = rig.local.path() / "large.bin";
    write_random(src, kLaneFileSize + 5 * 1024 * 1024 + 4321, 40);
    for (std::uint64_t slots : {1u, 8u}) {
        SCOPED_TRACE(slots);
        rig.state->transfers.limit->store(slots);
        rig.host.clear();
        std::atomic<bool> paused_once{false};
        std::string id;
        rig.host.before_emit = [&](std::string_view, const Json& p) {
            if (p["state"] == "active" && p["transferred"].get<std::uint64_t>() > 0 && !paused_once.exchange(true)) {
                id = p["id"];
                pause_transfer(*rig.state, id);
            }
            if (p["state"] == "paused") resume_transfer(*rig.state, p["id"]);
        };
        auto up = rig.upload(rig.remote.string(), src.string());
        rig.host.before_emit = nullptr;
        ASSERT_TRUE(up) << up.error().message();
        ASSERT_TRUE(up->errors.empty()) << up->errors.front();
        EXPECT_EQ(sha256_of(rig.remote / "large.bin"), sha256_of(src));
        EXPECT_FALSE(any_part_file(rig.remote));
        auto seq = rig.states()["large.bin"];
        EXPECT_NE(std::find(seq.begin(), seq.end(), "paused"), seq.end());
        EXPECT_EQ(seq.back(), "done");
        EXPECT_EQ(rig.conn->transfer_lanes.load(), 0);
    }
}

namespace {

mode_t test_umask() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("Umask:", 0) == 0) return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
    return 022;
}

fs::perms bits_of(const fs::path& p) { return fs::symlink_status(p).permissions() & fs::perms::mask; }

void own_by(const XferRig& rig, const fs::path& p) {
    if (auto* pw = ::getpwnam(rig.user.c_str())) ::lchown(p.c_str(), pw->pw_uid, pw->pw_gid);
}

}  // namespace

// A name of the longest length a name may have comes down on both backends, and every
// file keeps its own permission bits (less the umask): a private key stays private.
TEST(Transfers, DownloadsKeepTheLongestNamesAndTheRemoteModes) {
    for (auto config : {XferConfig::Internal, XferConfig::NoSftp}) {
        SCOPED_TRACE(config == XferConfig::Internal ? "sftp" : "scp");
        XFER_START(config);
        const std::string longest = std::string(251, 'n') + ".txt";
        auto src = rig.remote / "keys";
        write_random(src / longest, 300000, 50);
        write_random(src / "id_ed25519", 411, 51);
        write_random(src / "run.sh", 20, 52);
        fs::permissions(src / "id_ed25519", fs::perms(0600));
        fs::permissions(src / "run.sh", fs::perms(0755));
        fs::permissions(src / longest, fs::perms(0640));
        for (auto& e : fs::recursive_directory_iterator(src)) own_by(rig, e.path());
        own_by(rig, src);
        auto dest = rig.local.path() / "down";
        auto r = rig.download(src.string(), dest.string());
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_TRUE(r->errors.empty()) << r->errors.front();
        EXPECT_EQ(digests(dest / "keys"), digests(src));
        const auto mask = test_umask();
        EXPECT_EQ(bits_of(dest / "keys" / "id_ed25519"), fs::perms(0600 & ~mask));
        EXPECT_EQ(bits_of(dest / "keys" / "run.sh"), fs::perms(0755 & ~mask));
        EXPECT_EQ(bits_of(dest / "keys" / longest), fs::perms(0640 & ~mask));
        EXPECT_FALSE(any_part_file(dest));
        // A single file the same way.
        auto one = rig.download((src / longest).string(), (rig.local.path() / "one").string());
        ASSERT_TRUE(one) << one.error().message();
        EXPECT_TRUE(one->errors.empty()) << one->errors.front();
        EXPECT_EQ(sha256_of(rig.local.path() / "one" / longest), sha256_of(src / longest));
    }
}

// Over SCP a paused transfer stops reading or writing the stream and says so; resumed,
// it goes on from where it stood.
TEST(Transfers, ScpTransfersPauseAndResume) {
    XFER_START(XferConfig::NoSftp);
    write_random(rig.remote / "big.bin", 6 * 1024 * 1024 + 3, 60);
    own_by(rig, rig.remote / "big.bin");
    write_random(rig.local.path() / "up" / "big.bin", 6 * 1024 * 1024 + 5, 61);
    fs::create_directories(rig.remote / "up");
    own_by(rig, rig.remote / "up");
    std::atomic<bool> paused_once{false};
    rig.host.before_emit = [&](std::string_view, const Json& p) {
        if (p["state"] == "active" && p["transferred"].get<std::uint64_t>() > 0 && !paused_once.exchange(true))
            pause_transfer(*rig.state, p["id"]);
        if (p["state"] == "paused") resume_transfer(*rig.state, p["id"]);
    };
    for (bool down : {true, false}) {
        SCOPED_TRACE(down ? "download" : "upload");
        paused_once = false;
        rig.host.clear();
        auto r = down ? rig.download((rig.remote / "big.bin").string(), (rig.local.path() / "down").string())
                      : rig.upload((rig.remote / "up").string(), (rig.local.path() / "up" / "big.bin").string());
        ASSERT_TRUE(r) << r.error().message();
        auto seq = rig.host.payloads("sftp-transfer");
        auto paused = std::find_if(seq.begin(), seq.end(), [](const Json& p) { return p["state"] == "paused"; });
        ASSERT_NE(paused, seq.end());
        ASSERT_NE(paused + 1, seq.end());
        EXPECT_EQ((paused + 1)->value("state", ""), "active");
        EXPECT_EQ((paused + 1)->value("transferred", 0u), paused->value("transferred", 0u));
        EXPECT_EQ(seq.back()["state"], "done");
        if (down) EXPECT_EQ(sha256_of(rig.local.path() / "down" / "big.bin"), sha256_of(rig.remote / "big.bin"));
        else EXPECT_EQ(sha256_of(rig.remote / "up" / "big.bin"), sha256_of(rig.local.path() / "up" / "big.bin"));
    }
    rig.host.before_emit = nullptr;
}

// A cancel that reaches an SCP transfer after its last byte finds the file saved: it is
// reported "done", and only the files after it are not transferred.
TEST(Transfers, AnScpCancelAfterTheLastByteReportsTheSavedFile) {
    XFER_START(XferConfig::NoSftp);
    // Exactly 1 MiB: the one progress report comes with the last byte.
    write_random(rig.remote / "pair" / "a.bin", 1048576, 70);
    write_random(rig.remote / "pair" / "b.bin", 100, 71);
    for (auto& e : fs::recursive_directory_iterator(rig.remote / "pair")) own_by(rig, e.path());
    own_by(rig, rig.remote / "pair");
    write_random(rig.local.path() / "a.bin", 1048576, 72);
    rig.host.before_emit = [&](std::string_view, const Json& p) {
        if (p["state"] == "active" && p["transferred"] == 1048576) cancel_transfer(*rig.state, p["id"]);
    };
    auto down = rig.download((rig.remote / "pair").string(), (rig.local.path() / "dl").string());
    ASSERT_FALSE(down);
    EXPECT_EQ(down.error().message(), "Передача отменена");
    auto st = rig.states();
    EXPECT_EQ(st["pair/a.bin"].back(), "done");
    EXPECT_FALSE(st.contains("pair/b.bin"));
    EXPECT_EQ(sha256_of(rig.local.path() / "dl" / "pair" / "a.bin"), sha256_of(rig.remote / "pair" / "a.bin"));
    rig.host.clear();
    // The last (here the only) file: the whole call succeeded.
    auto up = rig.upload(rig.remote.string(), (rig.local.path() / "a.bin").string());
    ASSERT_TRUE(up) << up.error().message();
    EXPECT_EQ(rig.states()["a.bin"].back(), "done");
    EXPECT_EQ(sha256_of(rig.remote / "a.bin"), sha256_of(rig.local.path() / "a.bin"));
    rig.host.before_emit = nullptr;
}

// What an upload that never ended left beside its target (the program killed) goes with
// the next upload of that target; other targets' and names not quite ours stay.
TEST(Transfers, TheNextUploadRemovesTheStaleTemporaryOfItsTarget) {
    for (auto config : {XferConfig::Internal, XferConfig::NoSftp}) {
        SCOPED_TRACE(config == XferConfig::Internal ? "sftp" : "scp");
        XFER_START(config);
        const std::vector<std::string> stale{".f.bin.vornik-0123abcd.part", ".f.bin.vornik-89abcdef.part"};
        const std::vector<std::string> kept{".g.bin.vornik-0123abcd.part", ".f.bin.vornik-0123ABCD.part",
                                            ".f.bin.vornik-0123abcd.part.old", "f.bin.vornik-0123abcd.part"};
        for (const auto& n : stale) write_random(rig.remote / n, 240000, 80);
        for (const auto& n : kept) write_random(rig.remote / n, 10, 81);
        fs::create_directory(rig.remote / ".f.bin.vornik-fedcba98.part");  // a folder is nobody's upload
        for (auto& e : fs::directory_iterator(rig.remote)) own_by(rig, e.path());
        write_random(rig.local.path() / "f.bin", 5000, 82);
        auto up = rig.upload(rig.remote.string(), (rig.local.path() / "f.bin").string());
        ASSERT_TRUE(up) << up.error().message();
        EXPECT_TRUE(up->errors.empty()) << up->errors.front();
        EXPECT_EQ(sha256_of(rig.remote / "f.bin"), sha256_of(rig.local.path() / "f.bin"));
        for (const auto& n : stale) EXPECT_FALSE(fs::exists(rig.remote / n)) << n;
        for (const auto& n : kept) EXPECT_TRUE(fs::exists(rig.remote / n)) << n;
        EXPECT_TRUE(fs::is_directory(rig.remote / ".f.bin.vornik-fedcba98.part"));
    }
}

// A link put in place of a folder on the way after the plan was checked does not lead
// the file elsewhere: the folder was walked to and held before.
TEST(Transfers, ALinkPutOnTheWayAfterTheChecksIsNotFollowed) {
    for (auto config : {XferConfig::Internal, XferConfig::NoSftp}) {
        SCOPED_TRACE(config == XferConfig::Internal ? "sftp" : "scp");
        XFER_START(config);
        write_random(rig.remote / "t" / "sub" / "f.txt", 5000, 90);
        for (auto& e : fs::recursive_directory_iterator(rig.remote / "t")) own_by(rig, e.path());
        own_by(rig, rig.remote / "t");
        auto dest = rig.local.path() / "dest";
        auto elsewhere = rig.local.path() / "elsewhere";
        fs::create_directories(elsewhere);
        rig.host.before_emit = [&](std::string_view, const Json& p) {
            if (p["state"] != "active" || p["transferred"] != 0 || p["filename"] != "t/sub/f.txt") return;
            // The folder is made by now; it is swapped for a link just before the data goes.
            std::error_code ec;
            fs::create_directories(dest / "t" / "sub", ec);
            fs::rename(dest / "t" / "sub", dest / "t" / "moved", ec);
            fs::create_directory_symlink(elsewhere, dest / "t" / "sub", ec);
        };
        auto r = rig.download((rig.remote / "t").string(), dest.string());
        rig.host.before_emit = nullptr;
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_TRUE(fs::is_empty(elsewhere));
        EXPECT_TRUE(fs::is_symlink(dest / "t" / "sub"));
        EXPECT_EQ(sha256_of(dest / "t" / "moved" / "f.txt"), sha256_of(rig.remote / "t" / "sub" / "f.txt"));
    }
}

// Into a folder the user did not choose: every item takes a free name before anything
// is written, so a file of the same name is never replaced nor a folder merged into.
TEST(Transfers, AFreeNameDownloadReplacesAndMergesNothing) {
    for (auto config : {XferConfig::Internal, XferConfig::NoSftp}) {
        SCOPED_TRACE(config == XferConfig::Internal ? "sftp" : "scp");
        XFER_START(config);
        std::ofstream(rig.remote / "report.txt") << "theirs";
        write_random(rig.remote / "photos" / "a.jpg", 3000, 100);
        write_random(rig.remote / "photos" / "b.jpg", 3000, 101);
        std::ofstream(rig.remote / "empty.txt");
        for (auto& e : fs::recursive_directory_iterator(rig.remote)) own_by(rig, e.path());
        auto dest = rig.local.path() / "Downloads";
        fs::create_directories(dest / "photos");
        std::ofstream(dest / "report.txt") << "mine - only copy";
        std::ofstream(dest / "photos" / "a.jpg") << "my photo";
        std::ofstream(dest / "photos (1)") << "a file in the way";
        auto ctx = rig.context();
        auto fetch = [&](const std::string& name) {
            return run_co(download_remote_path(ctx, (rig.remote / name).string(), dest.string(), RootName::FirstFree), 120s);
        };
        for (auto name : {"report.txt", "photos", "report.txt", "empty.txt"}) {
            auto r = fetch(name);
            ASSERT_TRUE(r) << r.error().message();
            EXPECT_TRUE(r->errors.empty()) << r->errors.front();
        }
        auto text = [](const fs::path& p) {
            std::ifstream in(p, std::ios::binary);
            return std::string(std::istreambuf_iterator<char>(in), {});
        };
        EXPECT_EQ(text(dest / "report.txt"), "mine - only copy");
        EXPECT_EQ(text(dest / "report (1).txt"), "theirs");
        EXPECT_EQ(text(dest / "report (2).txt"), "theirs");
        EXPECT_EQ(text(dest / "photos" / "a.jpg"), "my photo");
        EXPECT_FALSE(fs::exists(dest / "photos" / "b.jpg"));
        EXPECT_EQ(text(dest / "photos (1)"), "a file in the way");
        EXPECT_EQ(digests(dest / "photos (2)"), digests(rig.remote / "photos"));
        EXPECT_TRUE(fs::exists(dest / "empty.txt"));
        EXPECT_EQ(fs::file_size(dest / "empty.txt"), 0u);
        EXPECT_FALSE(any_part_file(dest));
        // A failed download gives its name back: nothing is left under it.
        if (rig.user != "root") {
            fs::permissions(rig.remote / "report.txt", fs::perms::none);
            auto failed = fetch("report.txt");
            if (failed) {
                EXPECT_FALSE(failed->errors.empty());
            }
            EXPECT_FALSE(fs::exists(dest / "report (3).txt"));
        }
    }
}

// A file of many reads and writes (past the size that takes extra channels up, and no
// multiple of any request) comes down through the socket's read-ahead and goes back up in
// the server's largest writes, every byte in place both ways.
TEST(Transfers, ALargeFileComesDownAndGoesUpByteForByte) {
    XFER_START(XferConfig::Internal);
    constexpr std::size_t kSize = kLaneFileSize + 3 * 1048576 + 12345;
    write_random(rig.remote / "large.bin", kSize, 70);
    const auto before = ssh::read_ahead::counts();
    auto down = rig.download((rig.remote / "large.bin").string(), rig.local.path().string());
    ASSERT_TRUE(down) << down.error().message();
    ASSERT_TRUE(down->errors.empty()) << down->errors.front();
    EXPECT_EQ(sha256_of(rig.local.path() / "large.bin"), sha256_of(rig.remote / "large.bin"));
#if defined(__linux__) && (defined(__x86_64__) || defined(__aarch64__))
    EXPECT_TRUE(ssh::read_ahead::install());  // Debian's libssh can be hooked here
#endif
    if (ssh::read_ahead::install()) {
        // libssh took its reads of 4 KiB from buffers each filled by one read of the socket.
        const auto after = ssh::read_ahead::counts();
        EXPECT_GT(after.served - before.served, 4 * (after.fills - before.fills));
        EXPECT_GT(after.fills - before.fills, kSize / ssh::read_ahead::kFill / 4);
    }
    fs::create_directories(rig.remote / "back");
    own_by(rig, rig.remote / "back");
    auto up = rig.upload((rig.remote / "back").string(), (rig.local.path() / "large.bin").string());
    ASSERT_TRUE(up) << up.error().message();
    ASSERT_TRUE(up->errors.empty()) << up->errors.front();
    EXPECT_EQ(sha256_of(rig.remote / "back" / "large.bin"), sha256_of(rig.remote / "large.bin"));
    EXPECT_FALSE(any_part_file(rig.remote));
    EXPECT_FALSE(any_part_file(rig.local.path()));
}

// A file whose size is no longer the one listed: one that shrank ends where it ends now
// (the read across its new end comes back short, the rest is asked again and answered
// EOF), one that grew comes down to the listed size, and one of unknown size to its end.
TEST(Transfers, AFileThatChangedSizeComesDownAsItIsNowOrToItsListedSize) {
    XFER_START(XferConfig::Internal);
    auto opened = run_co(open_sftp_session(*rig.conn));
    ASSERT_TRUE(opened) << opened.error().message();
    auto& session = **opened;
    struct Case {
        const char* name;
        std::size_t actual;  // bytes on the server
        std::uint64_t listed;  // the size the transfer was given (0: asked by STAT)
        std::size_t expected;
    };
    const std::vector<Case> cases = {
        {"ExactWithAShortLastRead", 3 * 1048576 + 1, 3 * 1048576 + 1, 3 * 1048576 + 1},
        {"ShrankInsideARead", 1048576 + 7, 5 * 1048576, 1048576 + 7},
        {"ShrankToNothing", 0, 2 * 1048576, 0},
        {"Grew", 2 * 1048576 + 5, 1048576, 1048576},
        {"SizeAskedOfTheServer", 700001, 0, 700001},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto remote = rig.remote / fmt::format("{}.bin", c.name);
        write_random(remote, c.actual, 71);
        auto local = rig.local.path() / fmt::format("{}.bin", c.name);
        Transfer t{.direction = "download", .local_path = local.string(), .remote_path = remote.string(), .size = c.listed};
        ControlPtr none;
        auto got = run_co(sftp_get_file(session, t, rig.conn->alive, none), 120s);
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(*got, c.expected);
        ASSERT_EQ(fs::file_size(local), c.expected);
        std::ifstream a(remote, std::ios::binary), b(local, std::ios::binary);
        std::string want(c.expected, '\0'), have(c.expected, '\0');
        a.read(want.data(), static_cast<std::streamsize>(c.expected));
        b.read(have.data(), static_cast<std::streamsize>(c.expected));
        EXPECT_TRUE(want == have);
        EXPECT_FALSE(any_part_file(rig.local.path()));
    }
}

// A cancel while the bytes flow, either way, ends the file as cancelled and never as
// done, and leaves nothing of it: no target, no part file on either side.
TEST(Transfers, ACancelMidTransferLeavesNoFileReportedDone) {
    XFER_START(XferConfig::Internal);
    constexpr std::size_t kSize = 48 * 1048576;
    write_random(rig.remote / "down.bin", kSize, 72);
    write_random(rig.local.path() / "src" / "up.bin", kSize, 73);
    for (bool get : {true, false}) {
        SCOPED_TRACE(get ? "download" : "upload");
        rig.host.clear();
        std::atomic<bool> cancelled{false};
        rig.host.before_emit = [&](std::string_view, const Json& p) {
            if (p["state"] == "active" && p["transferred"].get<std::uint64_t>() > 0 && !cancelled.exchange(true))
                cancel_transfer(*rig.state, p["id"]);
        };
        auto dest = rig.local.path() / "dest";
        fs::create_directories(dest);
        auto r = get ? rig.download((rig.remote / "down.bin").string(), dest.string())
                     : rig.upload(rig.remote.string(), (rig.local.path() / "src" / "up.bin").string());
        rig.host.before_emit = nullptr;
        ASSERT_TRUE(r) << r.error().message();
        ASSERT_TRUE(cancelled.load());
        EXPECT_EQ(r->canceled, 1u);
        EXPECT_TRUE(r->errors.empty());
        auto seq = rig.states()[get ? "down.bin" : "up.bin"];
        ASSERT_FALSE(seq.empty());
        EXPECT_EQ(seq.back(), "canceled");
        EXPECT_EQ(std::find(seq.begin(), seq.end(), "done"), seq.end());
        EXPECT_FALSE(fs::exists(get ? dest / "down.bin" : rig.remote / "up.bin"));
        EXPECT_FALSE(any_part_file(dest));
        EXPECT_FALSE(any_part_file(rig.remote));
    }
}
