// The updater against real peers: an `openssl s_server -WWW` on loopback serving the
// manifest and packages under a test CA, and packages signed by the real minisign.
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <fstream>
#include <future>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/app.hpp"
#include "app/setup.hpp"
#include "core/base64.hpp"
#include "core/process.hpp"
#include "core/runtime.hpp"
#include "host/context.hpp"
#include "host/minisign.hpp"
#include "host/semver.hpp"
#include "host/updater.hpp"
#include "support/recording_host.hpp"
#include "support/temp_dir.hpp"

using namespace vornik;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

void run_ok(const std::vector<std::string>& argv, const std::optional<std::string>& cwd = std::nullopt) {
    SpawnOptions o;
    o.cwd = cwd;
    auto r = run_capture(argv, {}, 60s, o);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->code, 0) << argv[0] << " " << (argv.size() > 1 ? argv[1] : "") << ": " << r->err;
}

// One minisign key pair made by minisign itself.
struct SigningKey {
    fs::path pub, sec;
    std::string pub_base64;  // as a build carries it
};

SigningKey make_key(const test::TempDir& dir, const std::string& name) {
    SigningKey k{dir / (name + ".pub"), dir / (name + ".key"), {}};
    run_ok({"minisign", "-G", "-W", "-f", "-p", k.pub.string(), "-s", k.sec.string()});
    k.pub_base64 = base64_encode(dir.read(name + ".pub"));
    return k;
}

// Signs `file` as release `version` and gives the Base64 of the .minisig file, as a
// manifest carries it: the version goes into the trusted comment, where a release's
// signer puts it.
std::string sign(const SigningKey& key, const fs::path& file, const std::string& version, bool legacy = false,
                 const std::string& comment = "") {
    const std::string trusted = comment.empty() ? "vornik test version:" + version : comment;
    std::vector<std::string> argv{"minisign", "-S", "-W", "-s", key.sec.string(), "-m", file.string(), "-t", trusted};
    if (legacy) argv.push_back("-l");
    SpawnOptions o;
    auto r = run_capture(argv, {}, 60s, o);
    EXPECT_TRUE(r && r->code == 0) << (r ? r->err : r.error().message());
    std::ifstream in(file.string() + ".minisig", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    fs::remove(file.string() + ".minisig");
    return base64_encode(text);
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

void write_file(const fs::path& p, const std::string& content) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
}

std::string newer_than(const std::string& version) {
    auto v = *host::SemVer::parse(version);
    return fmt::format("{}.{}.{}", v.major, v.minor, v.patch + 1);
}

// The update host: a CA, a server certificate for "localhost" and s_server serving
// the folder www/: each file as the body of its own answer (`-WWW`), or each file as the
// whole answer, status line and headers included (`-HTTP`), for framings of our choice.
struct UpdateHost {
    test::TempDir dir;
    fs::path www = dir / "www";
    fs::path ca_cert = dir / "ca.pem";
    fs::path other_ca_cert = dir / "other-ca.pem";
    std::optional<Child> server;
    std::string port;
    std::string log;

    bool raw_answers;

    explicit UpdateHost(bool raw = false) : raw_answers(raw) {
        fs::create_directories(www);
        const auto d = dir.path().string();
        for (const char* ca : {"ca", "other-ca"})
            run_ok({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                    d + "/" + ca + ".key", "-out", d + "/" + ca + ".pem", "-days", "2", "-subj", std::string("/CN=") + ca});
        run_ok({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", d + "/srv.key",
                "-out", d + "/srv.csr", "-subj", "/CN=localhost"});
        write_file(dir / "san.ext", "subjectAltName=DNS:localhost\n");
        run_ok({"openssl", "x509", "-req", "-in", d + "/srv.csr", "-CA", d + "/ca.pem", "-CAkey", d + "/ca.key",
                "-CAcreateserial", "-days", "2", "-extfile", d + "/san.ext", "-out", d + "/srv.pem"});
        SpawnOptions o;
        o.cwd = www.string();
        o.err = Stdio::Null;
        auto c = Child::spawn({"openssl", "s_server", raw_answers ? "-HTTP" : "-WWW", "-accept", "127.0.0.1:0", "-cert", d + "/srv.pem", "-key",
                               d + "/srv.key"},
                              o);
        if (!c) throw std::runtime_error(c.error().message());
        server.emplace(std::move(*c));
        // It prints the port it bound: nothing can take it between choosing and binding.
        auto deadline = std::chrono::steady_clock::now() + 20s;
        while (port.empty()) {
            if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("s_server did not start: " + log);
            read_log(500);
            auto at = log.find("ACCEPT 127.0.0.1:");
            auto nl = at == std::string::npos ? at : log.find('\n', at);
            if (nl != std::string::npos) port = log.substr(at + 17, nl - at - 17);
        }
    }
    ~UpdateHost() {
        if (server) {
            server->kill(SIGTERM);
            server->wait();
        }
    }

    void read_log(int wait_ms) {
        pollfd p{server->stdout_pipe().get(), POLLIN, 0};
        while (::poll(&p, 1, wait_ms) > 0 && (p.revents & POLLIN)) {
            char buf[4096];
            ssize_t n = ::read(p.fd, buf, sizeof buf);
            if (n <= 0) break;
            log.append(buf, static_cast<std::size_t>(n));
            wait_ms = 0;
        }
    }

    std::string url(const std::string& file) const { return "https://localhost:" + port + "/" + file; }
};

class Updater : public ::testing::Test {
protected:
    explicit Updater(bool raw_answers = false) : web(raw_answers) {}

    UpdateHost web;
    test::TempDir work;
    fs::path install = work / "install";
    SigningKey key = make_key(work, "build");
    host::AppContext ctx = host::build_context();
    test::RecordingHost recording;
    app::App app{recording};
    std::function<Json()> saved_settings_hook = app::setup_hooks().effective_settings;

    void SetUp() override {
        fs::create_directories(install);
        write_file(install / "vornik", "old program");
        write_file(install / "vornik-rdp", "old bridge");
        host::testing::reset_updater_state();
        host::testing::set_updater_settings(settings());
        app::setup_hooks().effective_settings = [] { return Json{{"offline", false}}; };
    }
    void TearDown() override {
        host::testing::reset_updater_state();
        host::testing::set_updater_settings(std::nullopt);
        app::setup_hooks().effective_settings = saved_settings_hook;
    }

    host::UpdaterSettings settings() {
        host::UpdaterSettings s;
        s.endpoint = web.url("latest.json");
        s.pubkey = key.pub_base64;
        s.ca_file = web.ca_cert.string();
        s.install_dir = install;
        return s;
    }

    // A package of the two programs, made by tar, in www/.
    fs::path make_package(const std::string& name, const std::vector<std::string>& extra = {}) {
        test::TempDir src;
        write_file(src / "vornik", program_text(name));
        write_file(src / "vornik-rdp", "new bridge " + name);
        std::vector<std::string> argv{"tar", "-czf", (web.www / name).string(), "vornik", "vornik-rdp"};
        for (const auto& e : extra) {
            write_file(src / e, "extra");
            argv.push_back(e);
        }
        run_ok(argv, src.path().string());
        return web.www / name;
    }

    // The new program's content; `program_bytes` makes it that large, from a generator
    // gzip cannot shrink, so the package spans many reads and blocks.
    std::size_t program_bytes = 0;
    std::string program_text(const std::string& name) const {
        std::string text = "new program " + name;
        std::uint64_t x = 0x9e3779b97f4a7c15ull;
        while (text.size() < program_bytes) {
            x ^= x << 13, x ^= x >> 7, x ^= x << 17;
            text.push_back(static_cast<char>(x));
        }
        return text;
    }

    void publish(const std::string& version, const std::string& package, const std::string& signature,
                 const std::string& scheme = "https") {
        std::string url = web.url(package);
        if (scheme != "https") url.replace(0, 5, scheme);
        Json m{{"version", version},
               {"notes", "Исправления"},
               {"pub_date", "2026-12-01T00:00:00Z"},
               {"platforms", {{host::updater_platform_key(), {{"url", url}, {"signature", signature}}}}}};
        const std::string body = m.dump();
        write_file(web.www / "latest.json",
                   web.raw_answers ? fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", body.size(), body) : body);
    }

    struct Answer {
        bool ok;
        Json value;
    };
    Answer call(const std::string& cmd) {
        auto promise = std::make_shared<std::promise<Answer>>();
        auto fut = promise->get_future();
        app::CommandReply reply([promise](bool ok, std::string text) {
            promise->set_value({ok, Json::parse(text)});
        });
        host::handle_updater_command(ctx, app, cmd, reply);
        if (fut.wait_for(60s) != std::future_status::ready) std::abort();
        return fut.get();
    }

    bool staging_left() const {
        for (const auto& e : fs::directory_iterator(install))
            if (e.path().filename().string().starts_with(".vornik-update-")) return true;
        return false;
    }
    void expect_old_programs() {
        EXPECT_EQ(read_file(install / "vornik"), "old program");
        EXPECT_EQ(read_file(install / "vornik-rdp"), "old bridge");
        EXPECT_FALSE(staging_left());
    }
};

TEST_F(Updater, NewerVersionIsFoundDownloadedVerifiedAndInstalled) {
    const std::string version = newer_than(ctx.version);
    auto pkg = make_package("pkg.tar.gz");
    publish(version, "pkg.tar.gz", sign(key, pkg, version));

    auto found = call("check");
    ASSERT_TRUE(found.ok) << found.value;
    EXPECT_EQ(found.value.at("version"), version);
    EXPECT_EQ(found.value.at("currentVersion"), ctx.version);
    EXPECT_EQ(found.value.at("body"), "Исправления");
    EXPECT_EQ(found.value.at("date"), "2026-12-01T00:00:00Z");

    auto done = call("download_and_install");
    ASSERT_TRUE(done.ok) << done.value;
    EXPECT_EQ(read_file(install / "vornik"), "new program pkg.tar.gz");
    EXPECT_EQ(read_file(install / "vornik-rdp"), "new bridge pkg.tar.gz");
    struct stat st {};
    ASSERT_EQ(::stat((install / "vornik").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_FALSE(staging_left());
}

TEST_F(Updater, DownloadThenInstallAsTwoSteps) {
    auto pkg = make_package("pkg.tar.gz");
    publish(newer_than(ctx.version), "pkg.tar.gz", sign(key, pkg, newer_than(ctx.version), /*legacy=*/true));
    ASSERT_TRUE(call("check").ok);
    auto early = call("install");
    EXPECT_FALSE(early.ok);
    auto dl = call("download");
    ASSERT_TRUE(dl.ok) << dl.value;
    EXPECT_EQ(read_file(install / "vornik"), "old program");  // nothing replaced before install
    auto in = call("install");
    ASSERT_TRUE(in.ok) << in.value;
    EXPECT_EQ(read_file(install / "vornik"), "new program pkg.tar.gz");
}

TEST_F(Updater, SameOrOlderVersionIsNoUpdate) {
    auto pkg = make_package("pkg.tar.gz");
    auto v = *host::SemVer::parse(ctx.version);
    for (const std::string& offered : {ctx.version, "v" + ctx.version, fmt::format("{}.{}.{}", v.major, v.minor, 0),
                                       fmt::format("{}.{}.{}-rc.1", v.major, v.minor, v.patch)}) {
        if (offered == fmt::format("{}.{}.0", v.major, v.minor) && v.patch == 0) continue;
        publish(offered, "pkg.tar.gz", sign(key, pkg, offered));
        auto r = call("check");
        ASSERT_TRUE(r.ok) << offered << ": " << r.value;
        EXPECT_TRUE(r.value.is_null()) << offered;
    }
    // Nothing was found, so there is nothing to download.
    EXPECT_FALSE(call("download_and_install").ok);
    expect_old_programs();
}

// Each of these must be refused with the installed programs left as they were: the
// ones whose signature's trusted comment already tells (another key, a comment that
// is not the signer's, a signed version that is not the one offered) at the check,
// before anything is downloaded; the others when the package is verified.
TEST_F(Updater, RefusedPackagesLeaveTheProgramsUntouched) {
    SigningKey other = make_key(work, "other");
    const std::string newer = newer_than(ctx.version);
    struct Case {
        std::string name;
        std::function<std::string()> prepare;  // publishes, returns the expected part of the error
        bool at_check;
    } cases[] = {
        {"another key",
         [&] {
             auto pkg = make_package("a.tar.gz");
             publish(newer, "a.tar.gz", sign(other, pkg, newer));
             return std::string("другим ключом");
         },
         true},
        {"one flipped byte",
         [&] {
             auto pkg = make_package("b.tar.gz");
             auto sig = sign(key, pkg, newer);
             std::string bytes = read_file(pkg);
             bytes[bytes.size() / 2] ^= 0x01;
             write_file(pkg, bytes);
             publish(newer, "b.tar.gz", sig);
             return std::string("не сходится");
         },
         false},
        {"truncated download",
         [&] {
             auto pkg = make_package("c.tar.gz");
             auto sig = sign(key, pkg, newer);
             std::string bytes = read_file(pkg);
             write_file(pkg, bytes.substr(0, bytes.size() - 10));
             publish(newer, "c.tar.gz", sig);
             return std::string("не сходится");
         },
         false},
        {"a third member, signed",
         [&] {
             auto pkg = make_package("d.tar.gz", {"evil"});
             publish(newer, "d.tar.gz", sign(key, pkg, newer));
             return std::string("лишний файл evil");
         },
         false},
        {"trusted comment swapped",
         [&] {
             auto pkg = make_package("e.tar.gz");
             auto sig = base64_decode(sign(key, pkg, newer));
             std::string text(sig->begin(), sig->end());
             auto at = text.find("vornik test");
             text.replace(at, 11, "vornik TEST");
             publish(newer, "e.tar.gz", base64_encode(text));
             return std::string("доверенного комментария");
         },
         true},
        // An older release, genuinely signed, offered under a newer manifest version.
        {"a forged older release",
         [&] {
             auto pkg = make_package("f.tar.gz");
             publish(newer, "f.tar.gz", sign(key, pkg, ctx.version));
             return fmt::format("версия в подписи обновления ({}) не та, что в его описании ({})", ctx.version, newer);
         },
         true},
        {"a signature without a version",
         [&] {
             auto pkg = make_package("g.tar.gz");
             publish(newer, "g.tar.gz", sign(key, pkg, newer, false, "timestamp:1 file:g.tar.gz hashed"));
             return std::string("в подписи обновления нет версии");
         },
         true},
        {"a version in the comment's text, not as its field",
         [&] {
             auto pkg = make_package("h.tar.gz");
             publish(newer, "h.tar.gz", sign(key, pkg, newer, false, "release " + newer));
             return std::string("в подписи обновления нет версии");
         },
         true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        host::testing::reset_updater_state();
        const std::string expected = c.prepare();
        auto found = call("check");
        if (c.at_check) {
            ASSERT_FALSE(found.ok) << found.value;
            EXPECT_NE(found.value.get<std::string>().find(expected), std::string::npos) << found.value;
            // Nothing is left found to download.
            EXPECT_FALSE(call("download_and_install").ok);
        } else {
            ASSERT_TRUE(found.ok) << found.value;
            auto r = call("download_and_install");
            ASSERT_FALSE(r.ok);
            EXPECT_NE(r.value.get<std::string>().find(expected), std::string::npos) << r.value;
        }
        expect_old_programs();
    }
}

// A build whose own version does not parse cannot tell a newer release from an older
// one: the check refuses instead of taking any offer.
TEST_F(Updater, AVersionOfOurOwnThatDoesNotParseRefusesTheCheck) {
    const std::string newer = newer_than(ctx.version);
    auto pkg = make_package("pkg.tar.gz");
    publish(newer, "pkg.tar.gz", sign(key, pkg, newer));
    ctx.version = "dev-build";
    auto r = call("check");
    ASSERT_FALSE(r.ok) << r.value;
    EXPECT_EQ(r.value, "версия этой сборки «dev-build» не разбирается - обновления не проверить");
    EXPECT_FALSE(call("download_and_install").ok);
    expect_old_programs();
}

TEST_F(Updater, BadManifestsAndTransportsFailTheCheck) {
    auto pkg = make_package("pkg.tar.gz");
    const std::string sig = sign(key, pkg, newer_than(ctx.version));
    struct Case {
        std::string name;
        std::function<void()> prepare;
        std::string expected;
    } cases[] = {
        {"not JSON", [&] { write_file(web.www / "latest.json", "<html>nope</html>"); }, "не JSON"},
        {"over 64 KiB",
         [&] {
             Json m{{"version", newer_than(ctx.version)}, {"notes", std::string(70 * 1024, 'x')}};
             write_file(web.www / "latest.json", m.dump());
         },
         "больше 65536 байт"},
        {"an http package", [&] { publish(newer_than(ctx.version), "pkg.tar.gz", sig, "http"); }, "не по https"},
        {"no build for this machine",
         [&] { write_file(web.www / "latest.json", Json{{"version", newer_than(ctx.version)}, {"platforms", Json::object()}}.dump()); },
         "нет сборки для"},
        // s_server answers a missing file with 200 and a text of its own.
        {"missing manifest", [&] { fs::remove(web.www / "latest.json"); }, "не JSON"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.prepare();
        auto r = call("check");
        ASSERT_FALSE(r.ok) << r.value;
        EXPECT_NE(r.value.get<std::string>().find(c.expected), std::string::npos) << r.value;
    }
}

TEST_F(Updater, UntrustedCertificateIsRefused) {
    auto pkg = make_package("pkg.tar.gz");
    publish(newer_than(ctx.version), "pkg.tar.gz", sign(key, pkg, newer_than(ctx.version)));
    auto s = settings();
    s.ca_file = web.other_ca_cert.string();
    host::testing::set_updater_settings(s);
    auto r = call("check");
    ASSERT_FALSE(r.ok);
    EXPECT_NE(r.value.get<std::string>().find("TLS"), std::string::npos) << r.value;
}

TEST_F(Updater, OfflineSendsNothingAndAnUnconfiguredBuildNeverConnects) {
    auto pkg = make_package("pkg.tar.gz");
    publish(newer_than(ctx.version), "pkg.tar.gz", sign(key, pkg, newer_than(ctx.version)));
    app::setup_hooks().effective_settings = [] { return Json{{"offline", true}}; };
    for (const char* cmd : {"check", "download", "install", "download_and_install"}) {
        auto r = call(cmd);
        ASSERT_FALSE(r.ok);
        EXPECT_EQ(r.value, "Закрытый контур включён - проверка обновлений отключена.");
    }
    app::setup_hooks().effective_settings = [] { return Json{{"offline", false}}; };
    // The build's own settings: this build sets no endpoint, so no updater.
    host::testing::set_updater_settings(std::nullopt);
    if (host::updater_settings(ctx).endpoint.empty()) {
        auto r = call("check");
        ASSERT_FALSE(r.ok);
        EXPECT_EQ(r.value, "обновления в этой сборке не настроены");
    }
    // A key without an endpoint, or an http endpoint, is no updater either.
    auto s = settings();
    s.pubkey.clear();
    host::testing::set_updater_settings(s);
    EXPECT_EQ(call("check").value, "обновления в этой сборке не настроены");
    s = settings();
    s.endpoint = "http://localhost:" + web.port + "/latest.json";
    host::testing::set_updater_settings(s);
    EXPECT_EQ(call("check").value, "обновления в этой сборке не настроены");

    web.read_log(300);
    EXPECT_EQ(web.log.find("FILE:"), std::string::npos) << web.log;
}

// Runs `work` as the unprivileged account nobody: on its own thread, whose credentials
// alone are changed (the raw system calls act on the calling thread, not the process),
// so root's tests see what a user sees. Not root: runs it as we are. The runtime's
// threads start first, here: threads that thread started would keep its credentials.
template <typename Work>
void as_plain_user(Work work) {
    if (::geteuid() != 0) return work();
    (void)Runtime::instance();
    std::thread t([&work] {
        constexpr uid_t kNobody = 65534;
        if (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setresgid, kNobody, kNobody, kNobody) != 0 ||
            ::syscall(SYS_setresuid, kNobody, kNobody, kNobody) != 0) {
            ADD_FAILURE() << "could not become nobody: " << std::strerror(errno);
            return;
        }
        work();
    });
    t.join();
}

// A package installed by root: the user cannot write the programs' folder, so every
// step says so in the one text, before any request, and nothing changes. The same user
// in a folder they may write is asked nothing of the kind.
TEST_F(Updater, AFolderTheUserCannotWriteRefusesEveryStepBeforeAnyRequest) {
    auto pkg = make_package("pkg.tar.gz");
    publish(newer_than(ctx.version), "pkg.tar.gz", sign(key, pkg, newer_than(ctx.version)));
    // The path must be open to the plain user, so only the folder's own mode decides.
    fs::permissions(work.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
    const auto read_only = fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec;
    fs::permissions(install, read_only);
    const std::string packaged =
        "Vornik установлен из пакета, поэтому обновиться на месте нельзя - скачайте новый .deb со страницы релизов.";
    for (const char* cmd : {"check", "download", "install", "download_and_install"}) {
        SCOPED_TRACE(cmd);
        Answer r{true, Json()};
        as_plain_user([&] { r = call(cmd); });
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.value, packaged);
    }
    web.read_log(300);
    EXPECT_EQ(web.log.find("FILE:"), std::string::npos) << web.log;
    fs::permissions(install, fs::perms::all);
    expect_old_programs();

    Answer found{false, Json()};
    as_plain_user([&] { found = call("check"); });
    ASSERT_TRUE(found.ok) << found.value;
    EXPECT_EQ(found.value.at("version"), newer_than(ctx.version));
    fs::permissions(install, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
}

// Our verdict and minisign's own must agree on every file.
TEST_F(Updater, VerdictsAgreeWithMinisign) {
    SigningKey other = make_key(work, "other");
    const fs::path file = work / "artifact.bin";
    std::string content(300 * 1024, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + 3);
    write_file(file, content);
    const fs::path sig_file = work / "artifact.bin.minisig";
    struct Case {
        std::string name;
        const SigningKey* signer;
        bool legacy;
        bool flip;
    } cases[] = {{"prehashed", &key, false, false}, {"legacy", &key, true, false},  {"flipped", &key, false, true},
                 {"legacy flipped", &key, true, true}, {"other key", &other, false, false}};
    auto pub = host::parse_minisign_key(key.pub_base64);
    ASSERT_TRUE(pub) << pub.error().message();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(file, content);
        std::string sig_b64 = sign(*c.signer, file, "1.0.0", c.legacy);
        if (c.flip) {
            std::string flipped = content;
            flipped[12345] ^= 0x80;
            write_file(file, flipped);
        }
        auto sig = base64_decode(sig_b64);
        write_file(sig_file, std::string(sig->begin(), sig->end()));
        auto theirs = run_capture({"minisign", "-V", "-q", "-p", key.pub.string(), "-m", file.string(), "-x", sig_file.string()});
        ASSERT_TRUE(theirs);
        auto parsed = host::parse_minisign_signature(sig_b64);
        ASSERT_TRUE(parsed) << parsed.error().message();
        bool ours = host::verify_minisign_file(file, *parsed, *pub).has_value();
        EXPECT_EQ(ours, theirs->code == 0) << theirs->err;
        EXPECT_EQ(ours, !c.flip && c.signer == &key);
    }
}

// The answers' framings, served byte for byte by s_server: a body is taken whole only
// when its framing says it is complete, and the signature is checked over what the
// framing carried.
class UpdaterFraming : public Updater {
protected:
    UpdaterFraming() : Updater(/*raw_answers=*/true) {}
};

std::string chunked(const std::string& body, bool last_chunk = true) {
    static constexpr std::size_t sizes[] = {1, 7, 16384, 100003, (1 << 20) + 5, 300000};
    std::string out;
    for (std::size_t at = 0, i = 0; at < body.size(); ++i) {
        const std::size_t n = std::min(sizes[i % std::size(sizes)], body.size() - at);
        out += fmt::format("{:x}\r\n", n);
        out.append(body, at, n);
        out += "\r\n";
        at += n;
    }
    if (last_chunk) out += "0\r\n\r\n";
    return out;
}

TEST_F(UpdaterFraming, PackagesAreTakenOnlyWhenTheirFramingIsComplete) {
    program_bytes = 3 << 20;
    struct Case {
        std::string name;
        std::function<std::string(const std::string& body)> answer;
        std::string error;  // empty: installs
    } cases[] = {
        {"by length",
         [](const std::string& b) { return fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", b.size(), b); }, ""},
        {"chunked in uneven pieces",
         [](const std::string& b) { return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(b); }, ""},
        {"shorter than its length",
         [](const std::string& b) {
             return fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", b.size() + 100, b);
         },
         "оборвался"},
        {"chunked without the last chunk",
         [](const std::string& b) { return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(b, false); },
         "оборвался"},
        {"not found", [](const std::string&) { return std::string("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"); },
         "ответил 404"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        host::testing::reset_updater_state();
        write_file(install / "vornik", "old program");
        write_file(install / "vornik-rdp", "old bridge");
        auto pkg = make_package("p.tar.gz");
        const std::string signature = sign(key, pkg, newer_than(ctx.version));
        write_file(pkg, c.answer(read_file(pkg)));
        publish(newer_than(ctx.version), "p.tar.gz", signature);
        auto found = call("check");
        ASSERT_TRUE(found.ok) << found.value;
        auto r = call("download_and_install");
        if (c.error.empty()) {
            EXPECT_TRUE(r.ok) << r.value;
            EXPECT_EQ(read_file(install / "vornik"), program_text("p.tar.gz"));
            EXPECT_EQ(read_file(install / "vornik-rdp"), "new bridge p.tar.gz");
            EXPECT_FALSE(staging_left());
        } else {
            EXPECT_FALSE(r.ok);
            EXPECT_NE(r.value.dump().find(c.error), std::string::npos) << r.value;
            expect_old_programs();
        }
    }
}

TEST_F(UpdaterFraming, AManifestOverItsLimitIsRefusedWhateverItsFraming) {
    const std::string big = Json{{"version", newer_than(ctx.version)}, {"notes", std::string(70 * 1024, 'x')}}.dump();
    for (const std::string& answer :
         {fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", big.size(), big),
          "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(big), "HTTP/1.0 200 OK\r\n\r\n" + big}) {
        SCOPED_TRACE(answer.substr(0, answer.find("\r\n\r\n")));
        write_file(web.www / "latest.json", answer);
        auto r = call("check");
        ASSERT_FALSE(r.ok) << r.value;
        EXPECT_NE(r.value.get<std::string>().find("больше 65536 байт"), std::string::npos) << r.value;
    }
}

// A peer that sends the start of an answer and then nothing: `openssl s_server` in its
// plain mode sends what arrives on its standard input, which the test writes once the
// request is in. A body that stops coming ends the request at the stall limit, whether
// the check or the download is reading it.
TEST_F(Updater, AnAnswerThatStopsComingEndsTheRequest) {
    const auto d = web.dir.path().string();
    SpawnOptions o;
    o.in = Stdio::Pipe;
    o.err = Stdio::Null;
    auto stalling = Child::spawn({"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", d + "/srv.pem", "-key",
                                  d + "/srv.key"},
                                 o);
    ASSERT_TRUE(stalling) << stalling.error().message();
    std::string out;
    // Reads its output until `marker` has appeared after `from`.
    auto wait_for = [&](const std::string& marker, std::size_t from) {
        auto deadline = std::chrono::steady_clock::now() + 30s;
        while (out.find(marker, from) == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            pollfd p{stalling->stdout_pipe().get(), POLLIN, 0};
            if (::poll(&p, 1, 500) <= 0) continue;
            char buf[4096];
            ssize_t n = ::read(p.fd, buf, sizeof buf);
            if (n <= 0) return false;
            out.append(buf, static_cast<std::size_t>(n));
        }
        return true;
    };
    ASSERT_TRUE(wait_for("ACCEPT 127.0.0.1:", 0));
    ASSERT_TRUE(wait_for("\n", out.find("ACCEPT 127.0.0.1:")));
    const auto at = out.find("ACCEPT 127.0.0.1:") + 17;
    const std::string stall_url = "https://localhost:" + out.substr(at, out.find('\n', at) - at) + "/";

    auto pkg = make_package("pkg.tar.gz");
    auto s = settings();
    s.check_limit = 1s;
    s.stall_limit = 1s;
    struct Case {
        std::string name;
        std::string cmd;
        std::string path;
    } cases[] = {{"manifest", "check", "latest.json"}, {"package", "download", "pkg.tar.gz"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.cmd == "check") {
            s.endpoint = stall_url + c.path;
        } else {
            s.endpoint = web.url("latest.json");
            Json m{{"version", newer_than(ctx.version)},
                   {"platforms", {{host::updater_platform_key(), {{"url", stall_url + c.path}, {"signature", sign(key, pkg, newer_than(ctx.version))}}}}}};
            write_file(web.www / "latest.json", m.dump());
        }
        host::testing::set_updater_settings(s);
        if (c.cmd == "download") {
            ASSERT_TRUE(call("check").ok);
        }
        const std::size_t from = out.size();
        auto answer = std::async(std::launch::async, [&] { return call(c.cmd); });
        ASSERT_TRUE(wait_for("GET /" + c.path, from)) << out;
        const std::string start = "HTTP/1.1 200 OK\r\nContent-Length: 60000\r\n\r\n" + std::string(5000, 'x');
        ASSERT_EQ(::write(stalling->stdin_pipe().get(), start.data(), start.size()), static_cast<ssize_t>(start.size()));
        auto r = answer.get();
        ASSERT_FALSE(r.ok) << r.value;
        EXPECT_NE(r.value.get<std::string>().find("не ответил вовремя"), std::string::npos) << r.value;
    }
    expect_old_programs();
    stalling->kill(SIGTERM);
    stalling->wait();
}

}  // namespace
