#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

#include "core/base64.hpp"
#include "core/process.hpp"
#include "core/runtime.hpp"
#include "ssh/agent.hpp"
#include "ssh/client.hpp"
#include "ssh/config.hpp"
#include "ssh/connect.hpp"
#include "ssh/error.hpp"
#include "ssh/known_hosts.hpp"
#include "ssh/pause_clock.hpp"
#include "harness/loopback.hpp"
#include "harness/sshd.hpp"
#include "support/run_co.hpp"
#include "support/temp_dir.hpp"
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

using namespace vornik;
using namespace vornik::ssh;
using namespace std::chrono_literals;
using vornik::test::run_co;

namespace {
}  // namespace

TEST(SshErrorText, EveryVariantRendersItsSentenceAndPhase) {
    struct Row {
        SshError e;
        std::string text;
        std::optional<std::string> phase;
    };
    std::vector<Row> rows = {
        {SshError::auth("h", "key"), "Сервер h отклонил ключ - проверьте путь, passphrase и что ключ добавлен в authorized_keys", "auth"},
        {SshError::auth("h", "agent"), "Сервер h отклонил ключ из SSH-агента", "auth"},
        {SshError::auth("h", "Key"), "Сервер h отклонил пароль или второй фактор", "auth"},
        {SshError::auth("h", ""), "Сервер h отклонил пароль или второй фактор", "auth"},
        {SshError::connect_timeout("h:2222", 15), "Подключение к h:2222 не удалось за 15 с", "connect"},
        {SshError::connect("h", "boom", ConnectStage::Shell), "Подключение к h не удалось: boom", "shell"},
        {SshError::proxy_jump("j", "x"), "ProxyJump к j не удался: x", "jump"},
        {SshError::host_key("t"), "t", "hostkey"},
        {SshError::cancelled(), "Операция отменена", std::nullopt},
        {SshError::timeout("w"), "Превышено время ожидания: w", std::nullopt},
        {SshError::config("c"), "c", std::nullopt},
        {SshError::other("o"), "o", std::nullopt},
        {SshError::key("k"), "k", std::nullopt},
        {SshError::empty_chain(), "Пустая цепочка хостов", std::nullopt},
    };
    for (auto& r : rows) {
        EXPECT_EQ(r.e.text(), r.text);
        EXPECT_EQ(r.e.phase(), r.phase) << r.text;
    }
}

TEST(PauseClock, NestedPauseCountsOnceAndStrayResumeChangesNothing) {
    auto c = PauseClock::create();
    c->resume();  // without a pause
    EXPECT_EQ(c->paused_total().first, PauseClock::Clock::duration{0});
    EXPECT_FALSE(c->paused_total().second);
    {
        auto outer = c->pause();
        std::this_thread::sleep_for(30ms);
        {
            auto inner = c->pause();
            std::this_thread::sleep_for(30ms);
        }
        EXPECT_TRUE(c->paused_total().second);  // still inside the outer wait
        EXPECT_GE(c->paused_total().first, 60ms);
    }
    auto [total, open] = c->paused_total();
    EXPECT_FALSE(open);
    EXPECT_GE(total, 60ms);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(c->paused_total().first, total);  // no growth after the last resume
}

TEST(PausedDeadline, NeverExpiresWhileTheUserIsAsked) {
    using Clock = PauseClock::Clock;
    auto c = PauseClock::create();
    auto before = Clock::now();
    PausedDeadline d(c, 1h);
    PausedDeadline short_one(c, 1ms);
    {
        auto g = c->pause();
        std::this_thread::sleep_for(50ms);
        EXPECT_FALSE(short_one.expired());  // however long the question stays open
    }
    // Time not spent asking, measured around the deadline's whole life: the deadline
    // may have counted at most that much, the 50 ms pause not at all.
    auto left = d.remaining();
    auto unpaused = (Clock::now() - before) - c->paused_total().first;
    EXPECT_GE(left, 1h - std::chrono::ceil<std::chrono::milliseconds>(unpaused));
    EXPECT_LE(left, 1h);
    // Past its limit once the wait is over (bounded: a wedged clock fails, not hangs).
    auto give_up = Clock::now() + 30s;
    while (!short_one.expired() && Clock::now() < give_up) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(short_one.expired());
}

TEST(ClientConfig, LegacyNamesOnlyWhenWantedAndAllowed) {
    auto normal = build_client_config(false, false, false);
    // Without the legacy switch no SHA-1 or CBC name is offered.
    for (const auto* list : {&normal.kex, &normal.ciphers, &normal.macs})
        for (const auto& name : *list)
            EXPECT_TRUE(name.find("sha1") == std::string::npos && name.find("-cbc") == std::string::npos) << name;
    EXPECT_EQ(normal.compression, (std::vector<std::string>{"none", "zlib", "zlib@openssh.com"}));
    auto legacy = build_client_config(true, true, false);
    EXPECT_EQ(legacy.kex.back(), "diffie-hellman-group1-sha1");
    EXPECT_EQ(legacy.ciphers.back(), "3des-cbc");
    EXPECT_EQ(legacy.macs.back(), "hmac-sha1");
    EXPECT_EQ(legacy.compression.front(), "zlib");
    auto forbidden = build_client_config(false, true, true);
    EXPECT_EQ(forbidden.kex, normal.kex);
    EXPECT_EQ(forbidden.ciphers, normal.ciphers);
    EXPECT_EQ(forbidden.macs, normal.macs);
}

TEST(ClientConfig, LibsshKeepsTheModernNames) {
    auto cfg = build_client_config(false, false, false);
    auto kex = supported_names(SSH_OPTIONS_KEY_EXCHANGE, cfg.kex);
    EXPECT_NE(std::find(kex.begin(), kex.end(), "curve25519-sha256"), kex.end());
    auto ciphers = supported_names(SSH_OPTIONS_CIPHERS_C_S, cfg.ciphers);
    EXPECT_NE(std::find(ciphers.begin(), ciphers.end(), "chacha20-poly1305@openssh.com"), ciphers.end());
    auto unknown = supported_names(SSH_OPTIONS_KEY_EXCHANGE, {"no-such-kex@example"});
    EXPECT_TRUE(unknown.empty());
}

TEST(HostKeyFingerprint, MatchesSshKeygen) {
    test::TempDir dir;
    auto key = (dir / "k").string();
    ASSERT_TRUE(run_capture({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key}).value().code == 0);
    auto pub = dir.read("k.pub");
    auto b64 = pub.substr(pub.find(' ') + 1);
    b64 = b64.substr(0, b64.find_first_of(" \n"));
    auto lf = run_capture({"ssh-keygen", "-lf", key + ".pub", "-E", "sha256"}).value().out;
    auto expected = lf.substr(lf.find(' ') + 1);
    expected = expected.substr(0, expected.find(' '));
    EXPECT_EQ(host_key_fingerprint(b64), expected);
    EXPECT_EQ(host_key_fingerprint(b64).size(), 50u);
    // Text that does not decode counts as the empty blob.
    EXPECT_EQ(host_key_fingerprint("!!"), "SHA256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU");
}

namespace {
KnownHostsStorage memory_storage(std::shared_ptr<std::optional<Json>> cell, std::shared_ptr<int> saves) {
    KnownHostsStorage s;
    s.load = [cell]() -> Result<std::optional<Json>> { return *cell; };
    s.save = [cell, saves](const Json& v) -> Result<Unit> {
        *cell = v;
        ++*saves;
        return {};
    };
    return s;
}
}  // namespace

TEST(HostKeyCheck, NewKeyIsAskedAndStoredChangedKeyShowsPrevious) {
    auto cell = std::make_shared<std::optional<Json>>();
    auto saves = std::make_shared<int>(0);
    std::vector<HostKeyQuestion> asked;
    HostKeyCheck check{"h:22", memory_storage(cell, saves), HostKeyAsk([&](HostKeyQuestion q) -> asio::awaitable<bool> {
                                                         asked.push_back(q);
                                                         co_return true;
                                                     }),
                       PauseClock::create(), {}};
    auto keyA = base64_encode(std::string_view("blob-a"));
    EXPECT_TRUE(run_co(check_host_key(check, keyA)));
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].kind, "new");
    EXPECT_EQ(asked[0].previous, "");
    EXPECT_EQ((**cell)["h:22"], host_key_fingerprint(keyA));
    EXPECT_TRUE(run_co(check_host_key(check, keyA)));  // known: no question
    EXPECT_EQ(asked.size(), 1u);
    auto keyB = base64_encode(std::string_view("blob-b"));
    EXPECT_TRUE(run_co(check_host_key(check, keyB)));
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[1].kind, "changed");
    EXPECT_EQ(asked[1].previous, host_key_fingerprint(keyA));
}

TEST(HostKeyCheck, RefuseModeAndBrokenStoresNeverAsk) {
    auto cell = std::make_shared<std::optional<Json>>(Json::array());
    auto saves = std::make_shared<int>(0);
    HostKeyCheck refuse{"h:22", memory_storage(cell, saves), std::nullopt, PauseClock::create(), {}};
    EXPECT_FALSE(run_co(check_host_key(refuse, base64_encode(std::string_view("x")))));
    // A store whose top level is no object: asked, accepted, but left unchanged.
    int asked = 0;
    HostKeyCheck ask{"h:22", memory_storage(cell, saves), HostKeyAsk([&](HostKeyQuestion) -> asio::awaitable<bool> {
                         ++asked;
                         co_return true;
                     }),
                     PauseClock::create(), {}};
    EXPECT_TRUE(run_co(check_host_key(ask, base64_encode(std::string_view("x")))));
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(**cell, Json::array());
    // An unreadable store refuses with a diagnostic line and asks nobody.
    std::vector<std::string> diag;
    KnownHostsStorage broken;
    broken.load = []() -> Result<std::optional<Json>> { return fail("сломан"); };
    broken.save = [](const Json&) -> Result<Unit> { return {}; };
    HostKeyCheck b{"h:22", broken, ask.ask, PauseClock::create(), [&](const std::string& l) { diag.push_back(l); }};
    EXPECT_FALSE(run_co(check_host_key(b, base64_encode(std::string_view("x")))));
    EXPECT_EQ(asked, 1);
    ASSERT_EQ(diag.size(), 1u);
    EXPECT_EQ(diag[0], "хранилище отпечатков не прочитать (сломан) - подключение к h:22 отклонено");
}

TEST(KnownHostsFile, WritesPrivateSortedFileAndReadsItBack) {
    test::TempDir dir;
    auto path = (dir / "known_hosts.json").string();
    auto s = file_known_hosts_storage(path);
    ASSERT_TRUE(remember_host_key(s, "b:22", "SHA256:b"));
    ASSERT_TRUE(remember_host_key(s, "a:2222", "SHA256:a"));
    auto list = read_known_hosts(s);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].host, "a:2222");
    EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    dir.write("known_hosts.json", "{broken");
    EXPECT_FALSE(s.load());
    EXPECT_FALSE(remember_host_key(s, "c:22", "x"));
    EXPECT_EQ(dir.read("known_hosts.json"), "{broken");  // left as it was
}

TEST(ProxyCommand, SubstitutionAndRefusals) {
    struct Row {
        std::string cmd, host, user;
        std::uint16_t port;
        std::string expected;  // or the error text
        bool ok;
    };
    std::vector<Row> rows = {
        {"ssh -W %h:%p -l %r gate", "10.0.0.5", "root", 22, "ssh -W 10.0.0.5:22 -l root gate", true},
        {"connect %x %%h %", "h", "u", 22, "connect %x %h %", true},
        {"nc %h %p", "fe80::1%eth0", "u", 22, "Host содержит символы, небезопасные для подстановки %h в ProxyCommand", false},
        {"nc %h %p", "-oProxyCommand=x", "u", 22, "Host содержит символы, небезопасные для подстановки %h в ProxyCommand", false},
        {"nc %h %p", "h", "-lroot", 22, "Имя пользователя содержит символы, небезопасные для подстановки %r в ProxyCommand", false},
        {"nc %h %p", "h", "", 22, "Имя пользователя содержит символы, небезопасные для подстановки %r в ProxyCommand", false},
        {"%%", "h", "u", 22, "%", true},
        {"'C:\\Tools\\plink.exe' %h", "h", "u", 22,
         "Команда-посредник указывает на путь другой системы: C:\\Tools\\plink.exe. Профиль перенесён с другой ОС - поправьте ProxyCommand в настройках сервера",
         false},
        {"/usr/bin/ssh -W %h:%p gate", "h", "u", 2222, "/usr/bin/ssh -W h:2222 gate", true},
    };
    for (auto& r : rows) {
        auto got = substitute_proxy_command(r.cmd, r.host, r.port, r.user);
        if (r.ok) {
            ASSERT_TRUE(got) << r.cmd << ": " << got.error().message();
            EXPECT_EQ(*got, r.expected);
        } else {
            ASSERT_FALSE(got) << r.cmd;
            EXPECT_EQ(got.error().message(), r.expected);
        }
    }
}

TEST(AgentIdentities, MalformedAnswersAreNamed) {
    auto frame = [](std::string body) {
        std::string f(4, '\0');
        auto n = body.size();
        f[0] = char(n >> 24), f[1] = char(n >> 16), f[2] = char(n >> 8), f[3] = char(n);
        return f + body;
    };
    auto str = [](std::string s) {
        std::string o(4, '\0');
        o[3] = char(s.size());
        return o + s;
    };
    std::string count2("\x0c\x00\x00\x00\x02", 5);
    struct Row {
        std::string frame, error;
    };
    std::vector<Row> rows = {
        {frame(""), "Пустой ответ SSH-агента"},
        {frame("\x05"), "SSH-агент ответил отказом на запрос списка ключей"},
        {frame("\x0c\x00"), "Обрезанный ответ SSH-агента"},
        {frame(count2 + str(str("ssh-ed25519") + "k") + str("c")), "Обрезанный ключ в ответе SSH-агента"},
        {frame(count2 + str(str("ssh-ed25519") + "k") + str("c") + str("abc") + std::string("\x00\x00\x00\x09x", 5)),
         "Обрезанный комментарий в ответе SSH-агента"},
    };
    for (auto& r : rows) {
        auto got = parse_agent_identities(r.frame);
        ASSERT_FALSE(got) << r.error;
        EXPECT_EQ(got.error().message(), r.error);
    }
    std::string count1("\x0c\x00\x00\x00\x01", 5);
    auto ok = parse_agent_identities(frame(count1 + str("abc") + str("c")));
    ASSERT_TRUE(ok);
    EXPECT_EQ((*ok)[0].algo, "неизвестный");  // a 3-byte blob has no algorithm string
    EXPECT_EQ((*ok)[0].fingerprint.size(), 50u);
}

TEST(ExecOutput, OutputCapTakesWholeChunksThenFlagsTruncation) {
    std::string out;
    bool truncated = false;
    std::string chunk(32768, 'x');
    for (int i = 0; i < 17; ++i) append_bounded(out, chunk, kStdoutCap, truncated);
    EXPECT_EQ(out.size(), 524288u);  // the 16th chunk fits, the 17th is dropped
    EXPECT_TRUE(truncated);
    std::string odd;
    bool t2 = false;
    std::string c2(30000, 'y');
    for (int i = 0; i < 20; ++i) append_bounded(odd, c2, kStdoutCap, t2);
    EXPECT_GT(odd.size(), kStdoutCap);
    EXPECT_LT(odd.size(), kStdoutCap + c2.size());
}

TEST(PrivateKey, EncryptionIsDetectedFromTheFile) {
    test::TempDir dir;
    auto key = (dir / "k").string();
    ASSERT_EQ(run_capture({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key}).value().code, 0);
    EXPECT_FALSE(private_key_is_encrypted(dir.read("k")));
    ASSERT_EQ(run_capture({"ssh-keygen", "-q", "-p", "-P", "", "-N", "pw", "-f", key}).value().code, 0);
    EXPECT_TRUE(private_key_is_encrypted(dir.read("k")));
}

// A server that takes the connection and never sends its banner: the hop's limit ends
// the attempt with the limit's own message, not a hang and not a generic failure.
TEST(ConnectLimit, AServerThatNeverGreetsEndsAtTheHopsLimit) {
    int port = 0;
    int listener = test::loopback_listener(port);  // the kernel completes every connection; nobody speaks
    test::TempDir dir;
    auto ctx = test::accepting_context(dir);
    ConnectParams p;
    p.host = "127.0.0.1";
    p.port = static_cast<std::uint16_t>(port);
    p.user = "nobody";
    p.auth = AuthType::Password;
    p.connect_timeout = std::chrono::seconds(1);
    auto r = run_co(connect_ssh(p, ctx));
    ::close(listener);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), SshError::Kind::ConnectTimeout) << r.error().text();
    EXPECT_EQ(r.error().text(), fmt::format("Подключение к 127.0.0.1:{} не удалось за 1 с", port));
}

// A failed connection names host and port even for 22, so a wrong port shows.
TEST(HopAddress, AlwaysHostAndPort) {
    struct Row {
        std::string host;
        std::uint16_t port;
        bool has_host;
        std::string want;
    };
    const Row rows[] = {
        {"h.example", 22, true, "h.example:22"},
        {"10.0.0.1", 2222, true, "10.0.0.1:2222"},
        {"::1", 22, true, "[::1]:22"},
        {"[::1]", 22, true, "[::1]:22"},
        {"", 22, false, "?:22"},
    };
    for (const auto& r : rows) {
        vornik::ssh::ConnectParams p;
        p.host = r.host;
        p.port = r.port;
        p.has_host = r.has_host;
        EXPECT_EQ(vornik::ssh::hop_address(p), r.want) << r.host;
        EXPECT_EQ(vornik::ssh::hop_label(p), r.port == 22 ? (r.has_host ? r.host : "?") : r.want) << r.host;
    }
}
