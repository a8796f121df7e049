// VNC desktops through the harness sshd against real servers: x11vnc on Xvfb without
// a password, TigerVNC's Xvnc with one (wrong ones, then its blacklist), and a scripted
// socket for what no real server here says (an empty security list, silence, a screen
// too large to hold), and a small libvncserver peer for the server's own messages
// (bell, cut text, cursor, resize, CopyRect) and a window that falls behind.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "app/app.hpp"
#include "app/app_state.hpp"
#include "app/command_table.hpp"
#include "commands/register.hpp"
#include "desktop/frames.hpp"
#include "desktop/registry.hpp"
#include "desktop/vnc.hpp"
#include "harness/sshd.hpp"
#include "policy/session_actions.hpp"
#include "ssh/connect.hpp"
#include "ssh/connection.hpp"
#include "ssh/known_hosts.hpp"
#include "store/servers.hpp"
#include "store/store_fixture.hpp"
#include "support/command_call.hpp"
#include "support/loopback_peers.hpp"
#include "support/run_co.hpp"
#include "support/ssh_session.hpp"
#include "term/session.hpp"

#include "../../rdp-helper/tests/harness.hpp"

using namespace vornik;
using namespace std::chrono_literals;
using vornik::test::run_co;

namespace {

struct Frame {
    std::uint32_t channel;
    std::vector<std::uint8_t> bytes;
    int kind() const { return bytes.empty() ? -1 : bytes[0]; }
    int at(std::size_t i) const { return (bytes[i] << 8) | bytes[i + 1]; }
    std::string payload() const { return std::string(bytes.begin() + 9, bytes.end()); }
};

// Keeps every frame, by channel, and lets a test wait for one.
class FrameHost : public host::HeadlessHost {
public:
    bool send_frame(std::string_view, std::uint32_t id, std::span<const std::uint8_t> bytes) override {
        {
            std::lock_guard lock(m_mutex);
            (m_holding ? m_held : m_frames).push_back({id, std::vector<std::uint8_t>(bytes.begin(), bytes.end())});
        }
        m_cv.notify_all();
        return true;
    }

    // While holding, frames wait in the host as for a window that has not fetched them
    // yet (what is said to be unread stays as set); a discard works on them.
    void hold(bool on) {
        std::lock_guard lock(m_mutex);
        m_holding = on;
        if (!on) {
            m_frames.insert(m_frames.end(), m_held.begin(), m_held.end());
            m_held.clear();
        }
    }
    void discard_frames(std::string_view, std::uint32_t id, FrameFilter stale) override {
        std::lock_guard lock(m_mutex);
        m_discarded += std::erase_if(m_held, [&](const Frame& f) { return f.channel == id && stale(f.bytes); });
    }
    std::vector<Frame> held() {
        std::lock_guard lock(m_mutex);
        return m_held;
    }
    std::size_t discarded() {
        std::lock_guard lock(m_mutex);
        return m_discarded;
    }
    bool wait_held(const std::function<bool(const Frame&)>& which, std::chrono::milliseconds bound = 60s) {
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, bound, [&] { return std::any_of(m_held.begin(), m_held.end(), which); });
    }
    std::vector<Frame> frames(std::uint32_t channel) {
        std::lock_guard lock(m_mutex);
        std::vector<Frame> out;
        for (const auto& f : m_frames)
            if (f.channel == channel) out.push_back(f);
        return out;
    }
    std::optional<Frame> wait_kind(std::uint32_t channel, int kind, std::chrono::milliseconds bound = 60s) {
        return wait_kind_after(channel, kind, 0, bound);
    }
    // The first frame of `kind` on `channel` past the first `skip` frames of that channel.
    std::optional<Frame> wait_kind_after(std::uint32_t channel, int kind, std::size_t skip, std::chrono::milliseconds bound = 60s) {
        auto end = std::chrono::steady_clock::now() + bound;
        std::unique_lock lock(m_mutex);
        while (true) {
            std::size_t index = 0;
            for (const auto& f : m_frames) {
                if (f.channel != channel) continue;
                if (index++ >= skip && f.kind() == kind) return f;
            }
            if (m_cv.wait_until(lock, end) == std::cv_status::timeout) return std::nullopt;
        }
    }
    std::size_t count(std::uint32_t channel) { return frames(channel).size(); }

    // What the window is said to hold unread; every question is counted.
    std::size_t frame_backlog(std::string_view, std::uint32_t) override {
        {
            std::lock_guard lock(m_mutex);
            ++m_backlog_asked;
        }
        m_cv.notify_all();
        return m_backlog.load();
    }
    void set_backlog(std::size_t bytes) { m_backlog = bytes; }
    std::size_t backlog_asked() {
        std::lock_guard lock(m_mutex);
        return m_backlog_asked;
    }
    // Until the backlog has been asked for `n` more times than `from`.
    bool wait_backlog_asked(std::size_t from, std::size_t n, std::chrono::milliseconds bound = 60s) {
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, bound, [&] { return m_backlog_asked >= from + n; });
    }

private:
    std::atomic<std::size_t> m_backlog{0};
    std::size_t m_backlog_asked = 0;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<Frame> m_frames;
    bool m_holding = false;
    std::vector<Frame> m_held;
    std::size_t m_discarded = 0;
};

std::string channel_arg(std::uint32_t id) { return fmt::format("__CHANNEL__:{}", id); }

class VncOverSsh : public test::StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        host::set_active_host(&frames);
        app.manage(std::make_shared<app::AppState>(4));
        test::SshdOptions o;
        o.password_auth = false;
        o.extra_config = extra_config();
        sshd = test::Sshd::start(o);
        if (!sshd) {
            if (test::under_ci()) FAIL() << "sshd is needed under CI";
            GTEST_SKIP() << "no sshd";
        }
        table = commands::build_command_table();
        session = open_session();
        ASSERT_FALSE(session.empty());
    }
    void TearDown() override {
        if (!session.empty()) desktop::close_session_desktop(session);
        for (auto& c : connections) c->raise_close_signal();
        connections.clear();
        host::set_active_host(nullptr);
        StoreTest::TearDown();
    }

    virtual std::string extra_config() { return {}; }

    std::string open_session(const std::string& server_id = "") {
        std::string id = fmt::format("vnc-s-{}-{}", ::getpid(), connections.size());
        auto c = test::register_ssh_session(*app.state(), id, *sshd, tmp, server_id, test::SessionStop::ClosesConnection);
        EXPECT_TRUE(c) << (c ? "" : c.error().text());
        if (!c) return {};
        connections.push_back(*c);
        return id;
    }

    test::CommandAnswer call(const std::string& name, Json args, std::chrono::milliseconds bound = 60s) {
        return test::call_command(table, app, name, std::move(args), bound);
    }
    test::CommandAnswer open(std::uint16_t port, std::uint32_t channel, std::optional<std::string> password = std::nullopt,
                             std::chrono::milliseconds bound = 60s) {
        Json args{{"sessionId", session}, {"port", port}, {"onFrame", channel_arg(channel)}};
        if (password) args["password"] = *password;
        return call("vnc_open", args, bound);
    }

    FrameHost frames;
    app::App app{frames};
    app::CommandTable table;
    test::TempDir tmp;
    std::unique_ptr<test::Sshd> sshd;
    std::vector<std::shared_ptr<ssh::SshConnection>> connections;
    std::string session;
    rdptest::TempDir peers;
};

std::string xdotool(const std::string& display, const std::string& args) {
    return rdptest::run_capture(fmt::format("DISPLAY={} xdotool {} 2>&1", display, args));
}

TEST_F(VncOverSsh, X11vncWithoutPasswordShowsTheScreenTakesInputAndCloses) {
    rdptest::XDisplay x;
    ASSERT_TRUE(rdptest::start_xvfb(x, peers, 640, 480));
    rdptest::Child vnc;
    std::uint16_t port = rdptest::free_port();
    ASSERT_TRUE(rdptest::spawn(vnc, {"x11vnc", "-display", x.name(), "-localhost", "-nopw", "-rfbport", std::to_string(port),
                                     "-forever", "-shared", "-quiet"},
                               peers.path + "/x11vnc.log"));
    ASSERT_TRUE(rdptest::wait_listening(port));

    auto a = open(port, 7, std::string("ignored"));  // a server without a password opens with one too
    ASSERT_TRUE(a.ok) << a.value.dump();
    std::string id = a.value.get<std::string>();
    EXPECT_TRUE(id.starts_with("vnc-"));
    EXPECT_EQ(id.size(), 40u);
    auto resize = frames.wait_kind(7, 1);
    ASSERT_TRUE(resize);
    EXPECT_EQ(frames.frames(7).front().kind(), 1);  // the size comes first
    EXPECT_EQ(resize->at(5), 640);
    EXPECT_EQ(resize->at(7), 480);
    auto raw = frames.wait_kind(7, 2);
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->bytes.size(), 9u + 4u * raw->at(5) * raw->at(7));
    EXPECT_EQ(raw->bytes[12], 0xFF);  // opaque
    auto active = call("desktop_active", {{"sessionId", session}});
    EXPECT_EQ(active.value, (Json{{"kind", "vnc"}, {"id", id}, {"width", 640}, {"height", 480}}));

    // A move and a click reach the X server.
    call("vnc_pointer", {{"id", id}, {"x", 123}, {"y", 45}, {"buttons", 0}});
    call("vnc_pointer", {{"id", id}, {"x", 123}, {"y", 45}, {"buttons", 1}});
    call("vnc_pointer", {{"id", id}, {"x", 123}, {"y", 45}, {"buttons", 0}});
    bool moved = false;
    for (int i = 0; i < 600 && !moved; ++i) {
        moved = xdotool(x.name(), "getmouselocation").find("x:123 y:45") != std::string::npos;
        if (!moved) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(moved) << xdotool(x.name(), "getmouselocation");

    // Another window takes the desktop over: the size first, then a whole screen.
    EXPECT_TRUE(call("vnc_attach", {{"id", id}, {"onFrame", channel_arg(8)}}).ok);
    auto again = frames.wait_kind(8, 1);
    ASSERT_TRUE(again);
    EXPECT_EQ(frames.frames(8).front().kind(), 1);
    EXPECT_TRUE(frames.wait_kind(8, 2));

    EXPECT_TRUE(call("vnc_close", {{"id", id}}).ok);
    auto closed = frames.wait_kind(8, 9);
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->bytes.size(), 9u);
    EXPECT_EQ(closed->at(1), 0);
    EXPECT_EQ(closed->at(3), 0);
    EXPECT_TRUE(frames.frames(7).back().kind() != 9);  // the first window heard nothing more
    EXPECT_EQ(call("desktop_active", {{"sessionId", session}}).value, Json(nullptr));
    auto gone = call("vnc_attach", {{"id", id}, {"onFrame", channel_arg(9)}});
    EXPECT_FALSE(gone.ok);
    EXPECT_EQ(gone.value, "Этот рабочий стол уже закрыт");
}

// A server that goes away is told as such, not as a session the user closed.
TEST_F(VncOverSsh, AServerThatStopsEndsTheDesktopWithABrokenLink) {
    rdptest::XDisplay x;
    ASSERT_TRUE(rdptest::start_xvfb(x, peers, 320, 200));
    rdptest::Child vnc;
    std::uint16_t port = rdptest::free_port();
    ASSERT_TRUE(rdptest::spawn(vnc, {"x11vnc", "-display", x.name(), "-localhost", "-nopw", "-rfbport", std::to_string(port),
                                     "-forever", "-shared", "-quiet"},
                               peers.path + "/x11vnc.log"));
    ASSERT_TRUE(rdptest::wait_listening(port));
    auto a = open(port, 12);
    ASSERT_TRUE(a.ok) << a.value.dump();
    ASSERT_TRUE(frames.wait_kind(12, 2));
    vnc.stop();
    auto closed = frames.wait_kind(12, 9);
    ASSERT_TRUE(closed);
    // Whatever the stream's last words were, a broken link (libvncclient reads the end
    // of the stream as a closed connection).
    EXPECT_TRUE(closed->payload().starts_with("Обрыв связи: ")) << closed->payload();
    EXPECT_EQ(closed->at(1), 0);
    EXPECT_EQ(closed->at(3), 0);
    EXPECT_EQ(call("desktop_active", {{"sessionId", session}}).value, Json(nullptr));
}

TEST_F(VncOverSsh, TigerVncAsksForThePasswordRefusesWrongOnesThenBlacklists) {
    std::string pwfile = peers.path + "/passwd";
    auto made = rdptest::run_capture(fmt::format("printf 'secret1\\n' | vncpasswd -f > {} && echo made", pwfile));
    ASSERT_NE(made.find("made"), std::string::npos) << made;
    rdptest::Child xvnc;
    std::uint16_t port = rdptest::free_port();
    int display = 200 + ::getpid() % 500;
    ASSERT_TRUE(rdptest::spawn(xvnc, {"Xvnc", fmt::format(":{}", display), "-rfbport", std::to_string(port), "-localhost",
                                      "-SecurityTypes", "VncAuth", "-PasswordFile", pwfile, "-BlacklistThreshold", "5",
                                      "-BlacklistTimeout", "1", "-geometry", "320x200", "-nolisten", "tcp"},
                               peers.path + "/xvnc.log"));
    ASSERT_TRUE(rdptest::wait_listening(port));

    struct Case {
        std::optional<std::string> password;
        const char* message;
        bool needs_password;
    };
    const Case cases[] = {
        {std::nullopt, "Рабочий стол защищён паролем VNC - введите его", true},
        {std::string(""), "Рабочий стол защищён паролем VNC - введите его", true},
        {std::string("wrong"), "Неверный пароль VNC", true},
    };
    std::uint32_t ch = 20;
    for (const auto& c : cases) {
        auto a = open(port, ch++, c.password);
        ASSERT_FALSE(a.ok);
        EXPECT_EQ(a.value["message"], c.message);
        EXPECT_EQ(a.value["needsPassword"], c.needs_password);
        EXPECT_EQ(a.value["blacklisted"], false);
        EXPECT_TRUE(frames.frames(ch - 1).empty());  // a failed open sends nothing
    }
    // Wrong passwords past the threshold: the server refuses even the right one.
    bool blacklisted = false;
    for (int i = 0; i < 8 && !blacklisted; ++i) {
        auto a = open(port, ch++, std::string("wrong"));
        ASSERT_FALSE(a.ok);
        blacklisted = a.value["blacklisted"] == true;
        if (blacklisted) EXPECT_EQ(a.value["needsPassword"], false);
    }
    EXPECT_TRUE(blacklisted);
    // After its timeout the right password opens.
    bool opened = false;
    for (int i = 0; i < 100 && !opened; ++i) {
        auto a = open(port, ch++, std::string("secret1"));
        opened = a.ok;
        if (!opened) std::this_thread::sleep_for(500ms);
    }
    EXPECT_TRUE(opened);
    auto resize = frames.wait_kind(ch - 1, 1);
    ASSERT_TRUE(resize);
    EXPECT_EQ(resize->at(5), 320);
    // TigerVNC answers the extensions libvncclient announced first; the desktop stays
    // up through the updates that carry those answers.
    ASSERT_TRUE(frames.wait_kind(ch - 1, 2));
    auto active = call("desktop_active", {{"sessionId", session}});
    ASSERT_TRUE(active.value.is_object());
    std::size_t now = frames.count(ch - 1);
    EXPECT_TRUE(call("vnc_refresh", {{"id", active.value["id"]}, {"full", true}}).ok);
    EXPECT_TRUE(frames.wait_kind_after(ch - 1, 2, now));
    for (const auto& f : frames.frames(ch - 1)) EXPECT_NE(f.kind(), 9) << f.payload();
}

// A peer that speaks only the beginning of RFB, as each case scripts it.
class ScriptedPeer {
public:
    explicit ScriptedPeer(std::function<void(int)> script) : m_script(std::move(script)) {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(m_fd, 4);
        socklen_t len = sizeof a;
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        m_thread = std::thread([this] {
            int c = ::accept(m_fd, nullptr, nullptr);
            if (c < 0) return;
            m_script(c);
            ::close(c);
        });
    }
    ~ScriptedPeer() {
        ::shutdown(m_fd, SHUT_RDWR);
        ::close(m_fd);
        m_thread.join();
    }
    std::uint16_t port = 0;

private:
    int m_fd;
    std::function<void(int)> m_script;
    std::thread m_thread;
};

void send_all(int fd, std::string_view s) { (void)!::write(fd, s.data(), s.size()); }
std::string read_n(int fd, std::size_t n) {
    std::string s(n, '\0');
    std::size_t got = 0;
    while (got < n) {
        auto r = ::read(fd, s.data() + got, n - got);
        if (r <= 0) break;
        got += static_cast<std::size_t>(r);
    }
    return s.substr(0, got);
}
// Until the client hangs up.
void drain(int fd) {
    char b[256];
    while (::read(fd, b, sizeof b) > 0) {
    }
}

TEST_F(VncOverSsh, ScriptedServersEndTheOpenWithTheirOwnTexts) {
    struct Case {
        const char* name;
        std::function<void(int)> script;
        const char* message;
        bool needs_password, blacklisted;
    };
    const Case cases[] = {
        {"empty security list with a reason",
         [](int c) {
             send_all(c, "RFB 003.008\n");
             read_n(c, 12);
             std::string reason = "Too many security failures";
             std::string m("\0\0\0\0", 1);
             m += std::string("\0\0\0", 3) + static_cast<char>(reason.size()) + reason;
             send_all(c, m);
             drain(c);
         },
         "Сервер временно закрыл доступ после неудачных попыток входа. Правильный пароль сейчас тоже не примут: снимается "
         "перезапуском службы VNC на сервере либо ожиданием.",
         false, true},
        {"only an unsupported security type",
         [](int c) {
             send_all(c, "RFB 003.008\n");
             read_n(c, 12);
             send_all(c, std::string("\x01\x13", 2));
             drain(c);
         },
         "VNC Error with message: Security type apart from Vnc Auth has not been implemented", true, false},
        {"a screen of 65535 x 65535",
         [](int c) {
             send_all(c, "RFB 003.008\n");
             read_n(c, 12);
             send_all(c, std::string("\x01\x01", 2));
             read_n(c, 1);
             send_all(c, std::string("\0\0\0\0", 4));  // security result: OK
             read_n(c, 1);                                // ClientInit
             std::string init("\xff\xff\xff\xff", 4);
             init += std::string("\x20\x18\x00\x01\x00\xff\x00\xff\x00\xff\x10\x08\x00\x00\x00\x00", 16);
             init += std::string("\0\0\0\x01", 4) + "x";
             send_all(c, init);
             drain(c);
         },
         "сервер назвал размер экрана 65535x65535 - это больше, чем мы согласны держать в памяти", false, false},
        {"silence after the channel opened",
         [](int c) { drain(c); },
         "Сервер VNC не ответил на рукопожатие за 15 с", false, false},
    };
    std::uint32_t ch = 40;
    for (const auto& c : cases) {
        ScriptedPeer peer(c.script);
        auto a = open(peer.port, ch++, std::nullopt, 90s);
        ASSERT_FALSE(a.ok) << c.name;
        EXPECT_EQ(a.value["message"], c.message) << c.name;
        EXPECT_EQ(a.value["needsPassword"], c.needs_password) << c.name;
        EXPECT_EQ(a.value["blacklisted"], c.blacklisted) << c.name;
    }
}

// The password block writes, with the server's own tool, a file the VNC server then
// accepts, also for passwords that echo would have taken for its options.
class VncPasswordOverSsh : public VncOverSsh {
protected:
    std::string extra_config() override {
        home = peers.path + "/home";
        std::filesystem::create_directories(home);
        rdptest::run_capture(fmt::format("chown vornikpw {} 2>/dev/null", home));
        return fmt::format("Match User vornikpw\n    SetEnv HOME={}\n", home);
    }
    std::string home;
};

TEST_F(VncPasswordOverSsh, StoredPasswordsOpenTigerVnc) {
    const std::pair<const char*, const char*> refused[] = {
        {"", "Пароль пустой"},
        {"123456789", "VNC хранит только первые 8 символов пароля - задайте не длиннее"},
        {"a b", "Остальное сервер не примет: в пароле VNC можно латиницу, цифры и знаки !#%*+,.:=?@_-"},
    };
    for (const auto& [pw, text] : refused) {
        auto a = call("desktop_set_password", {{"sessionId", session}, {"password", pw}});
        EXPECT_FALSE(a.ok);
        EXPECT_EQ(a.value, text);
    }
    std::uint32_t ch = 60;
    for (const char* pw : {"-e", "-n", "aZ9!#%*-"}) {
        auto a = call("desktop_set_password", {{"sessionId", session}, {"password", pw}});
        ASSERT_TRUE(a.ok) << a.value.dump();
        ASSERT_EQ(a.value, (Json{{"ok", true}})) << pw;
        auto file = home + "/.vnc/passwd";
        ASSERT_TRUE(std::filesystem::exists(file));
        EXPECT_EQ(std::filesystem::file_size(file), 8u);
        EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        rdptest::Child xvnc;
        std::uint16_t port = rdptest::free_port();
        int display = 700 + ::getpid() % 200 + static_cast<int>(ch - 60);
        ASSERT_TRUE(rdptest::spawn(xvnc, {"Xvnc", fmt::format(":{}", display), "-rfbport", std::to_string(port), "-localhost",
                                          "-SecurityTypes", "VncAuth", "-PasswordFile", file, "-geometry", "160x120",
                                          "-nolisten", "tcp"},
                                   peers.path + "/xvnc-pw.log"));
        ASSERT_TRUE(rdptest::wait_listening(port));
        auto o = open(port, ch++, std::string(pw));
        EXPECT_TRUE(o.ok) << pw << " " << o.value.dump();
        if (o.ok) call("vnc_close", {{"id", o.value.get<std::string>()}});
    }
}

// Setup through recorded tools: a sudo that checks -S and the password line, package
// managers and systemctl that only log what they were asked; real x11vnc stays found.
class DesktopSetupOverSsh : public VncOverSsh {
protected:
    std::string extra_config() override {
        bin = peers.path + "/bin";
        log = peers.path + "/calls.log";
        std::filesystem::create_directories(bin);
        std::ofstream(log).close();
        std::filesystem::permissions(log, std::filesystem::perms::all);
        auto tool = [&](const std::string& name, const std::string& body) {
            std::ofstream(bin + "/" + name) << "#!/bin/sh\n" << body;
            std::filesystem::permissions(bin + "/" + name, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                                              std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                                              std::filesystem::perms::others_exec);
        };
        tool("sudo", fmt::format("echo \"sudo $*\" >> {0}\n"
                                 "if [ \"$1\" = -n ]; then exit 1; fi\n"
                                 "[ \"$1\" = -S ] || exit 2\n"
                                 "IFS= read -r pw\n"
                                 "if [ \"$pw\" != sudopw ]; then echo 'Sorry, try again.'; echo 'sudo: 1 incorrect password attempt'; exit 1; fi\n"
                                 "shift 4\nexec \"$@\"\n",
                                 log));
        // An administrator's groups: sudo asks the test account for a password.
        tool("id", "if [ \"$1\" = -Gn ]; then echo 'vornikpw sudo'; else exec /usr/bin/id \"$@\"; fi\n");
        tool("apt-get", fmt::format("echo \"apt-get $*\" >> {}\necho installed\n", log));
        tool("systemctl", fmt::format("echo \"systemctl $*\" >> {}\n[ \"$1\" = is-active ] && echo active\nexit 0\n", log));
        return fmt::format("Match User vornikpw\n    SetEnv PATH={}:/usr/bin:/bin\n", bin);
    }
    std::string calls() {
        std::ifstream in(log);
        return std::string((std::istreambuf_iterator<char>(in)), {});
    }
    std::string bin, log;
};

TEST_F(DesktopSetupOverSsh, DetectsInstallsAndStartsOnTheRecordedTools) {
    auto d = call("desktop_detect", {{"sessionId", session}});
    ASSERT_TRUE(d.ok) << d.value.dump();
    EXPECT_EQ(d.value["packageManager"], "apt-get");
    EXPECT_EQ(d.value["sudo"], "по паролю");
    EXPECT_EQ(d.value["canInstall"], true);
    bool has_x11vnc = false;
    for (const auto& b : d.value["installed"]) has_x11vnc |= b["name"] == "x11vnc";
    EXPECT_TRUE(has_x11vnc);

    auto wrong = call("desktop_install", {{"sessionId", session}, {"packageManager", "apt-get"}, {"sudoPassword", "nope"}});
    ASSERT_TRUE(wrong.ok);
    EXPECT_EQ(wrong.value, (Json{{"ok", false}, {"error", "Пароль sudo не подошёл"}}));
    auto ok = call("desktop_install", {{"sessionId", session}, {"packageManager", "apt-get"}, {"sudoPassword", "sudopw"}});
    ASSERT_TRUE(ok.ok);
    EXPECT_EQ(ok.value["ok"], true);
    EXPECT_NE(ok.value["output"].get<std::string>().find("installed"), std::string::npos);
    auto start = call("desktop_rdp_start", {{"sessionId", session}, {"sudoPassword", "sudopw"}, {"openFirewall", true}});
    ASSERT_TRUE(start.ok);
    EXPECT_EQ(start.value, (Json{{"ok", true}}));
    auto unknown = call("desktop_rdp_install", {{"sessionId", session}, {"packageManager", "pacman"}, {"sudoPassword", "x"}});
    EXPECT_FALSE(unknown.ok);

    auto c = calls();
    EXPECT_NE(c.find("sudo -S -k -p  sh -c exec </dev/null; DEBIAN_FRONTEND=noninteractive apt-get update -qq && DEBIAN_FRONTEND=noninteractive "
                     "apt-get install -y -qq x11vnc"),
              std::string::npos)
        << c;
    EXPECT_NE(c.find("apt-get install -y -qq x11vnc"), std::string::npos) << c;
    EXPECT_NE(c.find("systemctl enable --now xrdp"), std::string::npos) << c;
    EXPECT_NE(c.find("systemctl is-active xrdp"), std::string::npos) << c;
    // The password reached only standard input.
    EXPECT_EQ(c.find("sudopw"), std::string::npos) << c;
}

// The libvncserver peer (tests/peers/vnc_peer.cpp), built beside this executable; each
// line asked is answered once the peer has done it.
class VncPeer {
public:
    static std::unique_ptr<VncPeer> start(int width, int height) {
        auto peer = std::unique_ptr<VncPeer>(new VncPeer);
        peer->port = rdptest::free_port();
        auto exe = (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "vornik_vnc_peer").string();
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return nullptr;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        std::string p = std::to_string(peer->port), w = std::to_string(width), h = std::to_string(height);
        char* argv[] = {exe.data(), p.data(), w.data(), h.data(), nullptr};
        int rc = posix_spawn(&peer->m_pid, exe.c_str(), &fa, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&fa);
        ::close(in[0]);
        ::close(out[1]);
        peer->m_in = in[1];
        peer->m_out = out[0];
        if (rc != 0) return nullptr;
        if (peer->line() != "VORNIK_PEER ready") return nullptr;
        return peer;
    }
    ~VncPeer() {
        ::close(m_in);  // the peer ends when its input closes
        if (m_pid > 0) ::waitpid(m_pid, nullptr, 0);
        ::close(m_out);
    }
    std::string ask(const std::string& command) {
        std::string l = command + "\n";
        (void)!::write(m_in, l.data(), l.size());
        return line();
    }
    std::uint16_t port = 0;

private:
    VncPeer() = default;
    std::string line() {
        while (true) {
            if (auto nl = m_buf.find('\n'); nl != std::string::npos) {
                std::string l = m_buf.substr(0, nl);
                m_buf.erase(0, nl + 1);
                return l;
            }
            pollfd p{m_out, POLLIN, 0};
            if (::poll(&p, 1, 60000) <= 0) return {};
            char b[512];
            auto n = ::read(m_out, b, sizeof b);
            if (n <= 0) return {};
            m_buf.append(b, static_cast<std::size_t>(n));
        }
    }
    pid_t m_pid = -1;
    int m_in = -1, m_out = -1;
    std::string m_buf;
};

std::string hex_of(std::string_view bytes) {
    std::string h;
    for (unsigned char c : bytes) h += fmt::format("{:02x}", c);
    return h;
}

TEST_F(VncOverSsh, ServerMessagesOfTheLibvncserverPeerBecomeFrames) {
    auto peer = VncPeer::start(320, 240);
    ASSERT_TRUE(peer);
    auto a = open(peer->port, 80);
    ASSERT_TRUE(a.ok) << a.value.dump();
    std::string id = a.value.get<std::string>();
    auto first = frames.wait_kind(80, 1);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->at(5), 320);
    EXPECT_EQ(first->at(7), 240);
    ASSERT_TRUE(frames.wait_kind(80, 2));

    struct Case {
        const char* name;
        std::string command;
        int kind;
        std::function<void(const Frame&)> check;
    };
    const Case cases[] = {
        {"bell", "bell", 6, [](const Frame& f) { EXPECT_EQ(f.bytes.size(), 9u); }},
        {"Latin-1 cut text", "cut " + hex_of("caf\xe9 \xc0 la"), 7, [](const Frame& f) { EXPECT_EQ(f.payload(), "café À la"); }},
        {"UTF-8 cut text stays", "cut " + hex_of("Жук"), 7, [](const Frame& f) { EXPECT_EQ(f.payload(), "Жук"); }},
        {"cursor shape", "cursor", 5,
         [](const Frame& f) {
             EXPECT_EQ(f.at(1), 1);  // the hot spot
             EXPECT_EQ(f.at(3), 2);
             ASSERT_EQ(f.at(5), 4);
             ASSERT_EQ(f.at(7), 4);
             ASSERT_EQ(f.bytes.size(), 9u + 4 * 4 * 4);
             EXPECT_EQ(f.bytes[9 + 3], 0xFF);           // (0, 0) is in the mask
             EXPECT_EQ(f.bytes[9 + 2 * 4 + 3], 0);      // (2, 0) is not
             EXPECT_EQ(f.bytes[9 + 0], 0xFF);           // white
         }},
        {"a screen change", "fill 10 20 30 40 ff8000", 2,
         [](const Frame& f) {
             // Some rectangle covers the filled one, in red, green, blue, opaque.
             EXPECT_GT(f.at(5) * f.at(7), 0);
         }},
        {"CopyRect", "copy 10 20 30 40 100 120", 4,
         [](const Frame& f) {
             EXPECT_EQ(f.at(1), 100);
             EXPECT_EQ(f.at(3), 120);
             EXPECT_EQ(f.at(5), 30);
             EXPECT_EQ(f.at(7), 40);
             ASSERT_EQ(f.bytes.size(), 13u);
             EXPECT_EQ((f.bytes[9] << 8) | f.bytes[10], 10);
             EXPECT_EQ((f.bytes[11] << 8) | f.bytes[12], 20);
         }},
        {"resize", "resize 400 300", 1,
         [](const Frame& f) {
             EXPECT_EQ(f.at(5), 400);
             EXPECT_EQ(f.at(7), 300);
         }},
    };
    for (const auto& c : cases) {
        std::size_t before = frames.count(80);
        ASSERT_EQ(peer->ask(c.command), "ok") << c.name;
        auto f = frames.wait_kind_after(80, c.kind, before);
        ASSERT_TRUE(f) << c.name;
        c.check(*f);
    }
    // The CopyRect was drawn by its own message, not again as pixels: the next frame
    // after it was no raw rectangle of the copied place.
    auto all = frames.frames(80);
    for (std::size_t i = 0; i + 1 < all.size(); ++i)
        if (all[i].kind() == 4 && all[i + 1].kind() == 2)
            EXPECT_FALSE(all[i + 1].at(1) == 100 && all[i + 1].at(3) == 120 && all[i + 1].at(5) == 30 && all[i + 1].at(7) == 40);
    auto active = call("desktop_active", {{"sessionId", session}});
    EXPECT_EQ(active.value["width"], 400);
    EXPECT_EQ(active.value["height"], 300);
    // A whole new screen follows the resize.
    std::size_t after_resize = frames.count(80);
    EXPECT_TRUE(call("vnc_refresh", {{"id", id}, {"full", true}}).ok);
    auto full = frames.wait_kind_after(80, 2, after_resize);
    ASSERT_TRUE(full);
    EXPECT_LE(full->at(1) + full->at(5), 400);
    EXPECT_TRUE(call("vnc_close", {{"id", id}}).ok);
    EXPECT_TRUE(frames.wait_kind(80, 9));
}

TEST_F(VncOverSsh, AWindowThatFallsBehindGetsNoNewUpdatesButKeepsTheDesktop) {
    auto peer = VncPeer::start(200, 100);
    ASSERT_TRUE(peer);
    auto a = open(peer->port, 90);
    ASSERT_TRUE(a.ok) << a.value.dump();
    std::string id = a.value.get<std::string>();
    ASSERT_TRUE(frames.wait_kind(90, 2));

    frames.set_backlog(desktop::kFrameBacklogBound + 1);
    // A few turns of the loop: what it asked before it saw the backlog has arrived.
    ASSERT_TRUE(frames.wait_backlog_asked(frames.backlog_asked(), 20));
    auto held = std::stol(peer->ask("wide"));
    ASSERT_EQ(peer->ask("fill 0 0 50 50 00ff00"), "ok");
    // Many more turns, each of which would have asked for the whole screen. What is
    // asked meanwhile is the last pixel alone.
    ASSERT_TRUE(frames.wait_backlog_asked(frames.backlog_asked(), 200));
    EXPECT_EQ(std::stol(peer->ask("wide")), held);
    // Input still flows meanwhile.
    EXPECT_TRUE(call("vnc_key", {{"id", id}, {"keysym", 0x61}, {"down", true}}).ok);
    EXPECT_TRUE(call("vnc_key", {{"id", id}, {"keysym", 0x61}, {"down", false}}).ok);
    bool key = false;
    for (int i = 0; i < 600 && !key; ++i) {
        key = peer->ask("keys").find("97") != std::string::npos;
        if (!key) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(key);
    EXPECT_EQ(call("desktop_active", {{"sessionId", session}}).value["id"], id);

    // Caught up: requests resume and a change made now arrives; the one made while
    // behind has arrived too (the server kept it), and nothing ended.
    auto painted_at_origin = [](const Frame& f, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
        return f.kind() == 2 && f.at(1) == 0 && f.at(3) == 0 && f.at(5) >= 1 && f.at(7) >= 1 && f.bytes[9] == r &&
               f.bytes[10] == g && f.bytes[11] == b;
    };
    frames.set_backlog(0);
    ASSERT_EQ(peer->ask("fill 0 0 50 50 0000ff"), "ok");
    bool blue = false;
    for (std::size_t seen = 0; !blue;) {
        auto f = frames.wait_kind_after(90, 2, seen);
        ASSERT_TRUE(f);
        seen = frames.count(90);
        for (const auto& g : frames.frames(90)) blue |= painted_at_origin(g, 0, 0, 0xFF);
    }
    bool green = false;
    for (const auto& f : frames.frames(90)) green |= painted_at_origin(f, 0, 0xFF, 0);
    EXPECT_TRUE(green);
    EXPECT_GT(std::stol(peer->ask("wide")), held);
    for (const auto& f : frames.frames(90)) EXPECT_NE(f.kind(), 9);
    EXPECT_TRUE(call("vnc_close", {{"id", id}}).ok);
    // The desktop's thread sends to this test's host until its end notice.
    EXPECT_TRUE(frames.wait_kind(90, 9));
}

// A new screen size comes from the server only in answer to an update request: a
// window that is behind still hears of it.
TEST_F(VncOverSsh, AWindowThatIsBehindStillHearsOfANewScreenSize) {
    auto peer = VncPeer::start(200, 100);
    ASSERT_TRUE(peer);
    auto a = open(peer->port, 95);
    ASSERT_TRUE(a.ok) << a.value.dump();
    std::string id = a.value.get<std::string>();
    ASSERT_TRUE(frames.wait_kind(95, 2));

    frames.set_backlog(desktop::kFrameBacklogBound + 1);
    ASSERT_TRUE(frames.wait_backlog_asked(frames.backlog_asked(), 20));
    const auto before = frames.count(95);
    ASSERT_EQ(peer->ask("fill 0 0 50 50 00ff00"), "ok");
    ASSERT_EQ(peer->ask("resize 320 160"), "ok");
    auto resized = frames.wait_kind_after(95, 1, before, 20s);
    ASSERT_TRUE(resized) << "the new size waited for the window to catch up";
    EXPECT_EQ(resized->at(5), 320);
    EXPECT_EQ(resized->at(7), 160);
    EXPECT_EQ(call("desktop_active", {{"sessionId", session}}).value["width"], 320);

    // Caught up: the new screen follows.
    const auto after_resize = frames.count(95);
    frames.set_backlog(0);
    ASSERT_EQ(peer->ask("fill 0 0 320 160 0000ff"), "ok");
    bool blue = false;
    for (std::size_t seen = after_resize; !blue;) {
        auto f = frames.wait_kind_after(95, 2, seen);
        ASSERT_TRUE(f);
        seen = frames.count(95);
        blue = f->at(5) > 1 && f->bytes[9] == 0 && f->bytes[10] == 0 && f->bytes[11] == 0xFF;
    }
    EXPECT_TRUE(call("vnc_close", {{"id", id}}).ok);
    // The desktop's thread sends to this test's host until its end notice.
    EXPECT_TRUE(frames.wait_kind(95, 9));
}

// A 4K TigerVNC screen made smaller by xrandr while the window has not yet taken the
// pictures of the old screen: those are let go, so nothing of the old size stands
// before the new size; cursor shapes keep their place.
TEST_F(VncOverSsh, AResizeLetsGoOfTheOldScreensPicturesTheWindowHasNotTaken) {
    rdptest::Child xvnc;
    std::uint16_t port = rdptest::free_port();
    int display = 200 + (::getpid() + 7) % 500;
    const std::string dpy = fmt::format(":{}", display);
    ASSERT_TRUE(rdptest::spawn(xvnc, {"Xvnc", dpy, "-rfbport", std::to_string(port), "-localhost", "-SecurityTypes", "None",
                                      "-geometry", "3840x2160", "-nolisten", "tcp"},
                               peers.path + "/xvnc.log"));
    ASSERT_TRUE(rdptest::wait_listening(port));
    auto a = open(port, 110);
    ASSERT_TRUE(a.ok) << a.value.dump();
    const std::string id = a.value.get<std::string>();
    auto first = frames.wait_kind(110, 1);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->at(5), 3840);
    auto picture = [](const Frame& f) { return f.kind() == 2 || f.kind() == 3 || f.kind() == 4; };
    bool painted = false;
    for (int i = 0; i < 1200 && !painted; ++i) {
        for (const auto& f : frames.frames(110)) painted |= picture(f);
        if (!painted) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(painted);

    frames.hold(true);
    // The old screen changes: its pictures wait in the host.
    bool changed = false;
    for (int i = 0; i < 20 && !changed; ++i) {
        rdptest::run_capture(fmt::format("DISPLAY={} xsetroot -solid '#{:02x}4060' 2>&1", dpy, 16 * (i % 16)));
        changed = frames.wait_held(picture, 3s);
    }
    ASSERT_TRUE(changed) << "no picture of the old screen arrived";
    auto out = rdptest::run_capture(fmt::format("DISPLAY={} xrandr -s 1920x1080 2>&1 && echo resized", dpy));
    ASSERT_NE(out.find("resized"), std::string::npos) << out;
    ASSERT_TRUE(frames.wait_held([](const Frame& f) { return f.kind() == 1 && f.at(5) == 1920 && f.at(7) == 1080; }));
    EXPECT_EQ(call("desktop_active", {{"sessionId", session}}).value["width"], 1920);

    auto held = frames.held();
    auto resize = std::find_if(held.begin(), held.end(), [](const Frame& f) { return f.kind() == 1 && f.at(5) == 1920; });
    for (auto it = held.begin(); it != resize; ++it) EXPECT_FALSE(picture(*it)) << "a picture of the old screen before the resize";
    EXPECT_GT(frames.discarded(), 0u);
    frames.hold(false);
    EXPECT_TRUE(call("vnc_close", {{"id", id}}).ok);
    // The desktop's thread sends to this test's host until its end notice.
    EXPECT_TRUE(frames.wait_kind(110, 9));
}

// A session opened from a saved profile: the desktop gets its own SSH connection from
// that profile, says so in the diagnostic log, and ends it with the desktop.
class VncProfileOverSsh : public VncOverSsh {};

std::size_t established_to(std::uint16_t port) {
    auto out = rdptest::run_capture(fmt::format("ss -Htn state established '( dport = :{} )' 2>/dev/null", port));
    return static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n'));
}

TEST_F(VncProfileOverSsh, TheDesktopRidesItsOwnConnectionFromTheSavedProfile) {
    auto fp = test::key_fingerprint(sshd->host_key_pub());
    ASSERT_TRUE(ssh::remember_host_key(ssh::default_known_hosts_storage(), fmt::format("127.0.0.1:{}", sshd->port()), fp));
    ASSERT_TRUE(store::upsert_server(Json{{"id", "desk-profile"},
                                          {"name", "Рабочий стол"},
                                          {"host", "127.0.0.1"},
                                          {"port", sshd->port()},
                                          {"username", sshd->user()},
                                          {"authType", "key"},
                                          {"privateKeyPath", sshd->client_key()}}));
    desktop::close_session_desktop(session);
    session = open_session("desk-profile");
    ASSERT_FALSE(session.empty());
    auto peer = VncPeer::start(160, 120);
    ASSERT_TRUE(peer);
    std::size_t base = established_to(sshd->port());

    auto a = open(peer->port, 100);
    ASSERT_TRUE(a.ok) << a.value.dump();
    ASSERT_TRUE(frames.wait_kind(100, 2));
    EXPECT_EQ(established_to(sshd->port()), base + 1);
    std::ifstream in(config() / "logs" / "rdp.log");
    std::string log((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(log.find("рабочий стол: своё SSH-соединение, окно 256 КиБ\n"), std::string::npos) << log;

    EXPECT_TRUE(call("vnc_close", {{"id", a.value.get<std::string>()}}).ok);
    ASSERT_TRUE(frames.wait_kind(100, 9));
    bool ended = false;
    for (int i = 0; i < 600 && !ended; ++i) {
        ended = established_to(sshd->port()) == base;
        if (!ended) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(ended) << established_to(sshd->port());
}

}  // namespace
